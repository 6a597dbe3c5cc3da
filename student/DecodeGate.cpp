/*
 * Tracks each stream's frame numbering and whether it waits for a key frame, and spaces out
 * key-frame requests.
 */
#include "DecodeGate.h"

namespace velmora {

DecodeGate::Verdict DecodeGate::admit(bool isKeyframe, std::optional<std::uint32_t> seq) {
    if (seq) {
        if (lastSeq) {
            // With last 10: seq 13 gives 2 missing, seq 11 gives 0, and seq 9 gives a huge value
            // that counts as a restart.
            const std::uint32_t ahead = *seq - (*lastSeq + 1);  // wraps with the counter
            // Far "ahead" is behind: the sender started numbering again.
            if (ahead != 0 && ahead < 0x8000'0000u) {
                missing += ahead;
                awaiting = true;
            }
        }
        lastSeq = seq;
    }
    if (isKeyframe) {
        awaiting = false;
        return Verdict::decode;
    }
    return awaiting ? Verdict::skip : Verdict::decode;
}

void DecodeGate::reset() {
    awaiting = true;
    lastSeq.reset();
}

bool KeyframeRequestThrottle::take(TimePoint now) {
    // The first call always succeeds, because last starts empty.
    if (last && now - *last < interval) return false;
    last = now;
    return true;
}

}  // namespace velmora
