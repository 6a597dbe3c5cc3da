/*
 * Receives the multicast broadcast and runs the student side of the throughput probe.
 * ProbePlan::parse turns the console's four comma-separated numbers into a clamped plan.
 * startProbe opens the probe receiver and a repeating main-queue timer. Each tick sends one stage
 * report, and one tick past the plan the run ends with a final report. joinStream and leaveStream
 * start and stop the video and sound receivers, which are created once and reused across joins.
 * One mutex guards every flag, receiver pointer and report field; each method copies what it needs
 * under it, then starts, stops or calls out with the lock released.
 */
#include "StudentMulticast.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// Trims only spaces, then requires from_chars to consume the whole remainder: " 2.5 " gives 2.5,
// while "2.5x", "" or "2" followed by a tab give none. The accepted spellings include inf and nan,
// which clampedOr later replaces.
std::optional<double> parseReal(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// NaN and infinities take the fallback unclamped, while finite values are pinned to [low, high],
// so 2000 with a high of 1000 becomes 1000.
double clampedOr(double value, double fallback, double low, double high) {
    return std::isfinite(value) ? std::clamp(value, low, high) : fallback;
}

// duration_cast truncates any part of the seconds below the loop's resolution.
EventLoop::Duration durationOf(double seconds) {
    return std::chrono::duration_cast<EventLoop::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- ProbePlan -------------------------------------------------------------------------------

std::optional<ProbePlan> ProbePlan::parse(std::string_view payload) {
    // Splits on every comma, so an empty field, as in "2,,4,8", or a trailing comma fails the
    // whole payload rather than being skipped.
    std::vector<double> values;
    for (;;) {
        const auto comma = payload.find(',');
        const auto value = parseReal(payload.substr(0, comma));
        if (!value) return std::nullopt;
        values.push_back(*value);
        if (comma == std::string_view::npos) break;
        payload.remove_prefix(comma + 1);
    }
    // The count is checked only after every field parsed, so "1,2,3" and "1,2,3,4,5" both return
    // none.
    if (values.size() != 4) return std::nullopt;
    ProbePlan plan;
    plan.rate = clampedOr(values[0], 2, 0.5, 1000);
    // maxRate is clamped below by the already clamped rate, so it never drops under it.
    // "3,1,0.1,500" gives rate 3, maxRate 3, step 0.5 and stageSeconds 300, and a NaN maxRate with
    // rate 20 falls back to 20.
    plan.maxRate = clampedOr(values[1], std::max(plan.rate, 16.0), plan.rate, 1000);
    plan.step = clampedOr(values[2], 2, 0.5, 500);
    plan.stageSeconds = clampedOr(values[3], 8, 1, 300);
    return plan;
}

// With rate 2, maxRate 16 and step 2 this is floor(7) + 1 = 8 stages; with rate equal to maxRate
// it is 1.
int ProbePlan::stageCount() const {
    // The console raises the rate by `step` while it stays at or below the maximum; the small
    // allowance absorbs the rounding of its running sum.
    return static_cast<int>(std::floor((maxRate - rate) / step + 1e-9)) + 1;
}

// ---- StudentMulticast ------------------------------------------------------------------------

StudentMulticast::StudentMulticast(std::optional<std::string> interfaceAddress,
                                   MulticastPorts ports, EventLoop& mainQueue, MediaSink onPayload)
    : interfaceAddress(std::move(interfaceAddress))
    , ports(ports)
    , mainQueue(mainQueue)
    , onPayload(std::move(onPayload)) {}

// Stops both streams and the probe so no receive loop outlives the object; weak_from_this has
// already expired here, so handlers still running find no owner.
StudentMulticast::~StudentMulticast() {
    shutdown();
}

bool StudentMulticast::joinStream() {
    std::shared_ptr<MulticastTransport> video;
    std::shared_ptr<MulticastTransport> sound;
    std::function<bool(ByteSpan)> filter;
    {
        std::lock_guard lock(mutex);
        // A second join while joined changes nothing and returns false, which callers use to
        // record the join only once.
        if (joined) return false;
        // Receivers made on the first join are kept after a leave and restarted on the next join.
        if (!videoReceiver) videoReceiver = std::make_shared<MulticastTransport>();
        if (!soundReceiver) soundReceiver = std::make_shared<MulticastTransport>();
        video = videoReceiver;
        sound = soundReceiver;
        // The filter is copied under the lock and reapplied on every join, so one set before the
        // first join still reaches the receivers made here.
        filter = dropFilter;
    }
    std::weak_ptr<StudentMulticast> weak = weak_from_this();
    // Both receivers share one handler that only forwards to onPayload; if this object is not
    // owned by a shared_ptr the weak pointer is empty and every payload is dropped.
    const auto handler = [weak](ByteSpan payload) {
        if (auto self = weak.lock()) self->onPayload(payload);
    };
    video->setReceiveDropFilterForTesting(filter);
    sound->setReceiveDropFilterForTesting(filter);
    // Each receiver starts from an empty reassembler: frames half received before a leave are
    // never completed by chunks that arrive after the next join.
    video->startReceiver(ports.video, interfaceAddress, handler);
    sound->startReceiver(ports.sound, interfaceAddress, handler);
    std::lock_guard lock(mutex);
    joined = true;  // only now: the sockets are in the group once a reader sees this
    return true;
}

bool StudentMulticast::leaveStream() {
    std::shared_ptr<MulticastTransport> video;
    std::shared_ptr<MulticastTransport> sound;
    {
        std::lock_guard lock(mutex);
        if (!joined) return false;
        // Cleared before the receivers stop, so isJoined already reports false while the receive
        // loops are being waited for.
        joined = false;
        video = videoReceiver;
        sound = soundReceiver;
    }
    // Outside the lock: stop waits for the receive loops, whose handlers may read our state.
    if (video) video->stop();
    if (sound) sound->stop();
    return true;
}

bool StudentMulticast::isJoined() const {
    std::lock_guard lock(mutex);
    return joined;
}

bool StudentMulticast::startProbe(std::string_view payload, ReportSink sink) {
    const auto parsed = ProbePlan::parse(payload);
    // A malformed payload returns before any state is touched, so a running probe keeps its plan,
    // counts and sink.
    if (!parsed) return false;
    bool wasRunning = false;
    std::shared_ptr<MulticastTransport> receiver;
    {
        std::lock_guard lock(mutex);
        wasRunning = probeRunning;
        if (!probeReceiver) probeReceiver = std::make_shared<MulticastTransport>();
        receiver = probeReceiver;
    }
    // A second start keeps the receiver and counts from zero again.
    probeStats.resetForProbe();
    std::weak_ptr<StudentMulticast> weak = weak_from_this();
    // The receiver is started only when no run was active; a restart reuses the socket already in
    // the group and only replaces the timer, plan and sink.
    if (!wasRunning) {
        receiver->startReceiver(ports.probe, interfaceAddress, [weak](ByteSpan datagram) {
            if (auto self = weak.lock()) self->recordProbe(datagram);
        });
    }
    // A new timer is made on every start with the new plan's stage length; its ticks reach
    // probeTick through a weak pointer.
    const auto timer = mainQueue.repeatEvery(durationOf(parsed->stageSeconds), [weak] {
        if (auto self = weak.lock()) self->probeTick();
    });
    std::optional<EventLoop::TimerId> oldTimer;
    {
        // Published only now: whoever sees the run sees its socket in the group.
        std::lock_guard lock(mutex);
        probeRunning = true;
        ++probeRuns;
        plan = *parsed;
        // Tick count, stage, report count and last report restart from zero, matching the
        // statistics reset above.
        probeTicks = 0;
        onReport = std::move(sink);
        lastStage.reset();
        reportsSent = 0;
        lastReport.reset();
        oldTimer = std::exchange(probeTimer, timer);
    }
    // The old timer is cancelled only after the new one is stored, and outside the lock; a first
    // start has none.
    if (oldTimer) mainQueue.cancel(*oldTimer);
    return true;
}

void StudentMulticast::recordProbe(ByteSpan datagram) {
    // Every datagram reaches the statistics, but only those that parse as probe packets update the
    // stage shown in reports.
    probeStats.record(datagram);
    if (const auto packet = MulticastProbeStats::parseProbePacket(datagram)) {
        std::lock_guard lock(mutex);
        lastStage = packet->stage;
    }
}

void StudentMulticast::probeTick() {
    bool over = false;
    {
        std::lock_guard lock(mutex);
        // A tick already queued when stopProbe cancelled the timer finds the run over and does
        // nothing.
        if (!probeRunning) return;
        // The console sends nothing when its run passes the maximum rate by itself, so the run
        // ends here once the plan is over, with one stage of slack: each of its stages lasts a
        // little longer than the stage length.
        over = ++probeTicks > plan.stageCount();
    }
    // With 8 stages, ticks 1 to 8 each send a stage report, and tick 9 ends the run with the final
    // one.
    if (over) {
        stopProbe(true);
    } else {
        sendReport(false);
    }
}

void StudentMulticast::stopProbe(bool finalReport) {
    std::optional<EventLoop::TimerId> timer;
    std::shared_ptr<MulticastTransport> receiver;
    {
        std::lock_guard lock(mutex);
        // A second stop, or a stop with no run, returns here, so a shutdown after a stopped probe
        // sends no extra report.
        if (!probeRunning) return;
        probeRunning = false;
        timer = std::exchange(probeTimer, std::nullopt);
        receiver = probeReceiver;
    }
    if (timer) mainQueue.cancel(*timer);
    // Stopped first, so the last report holds everything that was received.
    if (receiver) receiver->stop();
    if (finalReport) sendReport(true);
}

void StudentMulticast::sendReport(bool final) {
    // Read before taking the mutex, since probeStats guards itself.
    const auto window = probeStats.windowStats();
    const auto totals = probeStats.totals();
    ReportSink sink;
    std::string text;
    {
        std::lock_guard lock(mutex);
        text = reportText(totals.totalPackets, window.mbps, window.lossPercent, lastStage, final);
        ++reportsSent;
        lastReport = text;
        sink = onReport;
    }
    // The sink runs after the lock is released, so a sink that calls back into probeStatus does
    // not wait on the mutex its own caller holds.
    if (sink) sink(std::move(text));
}

std::string StudentMulticast::reportText(std::int64_t packets, double mbps, double lossPercent,
                                         std::optional<std::uint16_t> stage, bool final) {
    // snprintf truncates anything longer than the buffer. For example, 1200 packets, 3.456 Mbps
    // and a loss of 0.5 print as 1200, 3.46 and 0.5.
    char figures[160];
    std::snprintf(figures, sizeof figures, "收到 %lld 包 · %.2f Mbps · 遺失 %.1f%%",
                  static_cast<long long>(packets), mbps, lossPercent);
    std::string text = final ? "結束 · " : "";
    text += figures;
    text += " · 檔位 ";
    // Stage 4 appends "4 Mbps"; with no stage seen yet a dash is printed instead.
    text += stage ? std::to_string(*stage) + " Mbps" : std::string("—");
    return text;
}

ProbeStatus StudentMulticast::probeStatus() const {
    // Totals are read before the lock, so the counts and the plan fields can come from moments a
    // tick apart.
    const auto totals = probeStats.totals();
    std::lock_guard lock(mutex);
    ProbeStatus status;
    status.running = probeRunning;
    status.runs = probeRuns;
    status.rate = plan.rate;
    status.maxRate = plan.maxRate;
    status.step = plan.step;
    status.stageSeconds = plan.stageSeconds;
    status.packets = totals.totalPackets;
    status.bytes = totals.totalBytes;
    status.gaps = totals.gaps;
    status.stage = lastStage;
    status.reportsSent = reportsSent;
    status.lastReport = lastReport;
    return status;
}

void StudentMulticast::shutdown() {
    // Each call returns early when there is nothing to stop, so shutdown can run more than once,
    // and the destructor calls it again.
    leaveStream();
    stopProbe(false);
}

void StudentMulticast::setDropFilterForTesting(std::function<bool(ByteSpan)> filter) {
    std::shared_ptr<MulticastTransport> video;
    std::shared_ptr<MulticastTransport> sound;
    {
        std::lock_guard lock(mutex);
        // Kept for receivers that a later join creates, and applied at once to any that already
        // exist.
        dropFilter = filter;
        video = videoReceiver;
        sound = soundReceiver;
    }
    if (video) video->setReceiveDropFilterForTesting(filter);
    if (sound) sound->setReceiveDropFilterForTesting(filter);
}

}  // namespace velmora
