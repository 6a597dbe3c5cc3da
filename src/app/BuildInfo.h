#pragma once

#include <string>

namespace velmora {

/// @brief Build constants: the version and source revision, and the program identifiers.
struct BuildInfo {
    static std::string version();
    static std::string gitHash();
    static constexpr const char* teacherIdentifier = "velmora-teacher";
    static constexpr const char* studentIdentifier = "velmora-student";
};

}  // namespace velmora
