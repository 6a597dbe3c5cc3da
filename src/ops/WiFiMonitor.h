#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/WiFiNameSource.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief Where the Wi-Fi name is looked up. The defaults are the machine's own; tests point
/// them at a private bus, a fixture folder and a fake tool.
struct WiFiSources {
    std::optional<std::string> systemBusAddress;  // none: the system bus
    std::filesystem::path sysClassNet = "/sys/class/net";
    std::filesystem::path iwTool = "/usr/sbin/iw";
};

/// @brief The name (SSID) of the Wi-Fi network the console is on, shown on the dashboard so
/// the teacher can check that the students share it, and a watcher of its changes.
///
/// The name comes from NetworkManager over the system bus, else from `iw dev IF link` for each
/// wireless interface, else it is "Wi-Fi". The monitor's own thread ("velmora.wifi") listens to
/// NetworkManager's change signals and serves refresh() requests; each look-up's result goes to
/// onWiFiChange, posted to the creator's loop (the main loop). Without a bus or NetworkManager
/// the thread still answers refresh() (with iw's name or "Wi-Fi").
class WiFiMonitor final : public WiFiNameSource {
  public:
    /// What a system that hides the name from applications reports; treated as no name.
    static constexpr const char* hiddenName = "<redacted>";

    /// Subscribes to NetworkManager's change signals; a subscription that fails is ignored.
    explicit WiFiMonitor(EventLoop& mainLoop, WiFiSources sources = {});
    /// Stops the watcher thread; nothing is posted after it returns.
    ~WiFiMonitor() override;
    WiFiMonitor(const WiFiMonitor&) = delete;
    WiFiMonitor& operator=(const WiFiMonitor&) = delete;

    /// The machine's own monitor, for the session's environment.
    static WiFiNameSourceFactory factory();

    /// Called on the main loop with the current name after a refresh() and after a change of
    /// network or link.
    void setOnWiFiChange(Callback callback) override;
    /// Asks the watcher thread for a look-up; several requests before it runs are one.
    void refresh() override;

    /// The network name, never empty: the first of NetworkManager, iw and "Wi-Fi". Blocks for
    /// a few bus calls, and when NetworkManager has no name, for one short `iw` run per
    /// wireless interface.
    static std::string getCurrentSSID();
    static std::string getCurrentSSID(const WiFiSources& sources);

    /// The SSID of NetworkManager's primary connection when it is wireless, else of another
    /// active wireless connection. None without NetworkManager or a wireless connection.
    static std::optional<std::string> fetchSSIDFromNetworkManager(const WiFiSources& sources);
    /// The first name `iw dev IF link` reports for the wireless interfaces, in name order.
    static std::optional<std::string> fetchSSIDFromIw(const WiFiSources& sources);

    /// The name on the first "SSID:" line of `iw dev IF link` output, with iw's \xNN escapes
    /// decoded. None when the line is missing, empty or "<redacted>".
    static std::optional<std::string> parseIwLinkSSID(std::string_view output);
    /// Interfaces under `sysClassNet` that have a "wireless" entry, sorted by name.
    static std::vector<std::string> wirelessInterfaces(const std::filesystem::path& sysClassNet);
    /// An SSID's bytes as display text: UTF-8 as is; other bytes, and control characters,
    /// spelled \xNN so the text is always valid and printable.
    static std::string ssidText(ByteSpan ssid);

  private:
    struct Shared;
    class Watcher;
    std::shared_ptr<Shared> shared;
    std::unique_ptr<Watcher> watcher;
};

}  // namespace velmora
