#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace velmora {

/// One decoded block of 48 kHz stereo sound, as the player takes it.
struct SoundBlock {
    /// The sender's capture stamp (its monotonic microseconds); 0 when the packet had none.
    std::uint64_t captureUs = 0;
    std::vector<float> samples;  // interleaved left, right

    int frames() const { return static_cast<int>(samples.size() / 2); }
};

/// @brief The sound waiting to be played, and the rule that decides when each block goes out.
///
/// A block is due when the sound delay of the playout clock has passed since its capture. The
/// player asks what to do with the oldest block, given the time its first sample would be
/// heard if written now (now plus what the output already holds):
/// - more than `toleranceUs` before it is due: write silence up to its time first;
/// - more than `lateToleranceUs` after it was due: drop it (it would put sound more than a
///   frame behind the picture);
/// - otherwise play it. Blocks without a stamp play at once.
/// Early, sound waits for half a frame at 30 frames per second; late, it may trail by a whole
/// frame before blocks are dropped: a busy machine or sound server that falls behind for a
/// moment makes the sound trail a little instead of cutting it.
///
/// Bounded: beyond `capacity` blocks the oldest are dropped. Not thread-safe (the player owns
/// it under its own lock).
class SoundJitterBuffer {
  public:
    static constexpr std::int64_t toleranceUs = 16'000;
    static constexpr std::int64_t lateToleranceUs = 33'000;
    /// About two seconds of the smallest blocks (raw PCM, 7.5 ms).
    static constexpr std::size_t capacity = 256;

    enum class Action { play, silence, drop };
    struct Decision {
        Action action = Action::play;
        int silenceFrames = 0;  // for Action::silence
    };

    /// Adds a block; false when the buffer was full and dropped its oldest block for it.
    bool push(SoundBlock block);
    bool empty() const { return blocks.empty(); }
    std::size_t size() const { return blocks.size(); }
    /// Frames waiting in all blocks.
    std::uint64_t bufferedFrames() const;

    /// What to do with the oldest block (there must be one).
    Decision decide(std::uint64_t heardAtUs, std::optional<std::int64_t> soundDelayUs) const;
    SoundBlock pop();
    void clear() { blocks.clear(); }

  private:
    std::deque<SoundBlock> blocks;
};

}  // namespace velmora
