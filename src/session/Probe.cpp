// The multicast throughput probe: the console floods the probe group stage by stage at rising
// rates on a thread of its own while the students count what arrives and report.
#include "multicast/MulticastTransport.h"
#include "platform/ThreadName.h"
#include "session/TeacherViewModel.h"

namespace velmora {

void TeacherViewModel::startMulticastProbe(double rate, double maxRate, double step,
                                           double stageSeconds) {
    if (probe.running) return;
    probe.running = true;
    probeReports.clear();
    notifier.changed(SessionProperty::probe);
    notifier.changed(SessionProperty::probeResults);

    const auto parameters = ProbeParameters::clamped(rate, maxRate, step, stageSeconds);
    appendLog("組播探測開始：" + shortestRealText(parameters.rate) + " → " +
              shortestRealText(parameters.maxRate) + " Mbps（每檔 " +
              shortestRealText(parameters.stageSeconds) + "s）");
    send(outgoing(CommandType::multicastProbeStart, parameters.payload()));

    if (!probe.sender && env.multicastSenders) probe.sender = env.multicastSenders();
    std::optional<std::string> failure =
        probe.sender
            ? probe.sender->start(MulticastTransport::probePort, MulticastTransport::group())
            : std::optional<std::string>("此主控台沒有組播傳送端");
    if (failure) {
        // Nothing would leave this machine: the students are told to stop counting at once.
        probe.running = false;
        send(outgoing(CommandType::multicastProbeStop));
        appendLog("組播探測無法開始：" + *failure);
        return;
    }
    probe.seq = 0;
    probe.activeRun = ++probe.runs;
    startProbeThread(parameters, probe.activeRun);
}

void TeacherViewModel::startProbeThread(const ProbeParameters& parameters, std::uint64_t run) {
    PacingClock& clock = env.probeClock != nullptr ? *env.probeClock : PacingClock::system();
    MulticastSender* sender = probe.sender.get();  // outlives the thread: joined before it goes
    const WallClock& wallClock = wall();
    EventLoop& main = loop;
    std::weak_ptr<int> weak = lifetime;
    probe.thread = std::jthread(
        [this, parameters, run, &clock, &wallClock, sender, &main, weak](std::stop_token stop) {
            ThreadName::setCurrent(probeThreadName);
            const std::uint32_t sent = ProbeSendLoop::run(
                parameters, clock, wallClock, stop,
                [sender](ByteSpan datagram) { sender->send(datagram); },
                [&main, weak, this](double rate) {
                    main.post([weak, this, rate] {
                        if (weak.lock())
                            appendLog("組播探測升檔：" + shortestRealText(rate) + " Mbps");
                    });
                });
            main.post([weak, this, run, sent] {
                if (weak.lock()) finishProbe(run, sent);
            });
        });
}

void TeacherViewModel::finishProbe(std::uint64_t run, std::uint32_t sent) {
    if (run == probe.activeRun) {
        // The run passed its maximum by itself (a stopped run was ended by the stop).
        if (probe.thread.joinable()) probe.thread.join();
        if (probe.sender) probe.sender->stop();
        probe.activeRun = 0;
        probe.running = false;
        notifier.changed(SessionProperty::probe);
    }
    probe.seq = sent;
    appendLog("組播探測結束（教師端已發送 " + std::to_string(sent) + " 包）");
}

void TeacherViewModel::stopMulticastProbe() {
    stopProbeThread();
    probe.activeRun = 0;
    if (probe.sender) probe.sender->stop();
    send(outgoing(CommandType::multicastProbeStop));
    probe.running = false;
    notifier.changed(SessionProperty::probe);
    appendLog("組播探測已停止");
}

void TeacherViewModel::stopProbeThread() {
    // The loop checks the request before every datagram, so this waits one interval at most.
    probe.thread.request_stop();
    if (probe.thread.joinable()) probe.thread.join();
}

}  // namespace velmora
