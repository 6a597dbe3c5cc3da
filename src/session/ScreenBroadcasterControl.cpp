/*
 * Adapts the session's broadcaster port onto one ScreenBroadcaster, which it shares with whoever
 * built it. Each call goes straight through with its arguments, and moved callbacks and sinks are
 * handed on, not copied. The one translation is setWithAudio, which becomes the broadcaster's mute
 * flag. Callers still keep the port's threading rules, since nothing here adds locking or thread
 * hops.
 */
#include "session/ScreenBroadcasterControl.h"

#include "capture/ScreenBroadcaster.h"

namespace velmora {

// Takes shared ownership, so the broadcaster lives at least as long as this control; no null check
// is made.
ScreenBroadcasterControl::ScreenBroadcasterControl(std::shared_ptr<ScreenBroadcaster> broadcaster)
    : broadcaster(std::move(broadcaster)) {}

ScreenBroadcasterControl::~ScreenBroadcasterControl() = default;

void ScreenBroadcasterControl::setQuality(BroadcastQuality quality) {
    broadcaster->setQuality(quality);
}

void ScreenBroadcasterControl::setWithAudio(bool withAudio) {
    // Inverted into the same mute state setAudioMuted drives, so setWithAudio(true) equals
    // setAudioMuted(false) and whichever call comes later wins.
    broadcaster->setAudioMuted(!withAudio);
}

void ScreenBroadcasterControl::start(int peerCount, bool isMulticast,
                                     std::function<void()> completion, ErrorCallback onError) {
    // Both callbacks are moved through untouched; when and where they fire is decided by the
    // broadcaster.
    broadcaster->start(peerCount, isMulticast, std::move(completion), std::move(onError));
}

void ScreenBroadcasterControl::stop() {
    broadcaster->stop();
}

// The three key-frame requests stay separate calls so the broadcaster can tell a plain request
// from a congestion-driven one and from one for the secondary stream.
void ScreenBroadcasterControl::requestKeyframe() {
    broadcaster->requestKeyframe();
}

void ScreenBroadcasterControl::requestCongestionKeyframe() {
    broadcaster->requestCongestionKeyframe();
}

void ScreenBroadcasterControl::requestSecondaryKeyframe() {
    broadcaster->requestSecondaryKeyframe();
}

void ScreenBroadcasterControl::setAudioMuted(bool muted) {
    broadcaster->setAudioMuted(muted);
}

void ScreenBroadcasterControl::updatePeerLoad(int peerCount, bool isMulticast) {
    broadcaster->updatePeerLoad(peerCount, isMulticast);
}

void ScreenBroadcasterControl::setSimulcast(bool armed, bool secondaryActive) {
    broadcaster->setSimulcast(armed, secondaryActive);
}

// The four active getters report the broadcaster's current values at call time and cache nothing
// here.
int ScreenBroadcasterControl::activeWidth() const {
    return broadcaster->activeWidth();
}

int ScreenBroadcasterControl::activeHeight() const {
    return broadcaster->activeHeight();
}

int ScreenBroadcasterControl::activeFPS() const {
    return broadcaster->activeFPS();
}

double ScreenBroadcasterControl::activeBitrateMbps() const {
    return broadcaster->activeBitrateMbps();
}

void ScreenBroadcasterControl::emitTestAudioChime() {
    broadcaster->emitTestAudioChime();
}

// The sink is moved on, so after this call this object keeps no reference to it.
void ScreenBroadcasterControl::setSink(std::shared_ptr<BroadcastSink> sink) {
    broadcaster->setSink(std::move(sink));
}

void ScreenBroadcasterControl::setOnAudioLevel(std::function<void(float)> callback) {
    broadcaster->setOnAudioLevel(std::move(callback));
}

void ScreenBroadcasterControl::setOnPreviewImage(
    std::function<void(std::shared_ptr<const BgraImage>)> callback) {
    broadcaster->setOnPreviewImage(std::move(callback));
}

}  // namespace velmora
