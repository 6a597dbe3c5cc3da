#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "sound/SampleBuffer.h"

namespace velmora {

/// @brief A source of the machine's system sound (what the speakers play). The capturer
/// starts it with each session and stops it with the session; the source calls `deliver`
/// with each block on a thread of its own and keeps going through outages by itself.
class SystemSoundSource {
  public:
    using Deliver = std::function<void(SampleBuffer)>;

    virtual ~SystemSoundSource() = default;

    /// Starts recording (again); blocks go to `deliver` until stop(). Does not block on the
    /// sound server: connecting happens in the background.
    virtual void start(Deliver deliver) = 0;
    /// Stops recording. No call to the last `deliver` starts after stop() returns.
    virtual void stop() = 0;
    /// How many frames at 48 kHz the consumer needs before it can make anything of them (the
    /// rest of its next packet). A source may hold pieces back until it has that many, so the
    /// consumer is not woken for sound it could only stage; 0 or 1: every piece goes on at
    /// once. Callable from any thread; a hint only, never a reason to lose sound.
    virtual void setFramesWanted(std::size_t frames) { static_cast<void>(frames); }
    /// Said by a consumer in suppressed silence each time it drops a block: it has judged the
    /// first `blocksSeen` blocks of this start() (counted from 1) and drops silent sound
    /// until sound returns. As long as it has handed on nothing after those blocks, a source
    /// may then drop pieces of pure digital silence (every sample byte zero, what an idle
    /// sound server renders) instead of waking the consumer for each. Once it hands on
    /// anything, it keeps every piece again until told anew, so sound the consumer has not
    /// judged yet is never followed by dropped silence. 0: keep every piece (a new session).
    /// Callable from any thread.
    virtual void dropSilenceAfter(std::uint64_t blocksSeen) { static_cast<void>(blocksSeen); }
};

}  // namespace velmora
