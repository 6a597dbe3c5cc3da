#include "sound/PulseSystemSoundSource.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sound/PulseHandles.h"
#include "sound/PulseLoopImpl.h"
#include "sound/SoundCastLog.h"

namespace velmora {
namespace {

// The record format: the sink's own wherever the capturer reads it as it is. 8-bit and
// companded sinks are recorded as 16-bit, 24-in-32 as 32-bit (the server converts), because
// the capturer takes 16 bits or more at full scale.
pa_sample_spec recordSpecFor(const pa_sample_spec& sink) {
    pa_sample_spec spec = sink;
    switch (sink.format) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S16BE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S24BE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_S32BE:
        case PA_SAMPLE_FLOAT32LE:
        case PA_SAMPLE_FLOAT32BE:
            break;
        case PA_SAMPLE_S24_32LE:
        case PA_SAMPLE_S24_32BE:
            spec.format = PA_SAMPLE_S32NE;
            break;
        default:
            spec.format = PA_SAMPLE_S16NE;
            break;
    }
    return spec;
}

struct FormatFacts {
    std::uint32_t bits;
    bool isFloat;
    bool isBigEndian;
};

FormatFacts factsOf(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16LE:
            return {16, false, false};
        case PA_SAMPLE_S16BE:
            return {16, false, true};
        case PA_SAMPLE_S24LE:
            return {24, false, false};
        case PA_SAMPLE_S24BE:
            return {24, false, true};
        case PA_SAMPLE_S32LE:
            return {32, false, false};
        case PA_SAMPLE_S32BE:
            return {32, false, true};
        case PA_SAMPLE_FLOAT32LE:
            return {32, true, false};
        case PA_SAMPLE_FLOAT32BE:
            return {32, true, true};
        default:
            return {0, false, false};  // never recorded, see recordSpecFor
    }
}

bool isDigitalSilence(const std::uint8_t* bytes, std::size_t size) {
    return std::all_of(bytes, bytes + size, [](std::uint8_t b) { return b == 0; });
}

std::string specText(const pa_sample_spec& spec) {
    char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
    pa_sample_spec_snprint(text, sizeof text, &spec);
    return text;
}

}  // namespace

class PulseSystemSoundSource::Impl : public std::enable_shared_from_this<Impl> {
  public:
    Impl(EventLoop& queue, Options opts) : retryQueue(queue), options(std::move(opts)) {}
    Impl(PulseLoop& shared, Options opts)
        : retryQueue(shared), options(std::move(opts)), loop(shared.impl()) {}
    ~Impl() { stop(); }

    void start(Deliver deliver);
    void stop();
    void retry(std::uint64_t generation);
    void setFramesWanted(std::size_t frames);
    void dropSilenceAfter(std::uint64_t blocksSeen) { silenceDropAfter.store(blocksSeen); }
    std::string recordedSourceName() const;

  private:
    using SteadyClock = std::chrono::steady_clock;
    using LoopLock = std::lock_guard<std::recursive_mutex>;

    // All below run on the loop's thread, or elsewhere with the loop's lock held.
    void connectContext();
    void disposeContext();
    void closeStream();
    void handleOutage(const std::string& reason);
    void resolveDefaultSink();
    void openStream(const std::string& sourceName, const pa_sample_spec& sinkSpec,
                    const pa_channel_map& sinkMap);
    void readAvailable(pa_stream* s);
    void handOnHeld();
    bool dropsSilence() const;
    void planHold(std::size_t packet, std::size_t handedOn, std::size_t wantedOfHandedOn);

    static void onContextState(pa_context* c, void* self);
    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, std::uint32_t,
                               void* self);
    static void onServerInfo(pa_context* c, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self);
    static void onStreamState(pa_stream* s, void* self);
    static void onStreamRead(pa_stream* s, std::size_t, void* self);
    static void deferredResolve(pa_mainloop_api*, void* self);

    EventLoop& retryQueue;
    const Options options;

    // start, stop and retry, and which loop is in use. On a loop of its own (the source made
    // alone), it is taken before the loop's lock; on a shared loop those calls come from the
    // loop's own tasks, which hold that lock already.
    mutable std::mutex controlLock;
    // Guarded by controlLock; shared, or ownLoop's. Set before the loop runs anything of this
    // source's, so its callbacks read it freely.
    std::shared_ptr<PulseLoop::Impl> loop;
    std::unique_ptr<PulseLoop> ownLoop;  // guarded by controlLock; made by start()
    std::atomic<std::shared_ptr<PulseLoop::Impl>> wakeTarget;  // the loop, for setFramesWanted

    // Guarded by the loop's lock.
    pulse::ContextHandle context;
    pulse::StreamHandle stream;
    pa_sample_spec streamSpec{};
    Deliver deliver;
    bool running = false;
    std::uint64_t generation = 0;  // raised by every start and stop; stale retries do nothing
    std::optional<EventLoop::TimerId> retryTimer;
    bool wasReady = false;      // the current context reached the ready state
    bool outageLogged = false;  // one line per outage, not one per retry
    bool noSinkLogged = false;
    std::string sinkName;              // the default sink whose monitor is recorded
    std::string recordedSource;        // that monitor
    SampleBuffer held;                 // pieces not handed on yet (fewer frames than wanted)
    double pieceFrames = 0;            // running mean of the frames per piece the server pushes
    double burstFrames = 0;            // recent most frames found at one wake-up not after a hold
    bool heldLastWait = false;         // planHold planned a hold for the wait before this read
    std::uint64_t blocksHandedOn = 0;  // since start() set `deliver`

    std::atomic<std::size_t> framesWanted{0};        // set from the consumer's thread
    std::atomic<std::uint64_t> silenceDropAfter{0};  // see dropSilenceAfter; set from there too
    std::atomic<std::size_t> packetFrames{0};        // the most it ever asked for: its packet size
    std::atomic<std::size_t> plannedNeed{0};         // 48 kHz frames the planned hold expects
};

void PulseSystemSoundSource::Impl::start(Deliver newDeliver) {
    std::lock_guard control(controlLock);
    if (!loop) {
        ownLoop = std::make_unique<PulseLoop>("velmora.pulse");
        loop = ownLoop->impl();
    }
    if (!loop->mainloop) {
        soundCastLog("系統聲音: 無法建立 PulseAudio 執行緒");
        return;
    }
    wakeTarget.store(loop);
    LoopLock locked(loop->lock);
    deliver = std::move(newDeliver);
    blocksHandedOn = 0;
    silenceDropAfter.store(0);
    if (running) return;
    running = true;
    ++generation;
    outageLogged = false;
    connectContext();
    loop->wake();  // the loop may be waiting without the new context's descriptors
}

void PulseSystemSoundSource::Impl::stop() {
    std::lock_guard control(controlLock);
    if (!loop) return;
    {
        LoopLock locked(loop->lock);
        if (running) {
            running = false;
            ++generation;
            if (retryTimer) retryQueue.cancel(*retryTimer);
            retryTimer.reset();
            deliver = nullptr;
            closeStream();
            disposeContext();
            loop->wake();
        }
    }
    if (ownLoop) {
        wakeTarget.store(nullptr);
        ownLoop.reset();  // joins its thread
        loop.reset();
    }
}

void PulseSystemSoundSource::Impl::retry(std::uint64_t expected) {
    std::lock_guard control(controlLock);
    if (!loop) return;
    LoopLock locked(loop->lock);
    if (running && generation == expected) {
        retryTimer.reset();
        closeStream();
        disposeContext();
        connectContext();
        loop->wake();
    }
}

// A smaller count (muted, suppressed silence, the chime) must reach the consumer at once: a
// hold planned for the larger one ends now. A larger one only lets the next hold be longer.
void PulseSystemSoundSource::Impl::setFramesWanted(std::size_t frames) {
    const std::size_t before = framesWanted.exchange(frames);
    std::size_t most = packetFrames.load();
    while (frames > most && !packetFrames.compare_exchange_weak(most, frames)) {
    }
    if (frames < before && frames < plannedNeed.load()) {
        if (auto target = wakeTarget.load()) target->wake();
    }
}

std::string PulseSystemSoundSource::Impl::recordedSourceName() const {
    std::shared_ptr<PulseLoop::Impl> current;
    {
        std::lock_guard control(controlLock);
        current = loop;
    }
    if (!current) return {};
    LoopLock locked(current->lock);
    return stream ? recordedSource : std::string();
}

void PulseSystemSoundSource::Impl::connectContext() {
    wasReady = false;
    context.reset(pa_context_new(pa_mainloop_get_api(loop->mainloop.get()), "Velmora"));
    if (!context) {
        handleOutage("pa_context_new");
        return;
    }
    pa_context_set_state_callback(context.get(), &Impl::onContextState, this);
    pa_context_set_subscribe_callback(context.get(), &Impl::onSubscription, this);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    // Never spawn a server of our own: the sound to record is the user's server's.
    if (pa_context_connect(context.get(), server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        handleOutage(pa_strerror(pa_context_errno(context.get())));
    }
}

void PulseSystemSoundSource::Impl::disposeContext() {
    context.reset();
}

void PulseSystemSoundSource::Impl::closeStream() {
    held = SampleBuffer{};  // sound of a stream that is gone (another format, maybe)
    if (!stream) return;
    stream.reset();
    recordedSource.clear();
}

// The server is missing or went away: say so once, then try again every retryInterval. The
// failed context is replaced by the retry, not here, since this may run inside its callback.
void PulseSystemSoundSource::Impl::handleOutage(const std::string& reason) {
    if (!running || retryTimer) return;
    if (!outageLogged) {
        outageLogged = true;
        const std::string retryText = std::to_string(options.retryInterval.count()) + " ms";
        soundCastLog(wasReady ? "系統聲音: 與 PulseAudio 伺服器的連線中斷 (" + reason + ")，每 " +
                                    retryText + " 重試"
                              : "系統聲音: 沒有可用的 PulseAudio 伺服器 (" + reason +
                                    ")，無法錄製系統聲音，每 " + retryText + " 重試");
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    const std::uint64_t expected = generation;
    retryTimer = retryQueue.postAfter(options.retryInterval, [weak, expected] {
        if (auto self = weak.lock()) self->retry(expected);
    });
}

void PulseSystemSoundSource::Impl::onContextState(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (c != self->context.get()) return;
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            self->wasReady = true;
            if (self->outageLogged) {
                soundCastLog(std::string("系統聲音: 已重新連接 PulseAudio 伺服器 ") +
                             pa_context_get_server(c));
            }
            self->outageLogged = false;
            pa_operation* op =
                pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
            if (op) pa_operation_unref(op);
            self->resolveDefaultSink();
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            self->handleOutage(pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
    }
}

// A change of the server's defaults may be a new default sink: look again.
void PulseSystemSoundSource::Impl::onSubscription(pa_context* c, pa_subscription_event_type_t type,
                                                  std::uint32_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (c != self->context.get()) return;
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
        self->resolveDefaultSink();
    }
}

void PulseSystemSoundSource::Impl::resolveDefaultSink() {
    if (!context || pa_context_get_state(context.get()) != PA_CONTEXT_READY) return;
    pa_operation* op = pa_context_get_server_info(context.get(), &Impl::onServerInfo, this);
    if (op) pa_operation_unref(op);
}

void PulseSystemSoundSource::Impl::onServerInfo(pa_context* c, const pa_server_info* info,
                                                void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (c != self->context.get() || !self->running) return;
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
        self->closeStream();
        self->sinkName.clear();
        if (!self->noSinkLogged) {
            self->noSinkLogged = true;
            soundCastLog("系統聲音: PulseAudio 沒有預設輸出裝置，等待裝置出現");
        }
        return;
    }
    self->noSinkLogged = false;
    if (self->stream && self->sinkName == info->default_sink_name) return;
    self->sinkName = info->default_sink_name;
    pa_operation* op =
        pa_context_get_sink_info_by_name(c, info->default_sink_name, &Impl::onSinkInfo, self);
    if (op) pa_operation_unref(op);
}

void PulseSystemSoundSource::Impl::onSinkInfo(pa_context* c, const pa_sink_info* info, int eol,
                                              void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (c != self->context.get() || !self->running || eol != 0 || !info) return;
    // Only the answer for the newest default sink counts; an older lookup may still arrive.
    if (self->sinkName != info->name || !info->monitor_source_name) return;
    self->openStream(info->monitor_source_name, info->sample_spec, info->channel_map);
}

void PulseSystemSoundSource::Impl::openStream(const std::string& sourceName,
                                              const pa_sample_spec& sinkSpec,
                                              const pa_channel_map& sinkMap) {
    closeStream();
    streamSpec = recordSpecFor(sinkSpec);
    stream.reset(pa_stream_new(context.get(), "Velmora system sound", &streamSpec, &sinkMap));
    if (!stream) {
        soundCastLog("系統聲音: 無法建立錄音串流 (" +
                     std::string(pa_strerror(pa_context_errno(context.get()))) + ")");
        return;
    }
    pa_stream_set_state_callback(stream.get(), &Impl::onStreamState, this);
    pa_stream_set_read_callback(stream.get(), &Impl::onStreamRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(options.fragment.count()) * 1000, &streamSpec));
    // Stay on this monitor: if the sink goes away the stream ends and the new default sink is
    // looked up, rather than the server moving the stream to some other source (a microphone).
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream.get(), sourceName.c_str(), &attr, flags) < 0) {
        soundCastLog("系統聲音: 無法錄製 " + sourceName + " (" +
                     std::string(pa_strerror(pa_context_errno(context.get()))) + ")");
        closeStream();
        return;
    }
    recordedSource = sourceName;
    soundCastLog("系統聲音: 錄製 " + sourceName + " (" + specText(streamSpec) + ")");
}

void PulseSystemSoundSource::Impl::onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (s != self->stream.get()) return;
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    // The recorded sink went away while the server stays: find the default sink again once
    // this callback has returned. A lost server is handled by the context instead.
    if (self->context && pa_context_get_state(self->context.get()) == PA_CONTEXT_READY) {
        pa_mainloop_api_once(pa_mainloop_get_api(self->loop->mainloop.get()),
                             &Impl::deferredResolve, self);
    }
}

void PulseSystemSoundSource::Impl::deferredResolve(pa_mainloop_api*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->running) return;
    if (self->stream) {
        const pa_stream_state_t state = pa_stream_get_state(self->stream.get());
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        self->closeStream();
    }
    self->resolveDefaultSink();
}

void PulseSystemSoundSource::Impl::onStreamRead(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (s != self->stream.get()) return;
    self->readAvailable(s);
}

// The server pushes a monitor's sound in pieces as small as the playback client with the
// lowest latency writes (a 20 ms client makes about 400 pieces a second, a 5 ms one over
// 1,000), and each piece handed on costs the capture queue a wake-up. Pieces are held here
// until the consumer can use them (framesWanted: the rest of its next packet), so nothing
// goes out later than the consumer would have sent it. A hole (lost sound) is never joined
// over: what was held goes on before it.
void PulseSystemSoundSource::Impl::readAvailable(pa_stream* s) {
    const std::size_t frameSize = pa_frame_size(&streamSpec);
    const FormatFacts facts = factsOf(streamSpec.format);
    // The wanted count is in 48 kHz frames; rounded up to this stream's rate. Never more than
    // 100 ms is held, whatever is asked.
    const auto rate = static_cast<std::uint64_t>(streamSpec.rate);
    auto toStreamFrames = [rate](std::uint64_t frames48k) {
        return static_cast<std::size_t>(
            std::min<std::uint64_t>((frames48k * rate + 47'999) / 48'000, rate / 10));
    };
    const std::size_t wanted = toStreamFrames(framesWanted.load());
    std::size_t handedOn = 0;
    std::size_t wantedOfHandedOn = 0;
    std::size_t framesRead = 0;
    // Every libpulse call checks for a fork with a getpid() system call: peek until there is
    // nothing left rather than asking for the readable size around each piece.
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
        if (!data) {
            handOnHeld();
        } else if (deliver && frameSize > 0) {
            const std::size_t frames = bytes / frameSize;
            const auto* first = static_cast<const std::uint8_t*>(data);
            framesRead += frames;
            if (held.frameCount == 0 && dropsSilence() &&
                isDigitalSilence(first, frames * frameSize)) {
                pa_stream_drop(s);
                continue;
            }
            if (held.planes.empty()) {
                held.sampleRate = streamSpec.rate;
                held.channels = streamSpec.channels;
                held.bitsPerChannel = facts.bits;
                held.isFloat = facts.isFloat;
                held.isBigEndian = facts.isBigEndian;
                held.isNonInterleaved = false;
                held.planes.emplace_back();
                // Room for what the consumer waits for, so the pieces do not regrow the plane.
                held.planes[0].reserve(std::max(wanted, bytes / frameSize) * frameSize);
            }
            held.planes[0].insert(held.planes[0].end(), first, first + frames * frameSize);
            held.frameCount += frames;
            pieceFrames = pieceFrames == 0 ? static_cast<double>(frames)
                                           : pieceFrames * 0.9 + static_cast<double>(frames) * 0.1;
        }
        pa_stream_drop(s);
    }
    if (held.frameCount > 0 && held.frameCount >= wanted) {
        handedOn = held.frameCount;
        wantedOfHandedOn = wanted;
        handOnHeld();
    }
    if (!heldLastWait) {
        burstFrames = std::max(static_cast<double>(framesRead), burstFrames * 0.99);
    }
    // More than a piece at a wake-up that was not a hold's: this read came late (the loop was
    // busy or not scheduled), so the time now says too little about when the next pieces come.
    if (!heldLastWait && static_cast<double>(framesRead) > 1.5 * pieceFrames) {
        loop->holdUntil.reset();
        plannedNeed.store(0);
        heldLastWait = false;
        return;
    }
    planHold(toStreamFrames(packetFrames.load()), handedOn, wantedOfHandedOn);
}

// The loop need not wake for pieces that cannot complete the consumer's packet: it sleeps
// past them and reads them together with the next, so it wakes about twice per packet (once
// for the pieces that came meanwhile, once for the piece that completes the packet) instead of
// once per piece. The sound arrives as the sink renders it, in real time, so the frames still
// missing cannot all be there before their duration has passed (less what a sink rendering
// ahead hands over early, see burstFrames); the wait ends half a piece before the piece that
// should complete them and never later than 1 ms before that time, so no packet goes out
// later for it. Just after a hand-on the consumer has not yet
// said what it needs next: a packet less what it keeps over from this block, which is never
// more than it will ask for.
void PulseSystemSoundSource::Impl::planHold(std::size_t packet, std::size_t handedOn,
                                            std::size_t wantedOfHandedOn) {
    loop->holdUntil.reset();
    plannedNeed.store(0);
    heldLastWait = false;
    const std::size_t rate = streamSpec.rate;
    if (rate == 0 || pieceFrames < 1 || !deliver) return;
    std::size_t missing = 0;
    if (handedOn > 0) {
        const std::size_t keptOver = handedOn - wantedOfHandedOn;
        if (wantedOfHandedOn <= 1 || packet <= keptOver) return;
        missing = packet - keptOver;
    } else {
        const std::size_t wanted =
            std::min<std::size_t>((framesWanted.load() * rate + 47'999) / 48'000, rate / 10);
        if (wanted <= 1 || held.frameCount >= wanted) return;
        missing = wanted - held.frameCount;
    }
    const double pieces = std::ceil(static_cast<double>(missing) / pieceFrames);
    // With two pieces to come a hold saves nothing (it wakes for the first instead); with
    // three or more it saves a wake-up per piece beyond the second.
    if (pieces < 3) return;
    // A sink that renders ahead hands several pieces over at once, so sound can come up to
    // such a burst (less the piece it would bring anyway) before its real-time pace.
    const double guard = static_cast<double>(rate) / 1000;  // 1 ms
    const double early = std::max(0.0, burstFrames - pieceFrames);
    const double holdFrames =
        std::min((pieces - 0.5) * pieceFrames, static_cast<double>(missing) - guard - early);
    if (holdFrames < 2 * guard) return;  // not worth a timed wait
    heldLastWait = true;
    plannedNeed.store(missing * 48'000 / rate);
    loop->holdUntil = SteadyClock::now() + std::chrono::microseconds(static_cast<std::int64_t>(
                                               holdFrames * 1e6 / static_cast<double>(rate)));
}

void PulseSystemSoundSource::Impl::handOnHeld() {
    if (held.frameCount > 0 && deliver) {
        ++blocksHandedOn;
        deliver(std::move(held));
    }
    held = SampleBuffer{};
}

// The consumer has judged everything handed on so far and drops silence: pure digital silence
// would only wake it to be dropped.
bool PulseSystemSoundSource::Impl::dropsSilence() const {
    const std::uint64_t after = silenceDropAfter.load();
    return after != 0 && after == blocksHandedOn;
}

// -------------------------------------------------------------------------------------------

PulseSystemSoundSource::PulseSystemSoundSource(EventLoop& retryQueue, Options options)
    : impl(std::make_shared<Impl>(retryQueue, std::move(options))) {}

PulseSystemSoundSource::PulseSystemSoundSource(PulseLoop& loop, Options options)
    : impl(std::make_shared<Impl>(loop, std::move(options))) {}

PulseSystemSoundSource::~PulseSystemSoundSource() {
    impl->stop();
}

void PulseSystemSoundSource::start(Deliver deliver) {
    impl->start(std::move(deliver));
}

void PulseSystemSoundSource::stop() {
    impl->stop();
}

void PulseSystemSoundSource::setFramesWanted(std::size_t frames) {
    impl->setFramesWanted(frames);
}

void PulseSystemSoundSource::dropSilenceAfter(std::uint64_t blocksSeen) {
    impl->dropSilenceAfter(blocksSeen);
}

std::string PulseSystemSoundSource::recordedSourceName() const {
    return impl->recordedSourceName();
}

}  // namespace velmora
