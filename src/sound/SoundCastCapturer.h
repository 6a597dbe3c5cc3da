#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Bytes.h"
#include "platform/EventLoop.h"
#include "sound/RateConverter.h"
#include "sound/SampleBuffer.h"
#include "sound/SoundUnitEncoder.h"
#include "sound/SystemSoundSource.h"

namespace velmora {

/// @brief Turns the system sound into "VLS2" sound packets for the students: normalises any
/// PCM layout to 48 kHz stereo, suppresses long silence, cuts AAC units (or raw 360-frame
/// PCM blocks with "--raw-audio"), stamps each packet with its capture time on the
/// monotonic clock, meters the level, and plays a paced two-note test chime.
///
/// All state lives on the serial queue "velmora.soundcast.capture". The control calls may
/// come from any thread: each only posts its work to the queue (holding the capturer
/// weakly) and returns. `onPacket` and `onLevelUpdate` are invoked on the queue.
class SoundCastCapturer {
  public:
    static constexpr const char* queueLabel = "velmora.soundcast.capture";
    static constexpr float dtxSilenceThreshold = 0.0003f;  // peak below which a block is silent
    static constexpr std::int64_t dtxSilenceHoldFrames = 14'400;  // 300 ms at 48 kHz
    static constexpr std::size_t chimeFrameCount = 20'160;        // 420 ms
    static constexpr std::size_t chimeFramesPerTick = 960;        // 20 ms of audio per firing
    static constexpr std::chrono::milliseconds chimeInterval{20};
    static_assert(chimeFrameCount % chimeFramesPerTick == 0);
    static_assert(chimeFramesPerTick == 48 * chimeInterval.count(),
                  "the chime is paced out in real time");
    static constexpr double levelReportInterval = 0.065;  // seconds
    static constexpr double statisticsInterval = 5.0;     // seconds
    /// Larger buffers are dropped: no capture source delivers more than a fraction of a
    /// second at once, and a corrupt count must not make the capturer allocate without bound.
    static constexpr std::size_t maxSampleBufferFrames = std::size_t{1} << 18;
    /// Blocks from the system-sound source waiting on the queue beyond this are dropped, so
    /// a stalled receiver costs sound, not memory (about 0.5 s of 10 ms blocks).
    static constexpr int maxPendingSourceBlocks = 50;

    using PacketCallback = std::function<void(Bytes)>;
    using LevelCallback = std::function<void(float)>;

    /// The replaceable parts. An empty factory, or one that yields null, means "none": no
    /// encoder is raw PCM mode, no rate converter is the linear fallback, no source means
    /// sample buffers come only through processSampleBuffer/enqueueSampleBuffer.
    struct Components {
        std::function<std::unique_ptr<SoundUnitEncoder>()> makeEncoder;
        std::function<std::unique_ptr<RateConverter>(double sourceRate)> makeRateConverter;
        std::function<std::unique_ptr<SystemSoundSource>(EventLoop& captureQueue)> makeSource;

        /// The AAC encoder, libsoxr and the PulseAudio system-sound source.
        static Components standard();
    };

    /// The console's capturer: its own queue, the standard components. "--raw-audio" in the
    /// process arguments forces raw PCM, "--no-dtx" turns silence suppression off.
    SoundCastCapturer();
    /// A capturer on a given queue (a VirtualEventLoop in tests). The queue must outlive it.
    SoundCastCapturer(EventLoop& captureQueue, Components components);
    ~SoundCastCapturer();
    SoundCastCapturer(const SoundCastCapturer&) = delete;
    SoundCastCapturer& operator=(const SoundCastCapturer&) = delete;

    /// The queue on which sample buffers are to be processed.
    EventLoop& captureQueue() const { return queue; }

    void setOnPacket(PacketCallback callback);
    void setOnLevelUpdate(LevelCallback callback);

    /// Starts a session with a fresh stream identifier and sequence 0, and the system-sound
    /// source with it.
    void startNewSession(bool muted);
    /// Stops the system-sound source until the next session: the session goes on without
    /// sound (packets come only from the chime or processSampleBuffer).
    void detachSystemSound();
    /// Muting sends one mute-flush packet; unmuting sends nothing.
    void setMuted(bool muted);
    /// Stops the chime and the source and sends a final mute-flush packet.
    void stopSession();
    /// Plays the 420 ms test chime as 56 raw packets paced every 20 ms, also while muted.
    void emitTestChime();

    /// Processes one block. Call on captureQueue().
    void processSampleBuffer(const SampleBuffer& buffer);
    /// Posts the block to the queue; callable from any thread.
    void enqueueSampleBuffer(SampleBuffer buffer);

  private:
    class Core;

    std::unique_ptr<EventLoop> ownedQueue;
    EventLoop& queue;
    std::shared_ptr<Core> core;
};

}  // namespace velmora
