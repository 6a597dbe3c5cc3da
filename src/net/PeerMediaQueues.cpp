#include "net/PeerMediaQueues.h"

#include <algorithm>

namespace velmora {

static_assert(PeerMediaQueues::maxPendingVideoBytes == 2 * PeerMediaQueues::maxInFlightBytes,
              "two queued messages of the in-flight budget each");

bool PeerMediaQueues::queuePrepackedFrame(SharedBytes data, bool isKeyframe, bool isH264) {
    if (!isH264) {
        // Not H.264 (a JPEG and the like): every message stands alone, so none is a delta
        // that breaks the picture when dropped, and none triggers recovery.
        if (pendingVideoQueue.size() + static_cast<std::size_t>(inFlightFrames) <
            maxPendingVideoFrames) {
            appendVideo(std::move(data));
        }
        return false;
    }
    if (isKeyframe) {
        // Everything queued depends on older pictures; the keyframe replaces it all.
        pendingVideoQueue.clear();
        pendingVideoBytes = 0;
        pendingKeyframe = std::move(data);
        awaitingKeyframe = false;
        return false;
    }
    if (!awaitingKeyframe && pendingVideoQueue.size() < maxPendingVideoFrames &&
        pendingVideoBytes + data->size() <= maxPendingVideoBytes) {
        appendVideo(std::move(data));
        return false;
    }
    // Once a delta is lost the following ones cannot be decoded: drop until a keyframe.
    awaitingKeyframe = true;
    return true;
}

void PeerMediaQueues::queueMultiDisplayFrame(SharedBytes data) {
    if (pendingVideoQueue.size() < maxPendingVideoFrames &&
        pendingVideoBytes + data->size() <= maxPendingVideoBytes) {
        appendVideo(std::move(data));
    }
}

void PeerMediaQueues::queuePrepackedAudio(SharedBytes data) {
    // Late sound is worse than lost sound: drop from the front.
    if (pendingAudioQueue.size() >= maxPendingAudioPackets) pendingAudioQueue.pop_front();
    pendingAudioQueue.push_back(std::move(data));
}

bool PeerMediaQueues::takeKeyframeRequest(double now) {
    if (now - lastKeyframeRequestTime < keyframeRequestInterval) return false;
    lastKeyframeRequestTime = now;
    return true;
}

void PeerMediaQueues::drain(const Sink& sink) {
    while (!pendingAudioQueue.empty()) {
        if (audioInFlight >= maxAudioInFlight) return;  // video waits too
        SharedBytes audio = std::move(pendingAudioQueue.front());
        pendingAudioQueue.pop_front();
        ++audioInFlight;
        sink(Kind::audio, audio);
    }
    if (pendingKeyframe) {
        if (!videoMayGo(pendingKeyframe->size())) return;
        SharedBytes keyframe = std::move(pendingKeyframe);
        pendingKeyframe = nullptr;
        sendVideo(sink, std::move(keyframe));
    }
    while (!pendingVideoQueue.empty()) {
        const std::size_t size = pendingVideoQueue.front().data->size();
        if (!videoMayGo(size)) return;
        SharedBytes frame = std::move(pendingVideoQueue.front().data);
        pendingVideoQueue.pop_front();
        pendingVideoBytes -= std::min(pendingVideoBytes, size);
        sendVideo(sink, std::move(frame));
    }
}

void PeerMediaQueues::frameCompleted(std::size_t size) {
    inFlightFrames = std::max(0, inFlightFrames - 1);
    inFlightBytes -= std::min(inFlightBytes, size);
}

void PeerMediaQueues::audioCompleted() {
    audioInFlight = std::max(0, audioInFlight - 1);
}

void PeerMediaQueues::reset() {
    inFlightFrames = 0;
    inFlightBytes = 0;
    audioInFlight = 0;
    pendingAudioQueue.clear();
    pendingVideoQueue.clear();
    pendingVideoBytes = 0;
    awaitingKeyframe = false;
    pendingKeyframe = nullptr;
}

bool PeerMediaQueues::videoMayGo(std::size_t size) const {
    // A single message larger than the budget still goes when nothing else is in flight.
    return inFlightFrames == 0 || (inFlightFrames == 1 && inFlightBytes + size <= maxInFlightBytes);
}

void PeerMediaQueues::sendVideo(const Sink& sink, SharedBytes data) {
    ++inFlightFrames;
    inFlightBytes += data->size();
    sink(Kind::frame, data);
}

void PeerMediaQueues::appendVideo(SharedBytes data) {
    pendingVideoBytes += data->size();
    pendingVideoQueue.push_back({std::move(data)});
}

}  // namespace velmora
