// The whole broadcast at 1080p30 with sound to 50 velmora-student processes (--no-decode): an
// in-process session with the real screen broadcaster on the X server of DISPLAY, the screen
// kept moving and a tone on the PulseAudio null sink.
//
//  - latency: the router's time stamp in each "VLT2" packet (taken when the broadcaster hands the
//    frame over) against the student's monotonic clock on arrival, over ws on loopback and over
//    multicast (the multicast run re-executes this program in a network namespace of its own,
//    with the group routed on its loopback; needs root);
//  - CPU: the console process with the broadcast going to 50 ws students, beside the broadcaster
//    alone with nobody to send to.
//
// VELMORA_BENCH_SECONDS sets each run's length (default 20).

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>

#include "e2e/broadcast/ConsoleSession.h"
#include "e2e/broadcast/ScreenAnimator.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
constexpr int studentCount = 50;
constexpr double wsTargetMs = 10;
constexpr double multicastTargetMs = 5;
constexpr double fanOutTargetPercent = 10;

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::chrono::seconds runLength() {
    const char* text = std::getenv("VELMORA_BENCH_SECONDS");
    return std::chrono::seconds(text != nullptr ? std::max(3, std::atoi(text)) : 20);
}

/// The CPU of this process, in % of a core, while `wait` runs.
double cpuPercentDuring(const std::function<void()>& wait) {
    const double before = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    wait();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return 100 * (processCpuSeconds() - before) / wall;
}

/// The broadcaster alone: the same picture and sound, encoded for 50 students and thrown away.
double broadcasterAloneCpu() {
    SerialQueue mainLoop{"bench.broadcast.alone"};
    std::shared_ptr<EventLoop> loop(&mainLoop, [](EventLoop*) {});
    ScreenBroadcaster broadcaster(ScreenBroadcaster::Environment::standard(loop));
    broadcaster.setOnFrame([](const Bytes&) {});
    broadcaster.setOnSoundCastPacket([](Bytes) {});
    broadcaster.setQuality(BroadcastQuality::high);
    std::promise<std::string> started;
    broadcaster.start(
        studentCount, false, [&] { started.set_value(""); },
        [&](const std::string& message) { started.set_value(message); });
    const std::string failure = started.get_future().get();
    if (!failure.empty()) {
        std::printf("  broadcaster alone: start failed: %s\n", failure.c_str());
        return -1;
    }
    std::this_thread::sleep_for(3s);
    const double cpu = cpuPercentDuring([] { std::this_thread::sleep_for(runLength()); });
    broadcaster.stop();
    mainLoop.drain();
    return cpu;
}

struct Figures {
    double cpuPercent = 0;
    double medianP95Ms = 0;
    double worstP95Ms = 0;
    double medianP50Ms = 0;
    std::uint64_t framesPerStudent = 0;
    int receiving = 0;
    int students = 0;
};

/// `count` students on `address`, the session broadcasting to them for the run's length.
std::optional<Figures> broadcastToStudents(const std::string& address, bool multicast,
                                           int count = studentCount) {
    std::vector<std::unique_ptr<StudentProcess>> students;
    std::vector<ConsoleSession::Target> targets;
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> arguments{"--bind", address, "--no-decode", "--status-interval",
                                           "500"};
        if (multicast) arguments.insert(arguments.end(), {"--multicast-interface", address});
        students.push_back(std::make_unique<StudentProcess>(arguments));
    }
    for (int i = 0; i < count; ++i) {
        targets.push_back({address, students[i]->port(), "student-" + std::to_string(i)});
        if (targets.back().port == 0) return std::nullopt;
    }
    ConsoleSession console;
    if (multicast) console.store->set("velmora.delta.transport", std::string("udp"));
    console.start(targets);
    if (!waitUntil([&] { return console.onlineCount() == static_cast<std::size_t>(count); }, 120s))
        return std::nullopt;
    console.run([&] { console.session->startBroadcast(); });
    if (!waitUntil([&] { return console.broadcastActive(); }, 60s)) {
        std::printf("%s", console.log().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(3s);
    Figures figures;
    figures.cpuPercent = cpuPercentDuring([] { std::this_thread::sleep_for(runLength()); });
    std::this_thread::sleep_for(1s);  // the students' last status
    std::vector<double> p95;
    std::vector<double> p50;
    std::uint64_t frames = 0;
    for (const auto& student : students) {
        const auto status = student->status();
        const auto latency = status["vlt2"]["latencyUs"];
        if (statusNumber(latency, {"samples"}) == 0) continue;
        p95.push_back(statusNumber(latency, {"p95"}) / 1000.0);
        p50.push_back(statusNumber(latency, {"p50"}) / 1000.0);
        frames += statusNumber(status, {"vlt2", "count"});
    }
    console.run([&] { console.session->toggleBroadcast(); });
    figures.receiving = static_cast<int>(p95.size());
    figures.students = count;
    if (p95.empty()) return figures;
    std::sort(p95.begin(), p95.end());
    std::sort(p50.begin(), p50.end());
    figures.medianP95Ms = p95[p95.size() / 2];
    figures.worstP95Ms = p95.back();
    figures.medianP50Ms = p50[p50.size() / 2];
    figures.framesPerStudent = frames / p95.size();
    return figures;
}

void printLatency(const char* road, const Figures& f, double targetMs) {
    std::printf(
        "%-9s %2d/%d students receiving, %llu frames each; latency p50 %.2f ms, p95 %.2f ms "
        "(median student), worst student p95 %.2f ms; target p95 <= %.0f ms: ratio %.2f\n",
        road, f.receiving, f.students, static_cast<unsigned long long>(f.framesPerStudent),
        f.medianP50Ms, f.medianP95Ms, f.worstP95Ms, targetMs, f.medianP95Ms / targetMs);
}

/// The multicast run, inside a network namespace of this process's own (called before any
/// thread starts).
int multicastRun() {
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo") != 0) {
        std::printf("multicast: skipped (needs root and network namespaces)\n");
        return 0;
    }
    Tone tone;
    ScreenAnimator animator;
    const auto figures = broadcastToStudents("127.0.0.1", true);
    if (!figures) {
        std::printf("multicast: the broadcast did not start\n");
        return 1;
    }
    printLatency("multicast", *figures, multicastTargetMs);
    // The same with a few students: how much of it is 50 receivers sharing this machine's cores.
    if (const auto few = broadcastToStudents("127.0.0.1", true, 5))
        printLatency("multicast", *few, multicastTargetMs);
    return 0;
}

int run() {
    Tone tone;
    ScreenAnimator animator;
    if (!tone.playing() || !animator.ok()) return 77;
    const auto dims = ScreenBroadcaster::computeCaptureDimensions(
        1920, 1080, BroadcastQuality::high, studentCount, false);
    std::printf("%d students, quality high: %dx%d @%d fps, %lld s per run, screen moving, tone\n",
                studentCount, dims.width, dims.height, dims.fps,
                static_cast<long long>(runLength().count()));
    const double alone = broadcasterAloneCpu();
    const auto ws = broadcastToStudents("127.0.0.1", false);
    if (!ws) {
        std::printf("ws: the broadcast did not start\n");
        return 1;
    }
    printLatency("ws", *ws, wsTargetMs);
    const double added = ws->cpuPercent - alone;
    std::printf(
        "console CPU: broadcaster alone %.1f %% of a core, broadcasting to %d ws students %.1f %%: "
        "the fan-out adds %.1f %% (target <= %.0f %%: ratio %.2f)\n",
        alone, studentCount, ws->cpuPercent, added, fanOutTargetPercent,
        added / fanOutTargetPercent);
    std::fflush(stdout);
    // Multicast in a child: the namespace must be made before any thread runs.
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "velmora-bench-broadcast", "--multicast", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace
}  // namespace velmora::testing

int main(int argc, char** argv) {
    if (!velmora::testing::haveScreenAndSound()) {
        std::printf("needs DISPLAY and PulseAudio (source the test services first)\n");
        return 77;
    }
    if (argc > 1 && std::string(argv[1]) == "--multicast") return velmora::testing::multicastRun();
    return velmora::testing::run();
}
