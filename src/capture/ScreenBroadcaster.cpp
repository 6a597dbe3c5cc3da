/*
 * Builds the broadcaster's standard parts and implements the lifecycle and public face of
 * ScreenBroadcaster, which forwards almost every call to a shared Core. Core::start and Core::stop
 * take the running stream and keepalive timer out under lifecycleLock and bump both generation
 * counters. They then shut those down outside the lock and hand later work to the control, capture
 * or main queue through weak pointers. Callback setters write under callbackLock, and the views
 * copy single fields under lifecycleLock. The file ends with the pure secondary pacing rule and
 * the permission message.
 */
#include "capture/ScreenBroadcaster.h"

#include <algorithm>
#include <chrono>

#include "capture/ScreenBroadcasterCore.h"
#include "platform/SerialQueue.h"
#include "sound/PulseSystemSoundSource.h"

namespace velmora {

// Each queue is its own SerialQueue with its label, so the control, capture, secondary and preview
// work run apart from one another and from the main loop.
ScreenBroadcaster::Environment ScreenBroadcaster::Environment::standard(
    std::shared_ptr<EventLoop> mainLoop) {
    Environment env;
    env.mainLoop = std::move(mainLoop);
    env.controlQueue = std::make_shared<SerialQueue>(controlQueueLabel);
    env.captureQueue = std::make_shared<SerialQueue>(captureQueueLabel);
    env.secondaryQueue = std::make_shared<SerialQueue>(secondaryQueueLabel);
    env.previewQueue = std::make_shared<SerialQueue>(previewQueueLabel);
    env.displaySource = DisplaySource::makeDefault();
    env.soundCast = std::make_unique<SoundCastCapturer>();
    env.probeSystemSound = []() -> CaptureStatus {
        // The probe returns an optional failure text. When one is present it becomes a grabFailed
        // error carrying that text; when none is present an empty status reports success.
        if (auto failure = PulseSystemSoundSource::probe({}))
            return CaptureError{CaptureError::Code::grabFailed, *failure};
        return {};
    };
    env.filterContext = FilterContext::current();
    return env;
}

// soundCast is a reference into the capturer that env owns, so it stays valid only while env holds
// that capturer. Both encoders are given the capture queue.
ScreenBroadcaster::Core::Core(Environment environment)
    : env(std::move(environment))
    , soundCast(*env.soundCast)
    , h264Encoder("velmora.h264", env.captureQueue)
    , secondaryEncoder("velmora.h264.2", env.captureQueue) {}

ScreenBroadcaster::Core::~Core() = default;

// Seconds since the capture queue clock's epoch, as a double, so pacing arithmetic such as
// SecondaryPacing::decide uses the same clock as the frame tasks.
double ScreenBroadcaster::Core::now() const {
    return std::chrono::duration<double>(env.captureQueue->now().time_since_epoch()).count();
}

// Queued work carries the generation it started under. A later start or stop raises
// sessionGeneration, so this check returns false and the older work can give up without anyone
// waiting on it.
bool ScreenBroadcaster::Core::isSession(std::uint64_t generation) const {
    std::lock_guard lock(lifecycleLock);
    return sessionGeneration == generation;
}

void ScreenBroadcaster::Core::start(int peerCount, bool isMulticast,
                                    std::function<void()> completion, MessageCallback onError) {
    // The locals take a snapshot under the lock so that the stopping and posting below run without
    // lifecycleLock held.
    std::uint64_t generation = 0;
    std::shared_ptr<DisplayStream> oldStream;
    std::optional<EventLoop::TimerId> oldTimer;
    bool audio = true;
    {
        std::lock_guard lock(lifecycleLock);
        generation = ++sessionGeneration;
        ++configGeneration;
        // Exchanging with null hands ownership of the old stream and timer to this call alone. A
        // concurrent start or stop then finds nothing and cannot stop them twice.
        oldStream = std::exchange(stream, nullptr);
        oldTimer = std::exchange(keepaliveTimer, std::nullopt);
        hasAudioOutput = false;
        // Clamped to at least one student: a peerCount of 0 or -3 is stored as 1.
        activePeerCount = std::max(peerCount, 1);
        activeIsMulticast = isMulticast;
        // withAudio is read once here. A mute that arrives after this point affects the next
        // start, and also the capturer directly through setAudioMuted.
        audio = withAudio;
    }
    // Teardown runs after the lock is released, so the views and isSession are not held up while
    // the old stream and encoder stop.
    if (oldTimer) env.captureQueue->cancel(*oldTimer);
    if (oldStream) oldStream->stop();
    h264Encoder.stop();
    // Passes true when audio was off at the snapshot.
    soundCast.startNewSession(!audio);
    std::weak_ptr<Core> weak = weak_from_this();
    // runStart runs on the control queue with this start's generation. If the Core is gone by
    // then, the weak pointer fails to lock and nothing happens.
    env.controlQueue->post(
        [weak, generation, completion = std::move(completion), onError = std::move(onError)] {
            if (auto self = weak.lock()) self->runStart(generation, completion, onError);
        });
}

void ScreenBroadcaster::Core::stop() {
    std::shared_ptr<DisplayStream> oldStream;
    std::optional<EventLoop::TimerId> oldTimer;
    {
        std::lock_guard lock(lifecycleLock);
        // Stop starts no new work; bumping the generations is what makes pending start, switch and
        // re-plan tasks see that they are stale.
        ++sessionGeneration;
        ++configGeneration;
        oldStream = std::exchange(stream, nullptr);
        oldTimer = std::exchange(keepaliveTimer, std::nullopt);
        hasAudioOutput = false;
    }
    {
        std::lock_guard lock(previewLock);
        previewInFlight = false;
    }
    if (oldTimer) env.captureQueue->cancel(*oldTimer);
    // The sound session ends before the old stream stops.
    soundCast.stopSession();
    if (oldStream) oldStream->stop();
    std::weak_ptr<Core> weak = weak_from_this();
    // These fields belong to capture-queue tasks, so they are reset on that queue, after any frame
    // tasks already queued there, rather than from the calling thread.
    env.captureQueue->post([weak] {
        if (auto self = weak.lock()) {
            self->latestPixelBuffer.reset();
            self->didSendStaticRefinement = false;
            self->pendingKeyframeOnIdle = false;
        }
    });
    // The null preview goes to the main loop. The callback is copied under callbackLock and
    // invoked after the lock is released, so user code never runs with the lock held.
    onMain([weak] {
        auto self = weak.lock();
        if (!self) return;
        PreviewCallback callback;
        {
            std::lock_guard lock(self->callbackLock);
            callback = self->onPreviewImage;
        }
        if (callback) callback(nullptr);
    });
    h264Encoder.stop();
    stopSecondaryStream();
}

// ---- Public face -----------------------------------------------------------------------

ScreenBroadcaster::ScreenBroadcaster(std::shared_ptr<EventLoop> mainLoop)
    : ScreenBroadcaster(Environment::standard(std::move(mainLoop))) {}

ScreenBroadcaster::ScreenBroadcaster(Environment environment)
    : core(std::make_shared<Core>(std::move(environment))) {}

// Ending the session with the object; queued tasks hold only weak pointers, so once the last
// shared owner drops Core they do nothing.
ScreenBroadcaster::~ScreenBroadcaster() {
    core->stop();
}

void ScreenBroadcaster::setOnFrame(FrameCallback callback) {
    std::lock_guard lock(core->callbackLock);
    core->onFrame = std::move(callback);
}

void ScreenBroadcaster::setOnSimulcastFrame(SimulcastFrameCallback callback) {
    std::lock_guard lock(core->callbackLock);
    core->onSimulcastFrame = std::move(callback);
}

void ScreenBroadcaster::setOnMultiDisplayFrame(MultiDisplayFrameCallback callback) {
    std::lock_guard lock(core->callbackLock);
    core->onMultiDisplayFrame = std::move(callback);
}

void ScreenBroadcaster::setOnStartError(MessageCallback callback) {
    std::lock_guard lock(core->callbackLock);
    core->onStartError = std::move(callback);
}

void ScreenBroadcaster::setOnPreviewImage(PreviewCallback callback) {
    std::lock_guard lock(core->callbackLock);
    core->onPreviewImage = std::move(callback);
}

void ScreenBroadcaster::setOnSoundCastPacket(SoundPacketCallback callback) {
    core->soundCast.setOnPacket(std::move(callback));
}

void ScreenBroadcaster::setOnAudioLevel(AudioLevelCallback callback) {
    core->soundCast.setOnLevelUpdate(std::move(callback));
}

// The lambdas each hold a copy of the shared sink, keeping it alive while they are installed. A
// null sink clears only these three callbacks and leaves the rest in place.
void ScreenBroadcaster::setSink(std::shared_ptr<BroadcastSink> sink) {
    if (!sink) {
        setOnFrame({});
        setOnSimulcastFrame({});
        setOnSoundCastPacket({});
        return;
    }
    setOnFrame([sink](const Bytes& frame) { sink->onFrame(frame); });
    setOnSimulcastFrame(
        [sink](StreamTier tier, const Bytes& frame) { sink->onSimulcastFrame(tier, frame); });
    setOnSoundCastPacket([sink](Bytes packet) { sink->onSoundCastPacket(packet); });
}

void ScreenBroadcaster::setOnFrameTiming(FrameTimingCallback callback) {
    std::lock_guard lock(core->callbackLock);
    core->onFrameTiming = std::move(callback);
}

void ScreenBroadcaster::start(int peerCount, bool isMulticast, std::function<void()> completion,
                              MessageCallback onError) {
    core->start(peerCount, isMulticast, std::move(completion), std::move(onError));
}

void ScreenBroadcaster::stop() {
    core->stop();
}

void ScreenBroadcaster::requestKeyframe() {
    core->requestKeyframe();
}

void ScreenBroadcaster::requestCongestionKeyframe() {
    core->requestCongestionKeyframe();
}

// The flag is written under lifecycleLock because start snapshots it there; the capturer is muted
// or unmuted at once as well.
void ScreenBroadcaster::setAudioMuted(bool muted) {
    {
        std::lock_guard lock(core->lifecycleLock);
        core->withAudio = !muted;
    }
    core->soundCast.setMuted(muted);
}

void ScreenBroadcaster::emitTestAudioChime() {
    core->soundCast.emitTestChime();
}

void ScreenBroadcaster::updatePeerLoad(int peerCount, bool isMulticast) {
    core->updatePeerLoad(peerCount, isMulticast);
}

void ScreenBroadcaster::setSimulcast(bool armed, bool secondaryActive) {
    core->setSimulcast(armed, secondaryActive);
}

void ScreenBroadcaster::requestSecondaryKeyframe() {
    core->requestSecondaryKeyframe();
}

void ScreenBroadcaster::stopSecondaryStream() {
    core->stopSecondaryStream();
}

void ScreenBroadcaster::refreshDisplays(std::function<void(std::vector<DisplayDescriptor>)> done) {
    core->refreshDisplays(std::move(done));
}

void ScreenBroadcaster::switchDisplay(std::uint32_t displayID,
                                      std::function<void(CaptureStatus)> done) {
    core->switchDisplay(displayID, std::move(done));
}

// ---- Views -------------------------------------------------------------------------------

namespace {

// Every view copies one field out under lifecycleLock and returns it by value, so
// availableDisplays hands back a copy of the list, not a reference into Core.
template <typename F>
auto readLocked(const ScreenBroadcaster::Core& core, F read) {
    std::lock_guard lock(core.lifecycleLock);
    return read(core);
}

}  // namespace

BroadcastQuality ScreenBroadcaster::quality() const {
    return readLocked(*core, [](const Core& c) { return c.quality; });
}

bool ScreenBroadcaster::withAudio() const {
    return readLocked(*core, [](const Core& c) { return c.withAudio; });
}

int ScreenBroadcaster::activeWidth() const {
    return readLocked(*core, [](const Core& c) { return c.activeWidth; });
}

int ScreenBroadcaster::activeHeight() const {
    return readLocked(*core, [](const Core& c) { return c.activeHeight; });
}

int ScreenBroadcaster::activeFPS() const {
    return readLocked(*core, [](const Core& c) { return c.activeFPS; });
}

int ScreenBroadcaster::activeSecondaryWidth() const {
    return readLocked(*core, [](const Core& c) { return c.activeSecondaryWidth; });
}

int ScreenBroadcaster::activeSecondaryHeight() const {
    return readLocked(*core, [](const Core& c) { return c.activeSecondaryHeight; });
}

int ScreenBroadcaster::activeSecondaryFPS() const {
    return readLocked(*core, [](const Core& c) { return c.activeSecondaryFPS; });
}

std::optional<std::uint32_t> ScreenBroadcaster::selectedDisplayID() const {
    return readLocked(*core, [](const Core& c) { return c.selectedDisplayID; });
}

std::vector<CaptureDisplay> ScreenBroadcaster::availableDisplays() const {
    return readLocked(*core, [](const Core& c) { return c.availableDisplays; });
}

bool ScreenBroadcaster::hasAudioOutput() const {
    return readLocked(*core, [](const Core& c) { return c.hasAudioOutput; });
}

bool ScreenBroadcaster::isBroadcasting() const {
    return readLocked(*core, [](const Core& c) { return c.stream != nullptr; });
}

std::uint64_t ScreenBroadcaster::sessionGeneration() const {
    return readLocked(*core, [](const Core& c) { return c.sessionGeneration; });
}

std::uint64_t ScreenBroadcaster::configGeneration() const {
    return readLocked(*core, [](const Core& c) { return c.configGeneration; });
}

void ScreenBroadcaster::setQuality(BroadcastQuality quality) {
    std::lock_guard lock(core->lifecycleLock);
    core->quality = quality;
}

// Read from the encoder directly, without lifecycleLock: bits per second to Mbit/s, e.g. 1,500,000
// gives 1.5.
double ScreenBroadcaster::activeBitrateMbps() const {
    return core->h264Encoder.currentBitrate() / 1'000'000.0;
}

double ScreenBroadcaster::activeSecondaryBitrateMbps() const {
    return core->secondaryEncoder.currentBitrate() / 1'000'000.0;
}

// Any tier other than primary reads the secondary encoder.
ScreenBroadcaster::EncoderCounts ScreenBroadcaster::encoderCounts(StreamTier tier) const {
    const H264Encoder& encoder =
        tier == StreamTier::primary ? core->h264Encoder : core->secondaryEncoder;
    const H264Encoder::FrameCounts counts = encoder.frameCounts();
    return {counts.submitted, counts.dropped};
}

// An atomic load, so this view takes no lock.
bool ScreenBroadcaster::secondaryEncoderRunning() const {
    return core->secondaryRunningView.load();
}

// ---- Rules ---------------------------------------------------------------------------------

CaptureFilter ScreenBroadcaster::makeCaptureFilter(const CaptureDisplay& display,
                                                   const ShareableContent* content) {
    return ContentFilter::makeCaptureFilter(display, content, FilterContext::current());
}

// Example with a spacing of about 0.0617 s and the last dispatch at 1.000. A frame at 1.050 is
// skipped because 0.050 is below the spacing. A frame at 1.070 is sent, and 1.070 becomes the new
// last dispatch time.
ScreenBroadcaster::SecondaryPacing::Decision ScreenBroadcaster::SecondaryPacing::decide(
    double now, bool forced) {
    // needsKeyframe is left set here, so a keyframe requested while the stream is inactive goes
    // out with the first frame after it becomes active.
    if (!streamActive || !hasStream) return {};
    // Forced or pending keyframes ignore the spacing, but they still reset lastDispatchTime, so
    // the next ordinary frame is spaced from them.
    if (forced || needsKeyframe) {
        lastDispatchTime = now;
        needsKeyframe = false;
        return {true, true};
    }
    if (now - lastDispatchTime < secondaryMinimumSpacing) return {};
    lastDispatchTime = now;
    return {true, false};
}

std::string ScreenBroadcaster::permissionMessage(const std::string& guidance,
                                                 const std::string& waylandDisplay,
                                                 bool xReachable) {
    // The guidance is returned unless a Wayland display is named and X cannot be reached. In that
    // case the returned text names waylandDisplay instead.
    if (waylandDisplay.empty() || xReachable) return guidance;
    return "廣播需要讀取桌面畫面，但目前是 Wayland 工作階段（" + waylandDisplay +
           "），本 App 無法存取 X11 顯示伺服器。\n"
           "請在登入畫面改選 X11（Xorg）工作階段，或啟用 XWayland 並讓 DISPLAY 指向它，"
           "然後重新點擊「廣播教師屏幕」。";
}

}  // namespace velmora
