#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// @brief Starts programs that must outlive the console (the update script, the browser).
class DetachedProcess {
  public:
    /// Runs `arguments[0]` (an absolute path) with the arguments, in a new session, with
    /// standard input and output on /dev/null and no other inherited descriptors, and not as
    /// a child of this process (nothing to reap). Returns the reason when it cannot be
    /// started, including a failed exec.
    static std::optional<std::string> spawn(const std::vector<std::string>& arguments);
    /// The same, and the program gets `input` (a descriptor above 2 of this process) as its
    /// descriptor `inputDescriptor`, the one it inherits beyond the standard three.
    static std::optional<std::string> spawn(const std::vector<std::string>& arguments, int input);

    static constexpr int inputDescriptor = 3;
};

}  // namespace velmora
