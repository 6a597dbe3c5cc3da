#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

/// @brief A private Xvfb for one test binary or benchmark: its own display number (chosen
/// by the server through -displayfd, so parallel runs never collide), its own size and
/// extensions, and nothing else drawing on it. Stopped when the object goes.
class XvfbServer {
  public:
    /// Starts Xvfb with a `width` x `height` x 24 screen; null when Xvfb is not installed or
    /// does not come up within 15 s.
    static std::unique_ptr<XvfbServer> start(int width, int height,
                                             const std::vector<std::string>& extraArguments = {});
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    /// ":N"
    const std::string& display() const { return name; }
    pid_t pid() const { return process; }
    /// Ends the server now (a server that goes away under a running capture).
    void kill();

  private:
    XvfbServer(pid_t process, std::string name) : process(process), name(std::move(name)) {}

    pid_t process;
    std::string name;
};

}  // namespace velmora::testing
