#pragma once

// Internal to the X11 screen source: the capture stream behind DisplaySource::startCapture.

#include <chrono>
#include <memory>
#include <string>

#include "capture/DisplaySource.h"

namespace velmora::x11 {

struct StreamOptions {
    std::string displayName;  // empty: $DISPLAY
    bool allowSharedMemory = true;
    /// How often the monitor list is read again even without a root ConfigureNotify (which
    /// the server sends when a monitor is declared or removed), as a safety net.
    std::chrono::nanoseconds displayRecheckInterval = std::chrono::seconds(1);
};

/// Checks a configuration and rounds odd sizes down to even; an error when out of range.
CaptureResult<CaptureConfiguration> normalizedConfiguration(const CaptureConfiguration& config);

/// Connects, finds the display and starts the capture ticks on `queue`.
CaptureResult<std::unique_ptr<DisplayStream>> startStream(const StreamOptions& options,
                                                          const CaptureFilter& filter,
                                                          const CaptureConfiguration& config,
                                                          std::shared_ptr<EventLoop> queue,
                                                          DisplayStreamHandlers handlers);

}  // namespace velmora::x11
