#pragma once

#include <string>

namespace velmora {

/// @brief Lets the platform layer (the settings store) write to the diagnostic log, which
/// lives above it. The log installs itself here when it is linked into a program; before
/// that, and in programs without the log, lines are dropped (callers that must be heard also
/// print to standard error).
class DiagnosticSink {
  public:
    using Writer = void (*)(std::string line);

    static void install(Writer writer);
    static void write(std::string line);
};

}  // namespace velmora
