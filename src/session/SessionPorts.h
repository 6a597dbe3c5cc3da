#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/BgraImage.h"
#include "capture/BroadcastQuality.h"
#include "media/DisplayDescriptor.h"
#include "ops/KeepAwakeHold.h"
#include "platform/Bytes.h"
#include "platform/SharedBytes.h"

namespace velmora {

class BroadcastSink;

/// @brief The screen broadcaster as the session drives it. Start, stop and the settings run on
/// the main loop; `start`'s completion and error arrive there. The key-frame requests are
/// accepted from any thread. Frames and sound go to the sink on the broadcaster's threads; the
/// level callback may run on any thread, the preview callback on the main loop.
class BroadcastControl {
  public:
    using ErrorCallback = std::function<void(const std::string&)>;

    virtual ~BroadcastControl() = default;
    virtual void setQuality(BroadcastQuality quality) = 0;
    virtual void setWithAudio(bool withAudio) = 0;
    virtual void start(int peerCount, bool isMulticast, std::function<void()> completion,
                       ErrorCallback onError) = 0;
    virtual void stop() = 0;
    virtual void requestKeyframe() = 0;
    virtual void requestCongestionKeyframe() = 0;
    virtual void requestSecondaryKeyframe() = 0;
    virtual void setAudioMuted(bool muted) = 0;
    virtual void updatePeerLoad(int peerCount, bool isMulticast) = 0;
    virtual void setSimulcast(bool armed, bool secondaryActive) = 0;
    virtual int activeWidth() const = 0;
    virtual int activeHeight() const = 0;
    virtual int activeFPS() const = 0;
    virtual double activeBitrateMbps() const = 0;
    virtual void emitTestAudioChime() = 0;
    virtual void setSink(std::shared_ptr<BroadcastSink> sink) = 0;
    virtual void setOnAudioLevel(std::function<void(float)> callback) = 0;
    virtual void setOnPreviewImage(
        std::function<void(std::shared_ptr<const BgraImage>)> callback) = 0;
};

/// @brief One multicast sender (the broadcast's video or sound, the throughput probe). `send`
/// may be called from any thread and never blocks; `start` and `stop` run on the main loop.
class MulticastSender {
  public:
    virtual ~MulticastSender() = default;
    /// Opens the sender towards group:port; the failure's text when the group or the interface
    /// cannot be used (nothing is sent then).
    virtual std::optional<std::string> start(std::uint16_t port, const std::string& group) = 0;
    virtual void send(ByteSpan payload) = 0;
    /// The same for a buffer the caller shares: a sender that queues the payload may keep the
    /// buffer instead of copying it (a broadcast frame is tens to hundreds of kilobytes).
    virtual void sendShared(SharedBytes payload) { send(*payload); }
    virtual void stop() = 0;
};
using MulticastSenderFactory = std::function<std::unique_ptr<MulticastSender>()>;

/// @brief The displays as the session uses them: the list, the choice (kept for the next
/// broadcast and applied to a running one), the screen-capture permission and the standby
/// preview's still picture. Every completion arrives on the session's main loop; the other
/// calls are made there and return at once.
class DisplayControl {
  public:
    virtual ~DisplayControl() = default;

    /// The displays, in the broadcaster's order (empty when they cannot be listed).
    virtual void refreshDisplays(std::function<void(std::vector<DisplayDescriptor>)> done) = 0;
    /// Chooses the display and moves a running broadcast to it: none when that worked (or
    /// nothing runs), else the text of the failure.
    virtual void selectDisplay(std::uint32_t displayID,
                               std::function<void(std::optional<std::string>)> done) = 0;
    /// Whether screen capture works now.
    virtual bool preflightPermission() = 0;
    /// Asks for the permission where the platform can; the text telling the teacher what to do
    /// when it cannot be granted from here.
    virtual std::optional<std::string> requestPermission() = 0;

    struct Preview {
        std::shared_ptr<const BgraImage> image;  // null when nothing was captured
        bool permissionDenied = false;           // the failure means capture is not allowed
    };
    /// One still picture of the chosen display (the first when none is chosen or it is gone),
    /// `width` pixels wide and display height / display width × `width` high (truncated, even,
    /// at least 100).
    virtual void capturePreview(int width, std::function<void(Preview)> done) = 0;
};

/// @brief Where the session reports to the stress test, always on the main loop: connection
/// losses and returns, failed broadcast starts, and the frames the broadcast sent (batched).
class StressRecorder {
  public:
    virtual ~StressRecorder() = default;
    virtual void recordDisconnect(const std::string& peerName) = 0;
    virtual void recordReconnect(const std::string& peerName) = 0;
    virtual void recordFault(const std::string& message) = 0;
    virtual void recordFrameBatch(std::int64_t frames, std::int64_t bytes) = 0;
};

/// @brief A release newer than the running console.
struct AvailableUpdate {
    std::string version;
    std::string url;
    bool operator==(const AvailableUpdate&) const = default;
};

/// @brief The updater as the session's update actions use it. Every completion and progress
/// report arrives on the session's main loop.
class UpdateService {
  public:
    virtual ~UpdateService() = default;

    /// (release, true) when newer, (none, true) when current, (none, false) when it failed.
    using CheckCompletion = std::function<void(std::optional<AvailableUpdate>, bool)>;
    virtual void checkForUpdate(CheckCompletion completion) = 0;

    using Progress = std::function<void(double fraction, std::string message)>;
    /// The staged install folder, or the text of the failure.
    struct Preparation {
        std::optional<std::filesystem::path> stagedApp;
        std::string error;
    };
    virtual void downloadAndPrepare(std::string url, Progress progress,
                                    std::function<void(Preparation)> completion) = 0;
    /// Starts the swap and ends the console; the failure's text when it cannot.
    virtual std::optional<std::string> restartAndApply(const std::filesystem::path& stagedApp) = 0;
    virtual std::string localDisplayVersion() = 0;
};

}  // namespace velmora
