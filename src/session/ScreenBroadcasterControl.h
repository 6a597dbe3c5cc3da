/*
 * Declares the concrete BroadcastControl that the session sees in place of the screen broadcaster.
 * It holds the broadcaster through a shared pointer and forwards every port method to it. Only a
 * forward declaration is needed here, so users of this header do not pull in the capture headers.
 */
#pragma once

#include <memory>

#include "session/SessionPorts.h"

namespace velmora {

// Forward declaration only; the source file includes the full definition it needs for the
// forwarding calls.
class ScreenBroadcaster;

/// @brief The session's broadcaster port over the real ScreenBroadcaster (which it shares).
class ScreenBroadcasterControl final : public BroadcastControl {
  public:
    explicit ScreenBroadcasterControl(std::shared_ptr<ScreenBroadcaster> broadcaster);
    // Defined in the source file, where ScreenBroadcaster is a complete type.
    ~ScreenBroadcasterControl() override;

    void setQuality(BroadcastQuality quality) override;
    void setWithAudio(bool withAudio) override;
    void start(int peerCount, bool isMulticast, std::function<void()> completion,
               ErrorCallback onError) override;
    void stop() override;
    void requestKeyframe() override;
    void requestCongestionKeyframe() override;
    void requestSecondaryKeyframe() override;
    void setAudioMuted(bool muted) override;
    void updatePeerLoad(int peerCount, bool isMulticast) override;
    void setSimulcast(bool armed, bool secondaryActive) override;
    int activeWidth() const override;
    int activeHeight() const override;
    int activeFPS() const override;
    double activeBitrateMbps() const override;
    void emitTestAudioChime() override;
    void setSink(std::shared_ptr<BroadcastSink> sink) override;
    void setOnAudioLevel(std::function<void(float)> callback) override;
    void setOnPreviewImage(std::function<void(std::shared_ptr<const BgraImage>)> callback) override;

  private:
    // Every method dereferences this pointer, so it must be non-null from construction onward.
    std::shared_ptr<ScreenBroadcaster> broadcaster;
};

}  // namespace velmora
