#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class EventLoop;

/// @brief The Wi-Fi name as the classroom session sees it: looked up away from the main loop
/// (a bus call or a tool run must not stall the window) and reported on it.
class WiFiNameSource {
  public:
    using Callback = std::function<void(const std::string&)>;
    /// The name shown when no network name can be found.
    static constexpr const char* fallbackName = "Wi-Fi";

    virtual ~WiFiNameSource() = default;
    /// Called on the main loop with the current name, never empty, after each refresh() and
    /// after each change of network or link that the source hears of.
    virtual void setOnWiFiChange(Callback callback) = 0;
    /// Looks the name up again; returns at once, the answer comes through the callback.
    virtual void refresh() = 0;
};

/// Makes the session's source; its callbacks are posted to `mainLoop`.
using WiFiNameSourceFactory = std::function<std::unique_ptr<WiFiNameSource>(EventLoop& mainLoop)>;

}  // namespace velmora
