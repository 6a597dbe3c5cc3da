#include "capture/H264Encoder.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

// After <cstdint>: x264.h uses the fixed-width integer types without declaring them.
#include <x264.h>

#include "ops/DiagLog.h"
#include "platform/Clock.h"
#include "platform/ThreadName.h"

namespace velmora {
namespace {

constexpr int nalTypeSEI = 6;
constexpr int nalTypeSPS = 7;
constexpr int nalTypePPS = 8;
constexpr int lengthPrefixSize = 4;

// The VUI's colour description (H.264 Table E-3..E-5). The screen is sRGB, whose primaries and
// transfer are BT.709's; the screen source converts RGB to YUV with libyuv, whose RGB-to-YUV
// path has BT.601 video-range coefficients only, so the matrix is signalled as BT.601
// (SMPTE 170M) and decoders undo exactly the conversion that was applied.
constexpr int colourBT709 = 1;
constexpr int matrixBT601 = 6;

struct X264Closer {
    void operator()(x264_t* encoder) const { x264_encoder_close(encoder); }
};
using X264Handle = std::unique_ptr<x264_t, X264Closer>;

// x264 tells why an open failed only through its log callback.
void logX264(void*, int level, const char* format, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = std::string("x264: ") + text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    DiagLog::log(std::move(line));
}

void nameThisThread(const std::string& name) {
    // Linux keeps at most 15 characters of a thread name.
    ThreadName::setCurrent(name);
}

void applyRateControl(x264_param_t& param, int bitrate) {
    // Average rate in kbit/s, capped by a VBV whose maximum rate and buffer are the data-rate
    // limit over one second.
    const auto limitKbit = H264Encoder::dataRateLimitBytes(bitrate) * 8 / 1000;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = bitrate / 1000;
    // A screen often needs far less than the average rate, and x264's average-rate control
    // then spends the surplus by lowering the quantiser of delta frames towards 0 (near
    // lossless, 55+ dB), while an IDR stays near 15-17, where the VBV puts it. The first delta
    // frame after every IDR then re-codes the whole picture's detail: at 1080p about 200 KB,
    // as costly as the IDR itself and queued right behind it, which set the encode latency's
    // 99th percentile. With the floor the delta frames stay within a step of the IDR's
    // quantiser (luma PSNR about 47 dB, SSIM 0.998 on text), cost less CPU, and the frame
    // after an IDR shrinks to 20-40 KB.
    param.rc.i_qp_min = H264Encoder::minimumQuantiser;
    param.rc.i_vbv_max_bitrate = static_cast<int>(limitKbit);
    param.rc.i_vbv_buffer_size = static_cast<int>(limitKbit);
}

struct SessionConfig {
    int width;
    int height;
    int fps;
    int bitrate;
    double keyframeInterval;
    std::string preset;
};

// Opens x264 for one session; `status` receives x264's negative result on failure.
X264Handle openX264(const SessionConfig& config, int& status) {
    x264_param_t param;
    // zerolatency: no lookahead, no B-frames, no frame threads (sliced threads instead), so
    // each frame leaves x264 in the call that took it.
    status = x264_param_default_preset(&param, config.preset.c_str(), "zerolatency");
    if (status < 0) return {};
    const int fps = std::max(config.fps, 1);
    param.i_width = config.width;
    param.i_height = config.height;
    param.i_csp = X264_CSP_I420;  // 4:2:0; NV12 pictures are accepted as input
    param.i_fps_num = static_cast<std::uint32_t>(fps);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1'000'000;
    param.b_vfr_input = 0;
    param.i_bframe = 0;
    param.b_cabac = 1;
    param.i_keyint_max = H264Encoder::maxKeyFrameInterval(fps, config.keyframeInterval);
    // Keyframes come from the keyframe rules only, always as IDR, so a receiver can join at
    // any of them.
    param.i_scenecut_threshold = 0;
    param.b_open_gop = 0;
    param.b_intra_refresh = 0;
    applyRateControl(param, config.bitrate);
    param.vui.i_colorprim = colourBT709;
    param.vui.i_transfer = colourBT709;
    param.vui.i_colmatrix = matrixBT601;
    param.vui.b_fullrange = 0;
    // 4-byte big-endian lengths instead of start codes; SPS/PPS repeated before every IDR.
    param.b_annexb = 0;
    param.b_repeat_headers = 1;
    param.b_aud = 0;
    param.i_log_level = X264_LOG_ERROR;
    param.pf_log = logX264;
    status = x264_param_apply_profile(&param, "high");
    if (status < 0) return {};
    X264Handle encoder(x264_encoder_open(&param));
    status = encoder ? 0 : -1;
    return encoder;
}

// The time stamp of the frame whose output the callback on this thread is delivering.
thread_local std::optional<std::uint64_t> callbackTimestamp;

struct PendingFrame {
    std::shared_ptr<const VideoFrame> frame;
    std::int64_t pts = 0;
    bool ptsGiven = false;  // the caller's time stamp, not the clock's
    bool forceKeyframe = false;
    bool periodicOnly = false;  // forced by the keyframe interval alone, not by a request
    double submittedAt = 0;     // the keyframe rules' clock when the frame was submitted
};

struct EncodedFrame {
    Bytes accessUnit;
    bool isKeyframe = false;
    std::optional<Bytes> sps;
    std::optional<Bytes> pps;
};

bool frameFits(const VideoFrame& frame, int width, int height) {
    if (frame.width < width || frame.height < height) return false;
    if (frame.strideY < width || frame.strideUV < width) return false;
    return frame.planeY.size() >= static_cast<std::size_t>(frame.strideY) * height &&
           frame.planeUV.size() >= static_cast<std::size_t>(frame.strideUV) * (height / 2);
}

// One open x264 encoder and what its worker thread needs.
struct EncoderSession {
    X264Handle encoder;  // used only on the session's worker thread after start
    SessionConfig config;
    std::uint64_t generation = 0;
    std::int64_t lastPts = INT64_MIN;  // worker thread only
    // Submission time of the last frame x264 returned as a keyframe; worker thread only.
    double lastKeyframeSubmittedAt = -std::numeric_limits<double>::infinity();
    std::deque<PendingFrame> queue;  // guarded by Impl::stateMutex
    int pendingBitrate = 0;          // guarded by Impl::stateMutex; 0 = nothing to apply

    std::optional<EncodedFrame> encodeOne(const PendingFrame& job);
    void applyBitrate(int bitrate);
};

}  // namespace

std::optional<EncodedFrame> EncoderSession::encodeOne(const PendingFrame& job) {
    const VideoFrame& frame = *job.frame;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 reads the session's width and height from the top-left: a larger frame is cropped.
    in.img.i_stride[0] = frame.strideY;
    in.img.plane[0] = const_cast<std::uint8_t*>(frame.dataY());
    in.img.i_stride[1] = frame.strideUV;
    in.img.plane[1] = const_cast<std::uint8_t*>(frame.dataUV());
    in.i_type = job.forceKeyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Rate control runs on the nominal frame rate; time stamps only need to increase.
    in.i_pts = std::max(job.pts, lastPts == INT64_MIN ? job.pts : lastPts + 1);
    lastPts = in.i_pts;

    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const int size = x264_encoder_encode(encoder.get(), &nals, &nalCount, &in, &out);
    if (size <= 0 || nalCount <= 0) return std::nullopt;

    EncodedFrame encoded;
    // The payloads of one call are contiguous, each preceded by its 4-byte length.
    encoded.accessUnit = H264Encoder::readAVCC({nals[0].p_payload, static_cast<std::size_t>(size)});
    if (encoded.accessUnit.empty()) return std::nullopt;
    encoded.isKeyframe = out.b_keyframe != 0;
    if (encoded.isKeyframe) {
        for (int i = 0; i < nalCount; ++i) {
            const x264_nal_t& nal = nals[i];
            if (nal.i_payload <= lengthPrefixSize) continue;
            Bytes bare(nal.p_payload + lengthPrefixSize, nal.p_payload + nal.i_payload);
            if (nal.i_type == nalTypeSPS && !encoded.sps)
                encoded.sps = std::move(bare);
            else if (nal.i_type == nalTypePPS && !encoded.pps)
                encoded.pps = std::move(bare);
        }
        if (!encoded.sps) encoded.pps.reset();  // a PPS is of no use without its SPS
    }
    return encoded;
}

// x264 retunes only the VBV of a running ABR encoder, not its average rate ("bitrate (CBR
// only)" among its reconfigurable options), so a new average rate means a new encoder of the
// same size and frame rate. Its first frame is an IDR with fresh SPS/PPS, which a receiver
// takes like any other keyframe. On failure the old encoder carries on at the old rate.
void EncoderSession::applyBitrate(int bitrate) {
    SessionConfig next = config;
    next.bitrate = bitrate;
    int status = 0;
    if (X264Handle reopened = openX264(next, status)) {
        encoder = std::move(reopened);
        config = next;
    }
}

struct H264Encoder::Impl {
    Impl(std::string name, std::shared_ptr<const EventLoop> source)
        : threadName(std::move(name)), loop(std::move(source)) {}

    double clock() const {
        if (!loop) return Clock::monotonicSeconds();
        return std::chrono::duration<double>(loop->now().time_since_epoch()).count();
    }

    void stopLocked();
    void run(const std::shared_ptr<EncoderSession>& session);

    const std::string threadName;
    const std::shared_ptr<const EventLoop> loop;  // the keyframe rules' clock; none: monotonic

    // Serialises start, stop and updateBitrate; taken before stateMutex.
    std::mutex lifecycleLock;
    std::thread worker;          // guarded by lifecycleLock
    std::string presetOverride;  // guarded by lifecycleLock

    // stateMutex + stateCondition guard everything below; the worker waits on the condition
    // for frames and for the end of its session.
    mutable std::mutex stateMutex;
    std::condition_variable stateCondition;
    std::shared_ptr<EncoderSession> session;
    std::uint64_t sessionGeneration = 1;  // raised by every stop
    double lastKeyframeTime = 0;          // monotonic seconds of the last forced keyframe
    double keyframeInterval = defaultKeyframeInterval;
    bool forceNextKeyframe = true;
    double lastForcedRequestTime = 0;
    int inFlightCount = 0;  // frames queued or inside x264
    FrameCounts counts;
    int currentBitrate = 0;
    int encodedWidth = 0;
    int encodedHeight = 0;
    EncodedCallback onEncoded;
};

void H264Encoder::Impl::stopLocked() {
    std::deque<PendingFrame> discarded;
    {
        std::lock_guard lock(stateMutex);
        // Dropping the callback and raising the generation first means nothing the old
        // session still produces reaches the owner.
        if (session) discarded.swap(session->queue);
        session.reset();
        ++sessionGeneration;
        onEncoded = nullptr;
        inFlightCount = 0;
    }
    stateCondition.notify_all();
    discarded.clear();  // back to their pool before waiting for the worker
    if (worker.joinable()) {
        // A callback that stops its own encoder cannot wait for itself: its worker ends
        // once the callback returns and closes x264 then.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

void H264Encoder::Impl::run(const std::shared_ptr<EncoderSession>& current) {
    nameThisThread(threadName);
    for (;;) {
        PendingFrame job;
        int bitrate = 0;
        {
            std::unique_lock lock(stateMutex);
            stateCondition.wait(lock, [&] {
                return current->generation != sessionGeneration || !current->queue.empty();
            });
            if (current->generation != sessionGeneration) return;
            job = std::move(current->queue.front());
            current->queue.pop_front();
            // x264 also starts an IDR on its own once its maximum keyframe interval has passed
            // in frames. Frames arrive with jitter, so that IDR and the wall-clock one often
            // fall on neighbouring frames; a second IDR right behind the first would double
            // the cost, the size and the latency of that moment for nothing.
            if (job.periodicOnly &&
                job.submittedAt - current->lastKeyframeSubmittedAt < keyframeInterval) {
                job.forceKeyframe = false;
            }
            bitrate = std::exchange(current->pendingBitrate, 0);
            if (bitrate > 0) {
                // The new encoder starts with a keyframe; the periodic rule counts from it.
                job.forceKeyframe = true;
                lastKeyframeTime = clock();
            }
        }
        if (bitrate > 0) current->applyBitrate(bitrate);
        std::optional<EncodedFrame> encoded = current->encodeOne(job);
        job.frame.reset();  // back to the capture pool before the owner sees the output
        if (encoded && encoded->isKeyframe) current->lastKeyframeSubmittedAt = job.submittedAt;

        EncodedCallback callback;
        {
            std::lock_guard lock(stateMutex);
            if (current->generation == sessionGeneration) {
                inFlightCount = std::max(0, inFlightCount - 1);
                callback = onEncoded;
            }
        }
        if (callback && encoded) {
            callbackTimestamp = job.ptsGiven ? std::optional<std::uint64_t>(job.pts) : std::nullopt;
            callback(std::move(encoded->accessUnit), encoded->isKeyframe, std::move(encoded->sps),
                     std::move(encoded->pps));
        }
    }
}

H264Encoder::H264Encoder(std::string threadName, std::shared_ptr<const EventLoop> clock)
    : impl(std::make_shared<Impl>(std::move(threadName), std::move(clock))) {}

H264Encoder::~H264Encoder() {
    stop();
}

bool H264Encoder::start(int width, int height, int fps, int bitrate, double keyframeInterval,
                        EncodedCallback callback) {
    std::lock_guard lifecycle(impl->lifecycleLock);
    impl->stopLocked();

    SessionConfig config{evenDimension(width), evenDimension(height), fps, bitrate,
                         keyframeInterval,     impl->presetOverride};
    if (config.preset.empty()) config.preset = presetFor(config.width, config.height, fps);
    int status = 0;
    X264Handle encoder = openX264(config, status);
    if (!encoder) {
        DiagLog::log("H.264 編碼器建立失敗: " + std::to_string(status));
        return false;
    }

    auto next = std::make_shared<EncoderSession>();
    next->encoder = std::move(encoder);
    next->config = config;
    {
        std::lock_guard lock(impl->stateMutex);
        impl->onEncoded = std::move(callback);
        impl->keyframeInterval = keyframeInterval;
        impl->forceNextKeyframe = true;
        impl->lastKeyframeTime = 0;
        impl->lastForcedRequestTime = 0;
        impl->inFlightCount = 0;
        impl->currentBitrate = bitrate;
        impl->encodedWidth = config.width;
        impl->encodedHeight = config.height;
        next->generation = impl->sessionGeneration;
        impl->session = next;
    }
    impl->worker = std::thread([self = impl, next] { self->run(next); });
    DiagLog::log("H.264 編碼器啟動（" + std::to_string(config.width) + "x" +
                 std::to_string(config.height) + " @" + std::to_string(fps) + "fps, " +
                 std::to_string(bitrate / 1000) + "kbps, CABAC High）");
    return true;
}

void H264Encoder::stop() {
    std::lock_guard lifecycle(impl->lifecycleLock);
    impl->stopLocked();
}

void H264Encoder::encode(std::shared_ptr<const VideoFrame> frame,
                         std::optional<std::uint64_t> ptsMicros) {
    if (!frame) return;
    const double now = impl->clock();
    const auto pts = static_cast<std::int64_t>(ptsMicros.value_or(Clock::monotonicMicros()));
    {
        std::lock_guard lock(impl->stateMutex);
        if (!impl->session) return;
        if (impl->inFlightCount >= maxInFlight) {
            ++impl->counts.dropped;
            return;
        }
        // x264 reads a full picture of the session's size; a smaller frame cannot supply it.
        if (!frameFits(*frame, impl->encodedWidth, impl->encodedHeight)) return;
        const bool requested = impl->forceNextKeyframe;
        const bool force = requested || impl->keyframeInterval <= now - impl->lastKeyframeTime;
        if (force) {
            impl->forceNextKeyframe = false;
            impl->lastKeyframeTime = now;
        }
        ++impl->inFlightCount;
        ++impl->counts.submitted;
        impl->session->queue.push_back(
            {std::move(frame), pts, ptsMicros.has_value(), force, force && !requested, now});
    }
    impl->stateCondition.notify_all();
}

void H264Encoder::requestKeyframe() {
    const double now = impl->clock();
    std::lock_guard lock(impl->stateMutex);
    if (now - impl->lastForcedRequestTime < keyframeRequestSpacing) return;
    impl->forceNextKeyframe = true;
    impl->lastForcedRequestTime = now;
}

void H264Encoder::updateBitrate(int bitrate) {
    std::lock_guard lifecycle(impl->lifecycleLock);
    {
        std::lock_guard lock(impl->stateMutex);
        if (!impl->session) return;
        const auto change = std::llabs(static_cast<long long>(bitrate) - impl->currentBitrate);
        if (change < bitrateDeadBand) return;
        impl->currentBitrate = bitrate;
        // Applied by the worker before its next frame, never while x264 encodes.
        impl->session->pendingBitrate = bitrate;
    }
    DiagLog::log("H.264 動態碼率調整為 " + std::to_string(bitrate / 1000) + "kbps");
}

std::optional<std::uint64_t> H264Encoder::callbackTimestampMicros() {
    return callbackTimestamp;
}

H264Encoder::FrameCounts H264Encoder::frameCounts() const {
    std::lock_guard lock(impl->stateMutex);
    return impl->counts;
}

int H264Encoder::currentBitrate() const {
    std::lock_guard lock(impl->stateMutex);
    return impl->currentBitrate;
}

int H264Encoder::encodedWidth() const {
    std::lock_guard lock(impl->stateMutex);
    return impl->encodedWidth;
}

int H264Encoder::encodedHeight() const {
    std::lock_guard lock(impl->stateMutex);
    return impl->encodedHeight;
}

double H264Encoder::keyframeInterval() const {
    std::lock_guard lock(impl->stateMutex);
    return impl->keyframeInterval;
}

void H264Encoder::setKeyframeInterval(double seconds) {
    std::lock_guard lock(impl->stateMutex);
    impl->keyframeInterval = seconds;
}

void H264Encoder::setPresetOverride(std::string preset) {
    std::lock_guard lifecycle(impl->lifecycleLock);
    impl->presetOverride = std::move(preset);
}

// Preset by pixel rate, measured on the project's 2-core machine with screen-like content
// (text, a scrolling window, a static period) through x264 with two sliced threads:
//   ffmpeg + libx264 flat out: 1080p veryfast ~120 fps, superfast ~140 fps; 1440p veryfast
//   45-74 fps, superfast 66-93 fps, faster cannot keep 30 fps.
//   This encoder, CPU per frame while scrolling (velmora-bench-h264, other builds running):
//   1080p veryfast 13-17 ms, superfast 11-12 ms; 1440p veryfast 21-27 ms, superfast 16-21 ms.
// Up to 1920 x 1280 at 30 fps (every 1080p/1200p/1246p capture at 24 or 30 fps, and all
// smaller ones) veryfast takes about 0.4-0.5 of a core, leaving the rest for capture and
// sending. Above that (1080p60, 2560-wide captures at 30 or 60 fps) veryfast would take
// 0.8-1.3 cores, so superfast is used: 0.6 of a core at 1080p60 and 1440p30, about one core
// at 1440p60, where frames beyond what the machine sustains are dropped at the in-flight
// bound. ultrafast is never used: it drops to Constrained Baseline without CABAC.
// The figures above predate the quantiser floor (applyRateControl), which lowered them: paced
// at the target rate, 1080p30 veryfast 0.3 of a core, 1080p60 and 1440p30 superfast 0.4-0.45,
// 1440p60 superfast 0.8. An IDR costs 45 ms of CPU at 1080p (veryfast) and 70-75 ms at 1440p
// (superfast), split between the two slice threads.
const char* H264Encoder::presetFor(int width, int height, int fps) {
    constexpr double veryfastLimit = 1920.0 * 1280.0 * 30.0;  // pixels per second
    const double pixelRate = static_cast<double>(width) * height * std::max(fps, 1);
    return pixelRate <= veryfastLimit ? "veryfast" : "superfast";
}

int H264Encoder::evenDimension(int value) {
    return value < 3 ? 2 : value & ~1;
}

int H264Encoder::maxKeyFrameInterval(int fps, double keyframeInterval) {
    // x264 treats 1 << 30 frames as "no periodic keyframes".
    constexpr double ceiling = 1 << 30;
    const double frames = std::floor(keyframeInterval * fps);
    if (!(frames > fps)) return fps;
    return static_cast<int>(std::min(frames, ceiling));
}

std::int64_t H264Encoder::dataRateLimitBytes(int bitrate) {
    constexpr std::int64_t floorBytes = 64'000;
    const auto bytes = static_cast<std::int64_t>(static_cast<double>(bitrate) * 0.125 * 1.6);
    return std::max(bytes, floorBytes);
}

Bytes H264Encoder::readAVCC(ByteSpan avcc) {
    Bytes out;
    out.reserve(avcc.size());
    std::size_t offset = 0;
    while (avcc.size() - offset >= lengthPrefixSize) {
        const std::uint32_t length = loadBE32(avcc.data() + offset);
        if (length == 0 || length > avcc.size() - offset - lengthPrefixSize) break;
        const std::uint8_t* unit = avcc.data() + offset + lengthPrefixSize;
        const int type = unit[0] & 0x1F;
        if (type != nalTypeSEI && type != nalTypeSPS && type != nalTypePPS) {
            out.insert(out.end(), avcc.data() + offset, unit + length);
        }
        offset += lengthPrefixSize + length;
    }
    return out;
}

}  // namespace velmora
