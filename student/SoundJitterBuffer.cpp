/*
 * Keeps decoded blocks in arrival order in a bounded deque and tells the player what to do with
 * the front block. It compares the block's due time (capture stamp plus sound delay) with when it
 * would be heard. The player asks with decide, then either pops the block or writes the silence
 * and asks again.
 */
#include "SoundJitterBuffer.h"

#include <algorithm>

namespace velmora {
namespace {

constexpr std::int64_t framesPerSecond = 48'000;
/// Silence is written in slices no longer than this, so a block that arrives meanwhile with an
/// earlier turn is not held up.
constexpr std::int64_t silenceSliceUs = 10'000;

}  // namespace

bool SoundJitterBuffer::push(SoundBlock block) {
    const bool full = blocks.size() >= capacity;
    // When full, the oldest block gives way to the newest.
    if (full) blocks.pop_front();
    blocks.push_back(std::move(block));
    return !full;
}

std::uint64_t SoundJitterBuffer::bufferedFrames() const {
    std::uint64_t frames = 0;
    for (const auto& block : blocks) frames += static_cast<std::uint64_t>(block.frames());
    return frames;
}

SoundJitterBuffer::Decision SoundJitterBuffer::decide(
    std::uint64_t heardAtUs, std::optional<std::int64_t> soundDelayUs) const {
    // The caller must ensure the buffer is not empty.
    const SoundBlock& next = blocks.front();
    // With no stamp or no delay yet, the block plays at once.
    if (next.captureUs == 0 || !soundDelayUs) return {};
    const std::int64_t dueUs = static_cast<std::int64_t>(next.captureUs) + *soundDelayUs;
    const std::int64_t early = dueUs - static_cast<std::int64_t>(heardAtUs);
    if (early > toleranceUs) {
        // For example, 25,000 µs early gives a 10,000 µs slice, which is 480 frames. 12,000 µs
        // early is within tolerance, so the block plays.
        const std::int64_t us = std::min(early, silenceSliceUs);
        return {Action::silence, static_cast<int>(us * framesPerSecond / 1'000'000)};
    }
    if (early < -lateToleranceUs) return {Action::drop, 0};
    return {};
}

SoundBlock SoundJitterBuffer::pop() {
    SoundBlock block = std::move(blocks.front());
    blocks.pop_front();
    return block;
}

}  // namespace velmora
