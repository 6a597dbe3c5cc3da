/*
 * Keeps the shown Wi-Fi name current: startWiFiMonitoring makes the monitor once from env.wifi,
 * sends its change reports to setWiFiName, refreshes at once and then starts a repeating refresh
 * on the loop. stopWiFiMonitoring only cancels that timer; the monitor stays for the next start.
 */
#include "session/TeacherViewModel.h"

namespace velmora {

void TeacherViewModel::startWiFiMonitoring() {
    if (!env.wifi) return;
    if (!wiFiMonitor) {
        wiFiMonitor = env.wifi(loop);
        if (!wiFiMonitor) return;
        std::weak_ptr<int> weak = lifetime;
        wiFiMonitor->setOnWiFiChange([this, weak](const std::string& name) {
            if (weak.lock()) setWiFiName(name);
        });
    }
    refreshWiFiName();
    // Cancelling the earlier timer first keeps repeated starts from stacking refresh timers.
    if (wifiRefreshTimer) loop.cancel(*wifiRefreshTimer);
    std::weak_ptr<int> weak = lifetime;
    wifiRefreshTimer = loop.repeatEvery(wifiRefreshInterval, [this, weak] {
        if (weak.lock()) refreshWiFiName();
    });
}

void TeacherViewModel::refreshWiFiName() {
    if (wiFiMonitor) wiFiMonitor->refresh();
}

void TeacherViewModel::stopWiFiMonitoring() {
    if (wifiRefreshTimer) loop.cancel(*wifiRefreshTimer);
    wifiRefreshTimer.reset();
}

void TeacherViewModel::setWiFiName(const std::string& name) {
    // The source never reports an empty name; should one arrive, the fallback stays shown.
    const std::string shown = name.empty() ? std::string(WiFiNameSource::fallbackName) : name;
    if (shown == wifiName) return;
    wifiName = shown;
    notifier.changed(SessionProperty::wifiName);
}

}  // namespace velmora
