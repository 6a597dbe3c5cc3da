#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "PlayoutClock.h"
#include "SoundJitterBuffer.h"

namespace velmora {

/// What the player has done so far.
struct SoundPlayerStatus {
    std::string sink;  // empty: the server's default
    std::uint64_t blocksPlayed = 0;
    std::uint64_t framesPlayed = 0;
    std::uint64_t silenceFrames = 0;  // written to wait for a block's turn
    std::uint64_t lateDrops = 0;      // blocks that came after their turn
    std::uint64_t overflowDrops = 0;  // blocks pushed out of a full buffer
    std::uint64_t bufferedFrames = 0;
    std::optional<std::int64_t> soundDelayUs;    // capture to speaker, of the latest block
    std::optional<std::int64_t> pictureDelayUs;  // stamp to screen, of the latest pictures
    std::string error;                           // why nothing plays, when nothing can
};

/// @brief Plays the decoded broadcast sound through PulseAudio on a thread of its own
/// ("velmora.student.sound"), as 48 kHz stereo float samples, each block at its turn by the
/// playout clock (SoundJitterBuffer). The output keeps about 30 ms queued: enough for a busy
/// machine, short against a frame.
class SoundPlayer {
  public:
    /// Connects to the server (PULSE_SERVER or the default) and opens a playback stream on
    /// `sink` (empty: the default sink); none, with the reason in `error`, when it cannot.
    static std::unique_ptr<SoundPlayer> open(const std::string& sink,
                                             std::shared_ptr<PlayoutClock> clock,
                                             std::string* error);
    ~SoundPlayer();
    SoundPlayer(const SoundPlayer&) = delete;
    SoundPlayer& operator=(const SoundPlayer&) = delete;

    /// Queues a block for its turn. Any thread; never waits for the output.
    void submit(SoundBlock block);
    SoundPlayerStatus status() const;

  private:
    struct State;
    explicit SoundPlayer(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace velmora
