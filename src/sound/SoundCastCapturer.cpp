#include "sound/SoundCastCapturer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ProcessArgs.h"
#include "sound/LinearResampler.h"
#include "sound/PulseLoop.h"
#include "sound/SoundCastLog.h"
#include "sound/SoundCastPacket.h"
#include "sound/StereoNormalizer.h"
#include "sound/TestChime.h"

namespace velmora {
namespace {

constexpr double outputRate = 48'000.0;
constexpr std::size_t rawPacketFrames = 360;  // 7.5 ms per raw packet
constexpr std::size_t initialStagingCapacity = 8192;
static_assert(outputRate == SoundCastPacket::sampleRate);
static_assert(rawPacketFrames == SoundCastPacket::chunkFrames);
static_assert(TestChime::frameCount == SoundCastCapturer::chimeFrameCount);

const char* boolText(bool value) {
    return value ? "true" : "false";
}

// A rate as a decimal number with at least one fractional digit: "48000.0", "44100.5".
std::string rateText(double rate) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, rate, std::chars_format::fixed);
    std::string out(text, error == std::errc{} ? end : text);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// round(clamped sample x 32767), the symmetric 16-bit range the students expect. Halves round
// away from zero as std::lround does, without a libm call per sample: below 2^15 the integer
// part and the fraction of the float are both exact (checked against std::lround for every
// float).
std::int16_t toPCM16(float sample) {
    if (!std::isfinite(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    auto whole = static_cast<int>(scaled);  // toward zero
    const float fraction = scaled - static_cast<float>(whole);
    whole += static_cast<int>(fraction >= 0.5f) - static_cast<int>(fraction <= -0.5f);
    return static_cast<std::int16_t>(whole);
}

float peakOf(const float* left, const float* right, std::size_t n) {
    float peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (float s : {left[i], right[i]}) {
            if (!std::isfinite(s)) continue;
            peak = std::max(peak, std::min(std::fabs(s), 1.0f));
        }
    }
    return peak;
}

std::uint64_t backOffMicros(std::size_t framesAfter, std::uint64_t now) {
    const std::uint64_t backOff = std::uint64_t{framesAfter} * 1'000'000u / 48'000u;
    return backOff < now ? backOff : 0;
}

}  // namespace

/// The capturer's state and work, owned by the handle and reached by posted tasks through a
/// weak reference. Every member below is touched only on the capture queue, except the
/// callbacks (under callbackLock) and pendingSourceBlocks (atomic).
class SoundCastCapturer::Core : public std::enable_shared_from_this<Core> {
  public:
    Core(EventLoop& queue, Components components);
    ~Core();

    void setOnPacket(PacketCallback callback);
    void setOnLevelUpdate(LevelCallback callback);

    void startNewSession(bool muted);
    void setMuted(bool muted);
    void stopSession();
    void emitTestChime();
    void processSampleBuffer(const SampleBuffer& buffer);
    void shutdown();
    void stopSource();

  private:
    void resampleTo48k(const StereoBlock& in, double sourceRate, StereoBlock& out);
    void ingestStereo48k(const float* left, const float* right, std::size_t n);
    void appendPCM(std::vector<std::int16_t>& staging, const float* left, const float* right,
                   std::size_t n);
    void padStagingToPacketBoundary(std::size_t incomingFrames);
    void publishFramesWanted();
    void updateLevel(float peak);
    void packetizeEncoded(std::uint64_t now);
    void packetizeRaw(std::vector<std::int16_t>& staging, std::uint64_t now, bool backOffToNewest);
    void logStatisticsIfDue();
    void chimeTick();
    void endChime();
    void cancelChimeTimer();
    void resetResampling();
    void startSource();

    std::uint16_t newStreamID();
    std::uint32_t nextSequence() { return sequence++; }
    void sendMuteFlush(std::uint64_t now);
    void send(Bytes packet);
    void reportLevel(float level);
    double mediaNow() const;
    std::uint64_t nowMicros() const;

    EventLoop& captureQueue;
    Components components;

    std::mutex callbackLock;
    PacketCallback onPacket;      // guarded by callbackLock
    LevelCallback onLevelUpdate;  // guarded by callbackLock

    std::mt19937 random{std::random_device{}()};
    std::uint16_t streamID = 1;
    std::uint32_t sequence = 0;
    bool isMuted = false;
    std::unique_ptr<SoundUnitEncoder> aacEncoder;  // absent: raw PCM mode
    std::vector<std::int16_t> stagingInterleaved;
    std::vector<std::int16_t> chimeStagingInterleaved;
    bool isChimeActive = false;
    std::unique_ptr<RateConverter> resamplerConverter;
    double resamplerConverterRate = 0;
    LinearResampler linear;  // resampleSourceRate, resamplePhase, hasPrevSample, prevLeft/Right
    bool dtxEnabled = true;
    std::int64_t consecutiveSilentFrames = 0;
    bool isInDTXSilence = false;
    bool didLogFormat = false;
    float smoothedLevel = 0;
    double lastLevelReportTime = 0;
    double lastDiagTime = 0;
    std::int64_t sentPacketsWindow = 0;
    std::optional<EventLoop::TimerId> chimeTimer;
    std::size_t chimeIndex = 0;

    std::unique_ptr<SystemSoundSource> source;
    bool isSourceRunning = false;
    std::size_t publishedFramesWanted = 0;  // what the source was last told
    std::uint64_t currentSourceBlock = 0;   // the source's number of the block in hand, or 0
    std::uint64_t sourceGeneration = 0;     // blocks of an earlier run of the source are dropped
    std::shared_ptr<std::atomic<int>> pendingSourceBlocks = std::make_shared<std::atomic<int>>(0);

    std::vector<float> interleavedScratch;  // reused between blocks
    std::vector<float> convertedScratch;
    StereoBlock stereoScratch;
    StereoBlock resampledScratch;
};

SoundCastCapturer::Core::Core(EventLoop& queue, Components parts)
    : captureQueue(queue), components(std::move(parts)) {
    streamID = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1, 65535)(random));
    if (!ProcessArgs::contains("--raw-audio") && components.makeEncoder) {
        aacEncoder = components.makeEncoder();
    }
    dtxEnabled = !ProcessArgs::contains("--no-dtx");
    stagingInterleaved.reserve(initialStagingCapacity);
    chimeStagingInterleaved.reserve(initialStagingCapacity);
    if (components.makeSource) source = components.makeSource(captureQueue);
}

SoundCastCapturer::Core::~Core() {
    if (chimeTimer) captureQueue.cancel(*chimeTimer);
    if (source) source->stop();
}

void SoundCastCapturer::Core::setOnPacket(PacketCallback callback) {
    std::lock_guard lock(callbackLock);
    onPacket = std::move(callback);
}

void SoundCastCapturer::Core::setOnLevelUpdate(LevelCallback callback) {
    std::lock_guard lock(callbackLock);
    onLevelUpdate = std::move(callback);
}

double SoundCastCapturer::Core::mediaNow() const {
    return std::chrono::duration<double>(captureQueue.now().time_since_epoch()).count();
}

std::uint64_t SoundCastCapturer::Core::nowMicros() const {
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
        captureQueue.now().time_since_epoch());
    return static_cast<std::uint64_t>(std::max<std::int64_t>(micros.count(), 0));
}

void SoundCastCapturer::Core::send(Bytes packet) {
    PacketCallback callback;
    {
        std::lock_guard lock(callbackLock);
        callback = onPacket;
    }
    if (callback) callback(std::move(packet));
}

void SoundCastCapturer::Core::reportLevel(float level) {
    LevelCallback callback;
    {
        std::lock_guard lock(callbackLock);
        callback = onLevelUpdate;
    }
    if (callback) callback(level);
}

void SoundCastCapturer::Core::sendMuteFlush(std::uint64_t now) {
    send(SoundCastPacket::pack(streamID, nextSequence(), 0, SoundCastPacket::flagMuteFlush, {},
                               now));
}

// A fresh identifier, never 0 and never the one of the session before, so a student can tell
// a new stream from a late packet of the old one.
std::uint16_t SoundCastCapturer::Core::newStreamID() {
    const std::uint32_t r = std::uniform_int_distribution<std::uint32_t>(0, 65534)(random);
    std::uint32_t candidate = r + 1;
    if (candidate == streamID) candidate = r + 2;
    const auto id = static_cast<std::uint16_t>(candidate);
    return id <= 1 ? 1 : id;
}

void SoundCastCapturer::Core::resetResampling() {
    if (resamplerConverter) resamplerConverter->reset();
    linear.reset();
}

void SoundCastCapturer::Core::startNewSession(bool muted) {
    cancelChimeTimer();
    isChimeActive = false;
    chimeStagingInterleaved.clear();
    streamID = newStreamID();
    sequence = 0;
    isMuted = muted;
    stagingInterleaved.clear();
    if (aacEncoder) aacEncoder->reset();
    resetResampling();
    consecutiveSilentFrames = 0;
    isInDTXSilence = false;
    didLogFormat = false;
    smoothedLevel = 0;
    sentPacketsWindow = 0;
    soundCastLog("採集啟動: streamID=" + std::to_string(streamID) + " muted=" + boolText(muted) +
                 " dtx=" + boolText(dtxEnabled) +
                 " codec=" + std::string(aacEncoder ? aacEncoder->codecName() : "PCM"));
    startSource();
    if (source) source->dropSilenceAfter(0);  // silence counts again towards the hold
    publishFramesWanted();
}

void SoundCastCapturer::Core::setMuted(bool muted) {
    if (muted == isMuted) return;
    isMuted = muted;
    stagingInterleaved.clear();
    if (aacEncoder) aacEncoder->reset();
    if (muted) {
        smoothedLevel = 0;
        reportLevel(0);
        sendMuteFlush(nowMicros());
    }
    soundCastLog(std::string("靜音切換: muted=") + boolText(muted));
    publishFramesWanted();
}

void SoundCastCapturer::Core::stopSession() {
    stopSource();
    cancelChimeTimer();
    isChimeActive = false;
    stagingInterleaved.clear();
    chimeStagingInterleaved.clear();
    if (aacEncoder) aacEncoder->reset();
    sendMuteFlush(nowMicros());
    smoothedLevel = 0;
    reportLevel(0);
}

void SoundCastCapturer::Core::shutdown() {
    stopSource();
    cancelChimeTimer();
}

void SoundCastCapturer::Core::startSource() {
    if (!source || isSourceRunning) return;
    isSourceRunning = true;
    const std::uint64_t generation = ++sourceGeneration;
    std::weak_ptr<Core> weak = weak_from_this();
    EventLoop* queue = &captureQueue;
    auto pending = pendingSourceBlocks;
    // Blocks are numbered as the source hands them on (from 1 at each start), so this queue
    // can tell the source which of them it has judged (dropSilenceAfter).
    source->start(
        [weak, queue, pending, generation, number = std::uint64_t{0}](SampleBuffer buffer) mutable {
            ++number;
            if (pending->fetch_add(1) >= maxPendingSourceBlocks) {
                pending->fetch_sub(1);
                return;
            }
            queue->post([weak, pending, generation, number, buffer = std::move(buffer)] {
                pending->fetch_sub(1);
                auto self = weak.lock();
                if (!self || !self->isSourceRunning || self->sourceGeneration != generation) return;
                self->currentSourceBlock = number;
                self->processSampleBuffer(buffer);
                self->currentSourceBlock = 0;
            });
        });
}

void SoundCastCapturer::Core::stopSource() {
    if (!source || !isSourceRunning) return;
    isSourceRunning = false;
    ++sourceGeneration;
    source->stop();
}

void SoundCastCapturer::Core::processSampleBuffer(const SampleBuffer& buffer) {
    if (isMuted || isChimeActive) return;
    if (buffer.frameCount < 1 || buffer.frameCount > maxSampleBufferFrames) return;
    const double rate = buffer.sampleRate;
    if (!(rate >= 8'000 && rate <= 192'000) || buffer.channels < 1 || buffer.bitsPerChannel < 16) {
        return;
    }
    if (!didLogFormat) {
        didLogFormat = true;
        soundCastLog(
            "捕獲音訊格式: rate=" + rateText(rate) + " ch=" + std::to_string(buffer.channels) +
            " bits=" + std::to_string(buffer.bitsPerChannel) +
            " float=" + boolText(buffer.isFloat) + " planar=" + boolText(buffer.isNonInterleaved) +
            " bigEndian=" + boolText(buffer.isBigEndian) +
            " frames=" + std::to_string(buffer.frameCount));
    }
    if (!StereoNormalizer::extractNormalizedStereo(buffer, stereoScratch)) return;
    const StereoBlock& stereo = stereoScratch;
    if (std::fabs(rate - outputRate) <= 1) {
        ingestStereo48k(stereo.left.data(), stereo.right.data(),
                        std::min(stereo.left.size(), stereo.right.size()));
        return;
    }
    resampleTo48k(stereo, rate, resampledScratch);
    if (!resampledScratch.left.empty()) {
        ingestStereo48k(resampledScratch.left.data(), resampledScratch.right.data(),
                        std::min(resampledScratch.left.size(), resampledScratch.right.size()));
    }
}

void SoundCastCapturer::Core::resampleTo48k(const StereoBlock& in, double sourceRate,
                                            StereoBlock& out) {
    out.left.clear();
    out.right.clear();
    const std::size_t n = std::min(in.left.size(), in.right.size());
    if (n == 0) return;
    if (!resamplerConverter || std::fabs(resamplerConverterRate - sourceRate) > 1) {
        resamplerConverter.reset();
        if (components.makeRateConverter) {
            resamplerConverter = components.makeRateConverter(sourceRate);
        }
        resamplerConverterRate = sourceRate;
    }
    if (resamplerConverter) {
        interleavedScratch.resize(n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            interleavedScratch[2 * i] = in.left[i];
            interleavedScratch[2 * i + 1] = in.right[i];
        }
        // A converter that holds this block for later has succeeded with nothing to hand out
        // yet; only a failed conversion falls back, and the converter is tried again next time.
        if (resamplerConverter->convert(interleavedScratch, convertedScratch)) {
            const std::size_t frames = convertedScratch.size() / 2;
            out.left.resize(frames);
            out.right.resize(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                out.left[i] = convertedScratch[2 * i];
                out.right[i] = convertedScratch[2 * i + 1];
            }
            return;
        }
    }
    linear.resample(in.left.data(), in.right.data(), n, sourceRate, out.left, out.right);
}

void SoundCastCapturer::Core::ingestStereo48k(const float* left, const float* right,
                                              std::size_t n) {
    if (isMuted || n == 0) return;
    const float peak = peakOf(left, right, n);
    bool resumingFromSilence = false;
    if (dtxEnabled) {
        if (peak < dtxSilenceThreshold) {
            consecutiveSilentFrames += static_cast<std::int64_t>(n);
            if (consecutiveSilentFrames >= dtxSilenceHoldFrames) {
                if (!isInDTXSilence) {
                    // One marker tells the students the gap is intended; then nothing until
                    // sound returns.
                    isInDTXSilence = true;
                    stagingInterleaved.clear();
                    if (aacEncoder) aacEncoder->reset();
                    smoothedLevel = 0;
                    reportLevel(0);
                    sendMuteFlush(nowMicros());
                }
                publishFramesWanted();
                // Pure digital silence after this block would only be dropped here too.
                if (source && currentSourceBlock != 0) source->dropSilenceAfter(currentSourceBlock);
                return;
            }
        } else {
            consecutiveSilentFrames = 0;
            resumingFromSilence = isInDTXSilence;
            isInDTXSilence = false;
        }
    }
    if (resumingFromSilence) padStagingToPacketBoundary(n);
    appendPCM(stagingInterleaved, left, right, n);
    updateLevel(peak);
    const std::uint64_t now = nowMicros();
    if (aacEncoder) {
        packetizeEncoded(now);
    } else {
        packetizeRaw(stagingInterleaved, now, true);
    }
    logStatisticsIfDue();
    publishFramesWanted();
}

// Sound returning after suppressed silence starts a fresh packet run (the staging was emptied
// and the encoder reset when the silence began). Leading silence is put before the block so
// that it ends exactly on a packet boundary: its last frame goes out at once instead of
// waiting in the staging for up to a packet's worth of later frames (up to 21 ms with
// AAC-LC). The silence stands for the quiet just before, so nothing audible is added, and the
// time stamps stay those of the real frames.
void SoundCastCapturer::Core::padStagingToPacketBoundary(std::size_t incomingFrames) {
    const std::size_t unit =
        aacEncoder ? static_cast<std::size_t>(aacEncoder->framesPerPacket()) : rawPacketFrames;
    const std::size_t staged = stagingInterleaved.size() / 2;
    const std::size_t pad = (unit - (staged + incomingFrames) % unit) % unit;
    stagingInterleaved.resize(stagingInterleaved.size() + pad * 2, 0);
}

// Tells the source how much sound the next packet still needs, so it can hold small pieces
// back instead of waking this queue for each (a packet goes out no later for it). While
// muted, during the chime or in suppressed silence every piece is wanted at once: muted sound
// must be dropped as it comes, not handed on after unmuting, and returning sound must be seen
// at once.
void SoundCastCapturer::Core::publishFramesWanted() {
    if (!source) return;
    std::size_t wanted = 1;
    if (!isMuted && !isChimeActive && !isInDTXSilence) {
        const std::size_t unit =
            aacEncoder ? static_cast<std::size_t>(aacEncoder->framesPerPacket()) : rawPacketFrames;
        const std::size_t staged = stagingInterleaved.size() / 2;
        wanted = staged < unit ? unit - staged : 1;
    }
    if (wanted == publishedFramesWanted) return;
    publishedFramesWanted = wanted;
    source->setFramesWanted(wanted);
}

void SoundCastCapturer::Core::appendPCM(std::vector<std::int16_t>& staging, const float* left,
                                        const float* right, std::size_t n) {
    const std::size_t base = staging.size();
    staging.resize(base + n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        staging[base + 2 * i] = toPCM16(left[i]);
        staging[base + 2 * i + 1] = toPCM16(right[i]);
    }
}

void SoundCastCapturer::Core::updateLevel(float peak) {
    smoothedLevel = std::max(smoothedLevel * 0.82f, peak);
    const double now = mediaNow();
    if (now - lastLevelReportTime >= levelReportInterval) {
        lastLevelReportTime = now;
        reportLevel(std::clamp(smoothedLevel, 0.0f, 1.0f));
    }
}

// Each packet's time stamp is the estimated capture time of its last frame: the newest staged
// frame counts as captured now, and every frame staged after the packet's moves it back.
void SoundCastCapturer::Core::packetizeEncoded(std::uint64_t now) {
    const auto frames = static_cast<std::size_t>(aacEncoder->framesPerPacket());
    const std::size_t unitSamples = frames * 2;
    std::size_t offset = 0;
    while (stagingInterleaved.size() - offset >= unitSamples) {
        const std::size_t after = (stagingInterleaved.size() - offset) / 2 - frames;
        const std::uint64_t timestamp = now - backOffMicros(after, now);
        std::optional<Bytes> unit = aacEncoder->encodeFrame(
            std::span<const std::int16_t>(stagingInterleaved.data() + offset, unitSamples),
            static_cast<int>(frames));
        offset += unitSamples;
        if (!unit || unit->empty()) continue;  // priming or failure: no packet, no number
        send(SoundCastPacket::packEncoded(streamID, nextSequence(), static_cast<int>(frames),
                                          aacEncoder->packetFlag(), timestamp, *unit));
        ++sentPacketsWindow;
    }
    stagingInterleaved.erase(stagingInterleaved.begin(),
                             stagingInterleaved.begin() + static_cast<std::ptrdiff_t>(offset));
}

void SoundCastCapturer::Core::packetizeRaw(std::vector<std::int16_t>& staging, std::uint64_t now,
                                           bool backOffToNewest) {
    constexpr std::size_t packetSamples = rawPacketFrames * 2;
    std::size_t offset = 0;
    while (staging.size() - offset >= packetSamples) {
        const std::size_t after = (staging.size() - offset) / 2 - rawPacketFrames;
        const std::uint64_t timestamp = backOffToNewest ? now - backOffMicros(after, now) : now;
        send(SoundCastPacket::pack(
            streamID, nextSequence(), static_cast<int>(rawPacketFrames), SoundCastPacket::flagPCM,
            std::span<const std::int16_t>(staging.data() + offset, packetSamples), timestamp));
        ++sentPacketsWindow;
        offset += packetSamples;
    }
    staging.erase(staging.begin(), staging.begin() + static_cast<std::ptrdiff_t>(offset));
}

void SoundCastCapturer::Core::logStatisticsIfDue() {
    const double now = mediaNow();
    if (now - lastDiagTime < statisticsInterval) return;
    lastDiagTime = now;
    char peak[32];
    std::snprintf(peak, sizeof peak, "%.3f", static_cast<double>(smoothedLevel));
    soundCastLog("發送統計: 已送出 " + std::to_string(sentPacketsWindow) + " 包/5s, peak=" + peak);
    sentPacketsWindow = 0;
}

void SoundCastCapturer::Core::cancelChimeTimer() {
    if (chimeTimer) captureQueue.cancel(*chimeTimer);
    chimeTimer.reset();
}

void SoundCastCapturer::Core::emitTestChime() {
    cancelChimeTimer();
    isChimeActive = true;  // live sample buffers are ignored from now on
    stagingInterleaved.clear();
    chimeStagingInterleaved.clear();
    linear.reset();
    chimeIndex = 0;
    std::weak_ptr<Core> weak = weak_from_this();
    chimeTimer = captureQueue.repeatEvery(chimeInterval, [weak] {
        if (auto self = weak.lock()) self->chimeTick();
    });
    soundCastLog("開始發送即時節流測試和弦音訊 (" + std::to_string(chimeFrameCount) + " frames)");
    publishFramesWanted();
    chimeTick();  // the first slice goes out at once, the rest every 20 ms
}

// One firing of the chime timer: 20 ms of the chime, sent as raw packets at once, so the
// students receive it at the pace it plays. Always raw PCM, also in AAC mode and while muted.
void SoundCastCapturer::Core::chimeTick() {
    const std::vector<float>& chime = TestChime::samples();
    const std::size_t ticks = chimeFrameCount / chimeFramesPerTick;
    if (chimeIndex >= ticks) {
        endChime();
        return;
    }
    const float* slice = chime.data() + chimeIndex * chimeFramesPerTick;
    ++chimeIndex;
    appendPCM(chimeStagingInterleaved, slice, slice, chimeFramesPerTick);
    updateLevel(peakOf(slice, slice, chimeFramesPerTick));
    packetizeRaw(chimeStagingInterleaved, nowMicros(), false);
}

void SoundCastCapturer::Core::endChime() {
    cancelChimeTimer();
    isChimeActive = false;
    stagingInterleaved.clear();
    chimeStagingInterleaved.clear();
    linear.resamplePhase = 0;
    linear.hasPrevSample = false;
    if (isMuted) {
        smoothedLevel = 0;
        reportLevel(0);
    }
    publishFramesWanted();
}

// ---------------------------------------------------------------------------------------------

// The queue also runs the PulseAudio loop of the system-sound source (Components::standard),
// so the sound is read and processed on one thread.
SoundCastCapturer::SoundCastCapturer()
    : ownedQueue(std::make_unique<PulseLoop>(queueLabel))
    , queue(*ownedQueue)
    , core(std::make_shared<Core>(queue, Components::standard())) {}

SoundCastCapturer::SoundCastCapturer(EventLoop& captureQueue, Components components)
    : queue(captureQueue), core(std::make_shared<Core>(queue, std::move(components))) {}

SoundCastCapturer::~SoundCastCapturer() {
    if (ownedQueue) {
        // Stop the source on the queue, then let the queue finish what is posted and end;
        // the core goes last, when nothing can reach it any more.
        ownedQueue->post([c = core] { c->shutdown(); });
        ownedQueue.reset();
    }
}

void SoundCastCapturer::setOnPacket(PacketCallback callback) {
    core->setOnPacket(std::move(callback));
}

void SoundCastCapturer::setOnLevelUpdate(LevelCallback callback) {
    core->setOnLevelUpdate(std::move(callback));
}

void SoundCastCapturer::startNewSession(bool muted) {
    queue.post([weak = std::weak_ptr<Core>(core), muted] {
        if (auto c = weak.lock()) c->startNewSession(muted);
    });
}

void SoundCastCapturer::setMuted(bool muted) {
    queue.post([weak = std::weak_ptr<Core>(core), muted] {
        if (auto c = weak.lock()) c->setMuted(muted);
    });
}

void SoundCastCapturer::detachSystemSound() {
    queue.post([weak = std::weak_ptr<Core>(core)] {
        if (auto c = weak.lock()) c->stopSource();
    });
}

void SoundCastCapturer::stopSession() {
    queue.post([weak = std::weak_ptr<Core>(core)] {
        if (auto c = weak.lock()) c->stopSession();
    });
}

void SoundCastCapturer::emitTestChime() {
    queue.post([weak = std::weak_ptr<Core>(core)] {
        if (auto c = weak.lock()) c->emitTestChime();
    });
}

void SoundCastCapturer::processSampleBuffer(const SampleBuffer& buffer) {
    assert(queue.isCurrent());
    core->processSampleBuffer(buffer);
}

void SoundCastCapturer::enqueueSampleBuffer(SampleBuffer buffer) {
    queue.post([weak = std::weak_ptr<Core>(core), buffer = std::move(buffer)] {
        if (auto c = weak.lock()) c->processSampleBuffer(buffer);
    });
}

}  // namespace velmora
