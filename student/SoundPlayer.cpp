#include "SoundPlayer.h"

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "media/RelayFramePacket.h"

namespace velmora {
namespace {

struct SimpleFree {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimpleHandle = std::unique_ptr<pa_simple, SimpleFree>;

constexpr int sampleRate = 48'000;
constexpr int channels = 2;
constexpr std::uint32_t bytesPerFrame = channels * sizeof(float);
/// What the output holds: enough to ride out a busy moment, short against a frame.
constexpr std::uint32_t queuedUs = 30'000;
/// Playback starts once this much is queued after an underrun.
constexpr std::uint32_t startUs = 5'000;

constexpr std::uint32_t bytesOf(std::uint32_t us) {
    return static_cast<std::uint32_t>(std::uint64_t{us} * sampleRate / 1'000'000) * bytesPerFrame;
}

}  // namespace

struct SoundPlayer::State {
    ~State() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        if (thread.joinable()) thread.join();
    }

    void run();
    /// One step with the oldest block (the lock held on entry and on return).
    void step(std::unique_lock<std::mutex>& lock);
    bool write(const float* samples, int frames, std::unique_lock<std::mutex>& lock);

    SimpleHandle output;
    std::shared_ptr<PlayoutClock> clock;
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;             // guarded by mutex
    SoundJitterBuffer buffer;          // likewise
    SoundPlayerStatus counters;        // likewise
    std::vector<float> silence;        // the player thread's own
    std::uint64_t writtenUntilUs = 0;  // likewise: when all written sound will have played
};

void SoundPlayer::State::run() {
    pthread_setname_np(pthread_self(), "velmora.student.sound");
    std::unique_lock lock(mutex);
    // The server sets a new stream up on its first samples, which can take a good part of a
    // second on a busy machine: a little silence does it before the broadcast's sound comes.
    silence.assign(static_cast<std::size_t>(bytesOf(queuedUs) / sizeof(float)), 0.0f);
    write(silence.data(), static_cast<int>(bytesOf(queuedUs) / bytesPerFrame), lock);
    for (;;) {
        wake.wait(lock, [&] { return stopping || !buffer.empty(); });
        if (stopping) return;
        step(lock);
    }
}

void SoundPlayer::State::step(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t now = RelayFramePacket::nowMicros();
    // What is written now is heard once what the output holds has played: counted here from
    // what was written, since a null or network sink reports latencies that say nothing about
    // when its samples come out.
    const std::uint64_t heardAt = std::max(now, writtenUntilUs);
    clock->outputLatency(heardAt - now, now);
    const auto delay = clock->soundDelayUs(now);
    const SoundJitterBuffer::Decision decision = buffer.decide(heardAt, delay);
    switch (decision.action) {
        case SoundJitterBuffer::Action::silence:
            silence.assign(static_cast<std::size_t>(decision.silenceFrames) * channels, 0.0f);
            if (write(silence.data(), decision.silenceFrames, lock)) {
                counters.silenceFrames += static_cast<std::uint64_t>(decision.silenceFrames);
            }
            return;
        case SoundJitterBuffer::Action::drop:
            buffer.pop();
            ++counters.lateDrops;
            return;
        case SoundJitterBuffer::Action::play: {
            const SoundBlock block = buffer.pop();
            if (!write(block.samples.data(), block.frames(), lock)) return;
            ++counters.blocksPlayed;
            counters.framesPlayed += static_cast<std::uint64_t>(block.frames());
            if (block.captureUs != 0) {
                counters.soundDelayUs = static_cast<std::int64_t>(heardAt - block.captureUs);
            }
            counters.pictureDelayUs = clock->pictureDelayUs(now);
            return;
        }
    }
}

bool SoundPlayer::State::write(const float* samples, int frames,
                               std::unique_lock<std::mutex>& lock) {
    const std::uint64_t now = RelayFramePacket::nowMicros();
    writtenUntilUs =
        std::max(now, writtenUntilUs) + static_cast<std::uint64_t>(frames) * 1'000'000 / sampleRate;
    // The write waits while the output is full: never under the lock.
    lock.unlock();
    int error = 0;
    const bool ok = pa_simple_write(output.get(), samples,
                                    static_cast<std::size_t>(frames) * bytesPerFrame, &error) == 0;
    lock.lock();
    if (!ok) {
        // The server went away: nothing more can play.
        counters.error = pa_strerror(error);
        stopping = true;
    }
    return ok;
}

std::unique_ptr<SoundPlayer> SoundPlayer::open(const std::string& sink,
                                               std::shared_ptr<PlayoutClock> clock,
                                               std::string* error) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = bytesOf(queuedUs);
    attributes.prebuf = bytesOf(startUs);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    int code = 0;
    SimpleHandle output(pa_simple_new(nullptr, "velmora-student", PA_STREAM_PLAYBACK,
                                      sink.empty() ? nullptr : sink.c_str(), "broadcast sound",
                                      &spec, nullptr, &attributes, &code));
    if (!output) {
        if (error) *error = pa_strerror(code);
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->output = std::move(output);
    state->clock = std::move(clock);
    state->counters.sink = sink;
    state->thread = std::thread([s = state.get()] { s->run(); });
    return std::unique_ptr<SoundPlayer>(new SoundPlayer(std::move(state)));
}

SoundPlayer::SoundPlayer(std::unique_ptr<State> state) : state(std::move(state)) {}

SoundPlayer::~SoundPlayer() = default;

void SoundPlayer::submit(SoundBlock block) {
    if (block.samples.empty()) return;
    if (block.captureUs != 0) {
        state->clock->soundArrived(block.captureUs, RelayFramePacket::nowMicros());
    }
    {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;
        if (!state->buffer.push(std::move(block))) ++state->counters.overflowDrops;
    }
    state->wake.notify_one();
}

SoundPlayerStatus SoundPlayer::status() const {
    std::lock_guard lock(state->mutex);
    SoundPlayerStatus status = state->counters;
    status.bufferedFrames = state->buffer.bufferedFrames();
    return status;
}

}  // namespace velmora
