#pragma once

// Internal to the portal screen source: one ScreenCast session of xdg-desktop-portal.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureError.h"

namespace velmora::portal {

/// @brief One stream of a started session: a monitor the user shared, as the portal lists it.
struct PortalStream {
    std::uint32_t nodeID = 0;  // the PipeWire node carrying the pictures
    int x = 0;
    int y = 0;
    int width = 0;  // 0 when the portal does not say
    int height = 0;
};

struct SessionRequest {
    std::string busAddress;  // empty: the session bus of this desktop
    /// The grant kept from an earlier session; none asks the user (the portal's dialog).
    std::optional<std::string> restoreToken;
    bool showsCursor = true;
    /// How long the user may take over the portal's dialog.
    std::chrono::milliseconds answerTimeout = std::chrono::minutes(5);
};

/// @brief A started ScreenCast session: its streams, the grant to keep for the next start,
/// and the PipeWire connection to read them. The session closes with the object.
class PortalSession {
  public:
    /// CreateSession, SelectSources (monitors, one of them, the cursor drawn in, the grant
    /// kept until revoked), Start and OpenPipeWireRemote. A refusal by the user is
    /// CaptureError::Code::grabFailed with `refusedText` as its text.
    static CaptureResult<std::unique_ptr<PortalSession>> open(const SessionRequest& request,
                                                              const std::string& refusedText);
    ~PortalSession();
    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    const std::vector<PortalStream>& streams() const;
    /// The new grant (a restore token is good for one start); empty when none was given.
    const std::string& restoreToken() const;
    /// Takes the PipeWire remote's file descriptor (the caller closes it); -1 when taken.
    int takePipeWireFD();
    /// Whether the portal has closed the session (the grant revoked, the desktop gone).
    bool closedByPortal();

    struct State;

  private:
    explicit PortalSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace velmora::portal
