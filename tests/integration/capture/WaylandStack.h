#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

/// @brief The headless Wayland desktop of scripts/lib/wayland-stack.sh: the one the test
/// services started ($VELMORA_WAYLAND_STACK_DIR), else a private one for this test binary,
/// stopped when the object goes. Its portal picks the output through a chooser script that
/// stands in for the user at the portal's dialog.
class WaylandStack {
  public:
    /// Null (with `why` set) when the stack is not installed or does not come up.
    static std::unique_ptr<WaylandStack> start(std::string& why);
    ~WaylandStack();
    WaylandStack(const WaylandStack&) = delete;
    WaylandStack& operator=(const WaylandStack&) = delete;

    const std::string& busAddress() const { return bus; }
    const std::string& outputName() const { return output; }
    /// Whether the test ScreenCast back end serves the portal (no GPU render node here).
    bool castsThroughTestBackend() const { return screencast == "test"; }
    /// PipeWire's PulseAudio server on this desktop ("unix:..."); empty when it is not running.
    std::string pulseServer() const;
    /// Runs swaymsg with `arguments` against this compositor; true when it succeeded.
    bool swaymsg(const std::string& arguments) const;
    /// Sets the output's size (a mode of the headless back end) and waits until it is in force.
    bool setOutputSize(int width, int height) const;
    /// Shows the picture (B, G, R, A rows, `width` x `height`) stretched over the output.
    bool showPicture(const std::vector<std::uint8_t>& bgra, int width, int height) const;
    /// From now on the user declines (true) or picks the output (false) at the dialog.
    void setRefusing(bool refusing) const;
    /// How often the dialog was shown so far.
    int dialogCount() const;

  private:
    WaylandStack() = default;
    std::string dir;
    std::string bus;
    std::string output;
    std::string swaySocket;
    std::string waylandDisplay;
    std::string runtimeDir;
    std::string screencast;
    bool owned = false;
};

}  // namespace velmora::testing
