#pragma once

// Internal to the portal screen source: the capture stream behind startCapture, and stills.

#include <chrono>
#include <memory>
#include <string>

#include "capture/DisplaySource.h"

namespace velmora::portal {

class PortalSession;

/// Reads the session's stream `streamIndex` on `queue` as NV12 frames of the configured size.
/// The stream owns the session: stopping it ends the screen sharing. A stream that ends
/// because the portal closed the session reports `revokedText`.
CaptureResult<std::unique_ptr<DisplayStream>> startStream(std::unique_ptr<PortalSession> session,
                                                          std::size_t streamIndex,
                                                          const CaptureConfiguration& config,
                                                          std::shared_ptr<EventLoop> queue,
                                                          DisplayStreamHandlers handlers,
                                                          std::string revokedText);

/// The first picture of the session's stream `streamIndex`, waiting at most `timeout`.
CaptureResult<BgraImage> firstPicture(PortalSession& session, std::size_t streamIndex,
                                      std::chrono::milliseconds timeout);

}  // namespace velmora::portal
