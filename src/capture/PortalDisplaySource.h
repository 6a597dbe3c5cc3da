#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "capture/DisplaySource.h"

namespace velmora {

class SettingsStore;

/// @brief The screen source of a Wayland desktop: xdg-desktop-portal's ScreenCast interface
/// over D-Bus and the PipeWire stream it opens. The permission is the portal's own dialog, in
/// which the user picks the monitor to share; the grant is kept as the portal's restore token
/// in the settings, so later starts ask nothing. The displays are the monitors of the grant.
/// The D-Bus and PipeWire types stay in the implementation files.
class PortalDisplaySource final : public DisplaySource {
  public:
    /// Where the grant is kept.
    static constexpr const char* restoreTokenKey = "velmora.capture.restoreToken";

    struct Options {
        std::string busAddress;                   // empty: the desktop's session bus
        std::shared_ptr<SettingsStore> settings;  // null: Settings::shared()
    };

    PortalDisplaySource() : PortalDisplaySource(Options{}) {}
    explicit PortalDisplaySource(Options options);

    CaptureResult<std::vector<CaptureDisplay>> displays() override;
    CaptureResult<std::unique_ptr<DisplayStream>> startCapture(
        const CaptureFilter& filter, const CaptureConfiguration& configuration,
        std::shared_ptr<EventLoop> queue, DisplayStreamHandlers handlers) override;
    CaptureResult<BgraImage> screenshot(const CaptureFilter& filter, int width,
                                        bool showsCursor = true) override;
    /// A grant is kept and the portal still accepts it. Never shows the dialog for a missing
    /// grant; a kept grant is checked with the portal once, then trusted until a start fails.
    CaptureStatus preflight() override;
    /// Shows the portal's dialog and keeps the grant the user gives.
    CaptureStatus requestPermission() override;
    std::string permissionGuidance() const override;

    struct Opened;

  private:
    /// A started portal session on the kept grant, or, when `mayAsk`, on a new one.
    CaptureResult<std::shared_ptr<Opened>> open(bool mayAsk, bool showsCursor);

    const Options options;
    std::mutex sessionMutex;  // one portal handshake at a time: a grant is good for one start
    std::atomic<bool> grantConfirmed{false};
};

}  // namespace velmora
