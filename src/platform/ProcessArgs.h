#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// @brief The process arguments, captured once at start and readable from any thread.
/// Tests set them directly. The first element is the program name, as in argv.
class ProcessArgs {
public:
    static void capture(int argc, const char* const* argv);
    static void set(std::vector<std::string> arguments);
    static std::shared_ptr<const std::vector<std::string>> get();
    static bool contains(std::string_view argument);
};

/// @brief Sets the process arguments for the life of the object and restores them after.
class ScopedProcessArgs {
public:
    explicit ScopedProcessArgs(std::vector<std::string> arguments);
    ~ScopedProcessArgs();
    ScopedProcessArgs(const ScopedProcessArgs&) = delete;
    ScopedProcessArgs& operator=(const ScopedProcessArgs&) = delete;

private:
    std::shared_ptr<const std::vector<std::string>> saved;
};

}  // namespace velmora
