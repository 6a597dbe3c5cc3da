// The whole broadcast at 1080p30 with sound to 50 velmora-student processes (--no-decode): an
// in-process session with the real screen broadcaster on the X server of DISPLAY, the screen
// kept moving and a tone on the PulseAudio null sink.
//
//  - latency: the router's time stamp in each "VLT2" packet (taken when the broadcaster hands the
//    frame over) against the student's monotonic clock on arrival, over ws on loopback and over
//    multicast (needs root), on two rigs. "local": this program re-executed in a network
//    namespace of its own with the group routed on its loopback, so the kernel copies every
//    datagram to each member socket inside the console's send call. "link": the console in one
//    namespace and the students in another behind a veth pair (scripts/lib/netns.sh), the
//    students' receive work on another core than the console's send threads instead of inside
//    their send call, as a switch and the students' machines do it on a real network. Over
//    multicast every student process is woken for each datagram, so 50 of them on a small machine
//    measure mostly how the cores are shared among receivers: the main multicast figure times 5
//    students while the group's other 45 members are plain sockets drained in batches by one
//    process (`--drain`), and the 45 remaining students keep their control connection on ports
//    where nothing is sent. VELMORA_BENCH_ALL_TIMED=1 adds the run with all 50 students timed;
//    VELMORA_BENCH_MULTICAST_RIG=local or link runs only that rig, VELMORA_BENCH_LINK_RX
//    (rps, napi, inline) chooses where the link rig's receive work runs;
//  - CPU: the console process's CPU time (getrusage, all threads) over the run's window with the
//    broadcast going to 50 ws students, beside the broadcaster alone with nobody to send to;
//    VELMORA_BENCH_CPU_RUNS pairs (default 3), interleaved, with their median and spread and the
//    load average, since the figure moves with whatever else shares the cores.
//
// VELMORA_BENCH_SECONDS sets each run's length (default 20).

#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "e2e/broadcast/ConsoleSession.h"
#include "e2e/broadcast/ScreenAnimator.h"
#include "platform/ThreadName.h"
#include "support/LoadAverage.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
constexpr int studentCount = 50;
constexpr double wsTargetMs = 10;
constexpr double multicastTargetMs = 5;
constexpr double fanOutTargetPercent = 10;
constexpr int timedMulticastStudents = 5;
// Where the students that are not timed listen for the stream: nothing is sent there.
constexpr const char* idleMulticastPorts = "17100,17200,17000";

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int environmentNumber(const char* name, int fallback, int least) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::max(least, std::atoi(text)) : fallback;
}

std::chrono::seconds runLength() {
    return std::chrono::seconds(environmentNumber("VELMORA_BENCH_SECONDS", 20, 3));
}

using bench::loadAverage;

/// `count` members of the stream group on the video and sound ports, read in batches (one wake
/// per millisecond at most, not one per datagram) and thrown away; prints the datagrams read
/// every second. Runs until it is killed.
int drainRun(int count, const std::string& address) {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (const std::uint16_t port :
         {MulticastTransport::videoPort, MulticastTransport::audioPort}) {
        for (int i = 0; i < count; ++i) {
            const auto fd =
                MulticastTransport::makeReceiver(MulticastTransport::defaultGroup, port, address);
            if (!fd) return 1;
            epoll_event event{EPOLLIN, {.fd = *fd}};
            if (::epoll_ctl(poller, EPOLL_CTL_ADD, *fd, &event) != 0) return 1;
        }
    }
    std::printf("draining %d sockets\n", 2 * count);
    std::fflush(stdout);
    constexpr int batch = 64;
    static std::uint8_t buffers[batch][2048];
    iovec parts[batch];
    mmsghdr messages[batch];
    std::uint64_t drained = 0;
    auto report = std::chrono::steady_clock::now();
    for (;;) {
        epoll_event ready[128];
        const int n = ::epoll_wait(poller, ready, 128, 1000);
        for (int i = 0; i < n; ++i) {
            for (;;) {
                for (int m = 0; m < batch; ++m) {
                    parts[m] = {buffers[m], sizeof buffers[m]};
                    messages[m] = {};
                    messages[m].msg_hdr.msg_iov = &parts[m];
                    messages[m].msg_hdr.msg_iovlen = 1;
                }
                const int got =
                    ::recvmmsg(ready[i].data.fd, messages, batch, MSG_DONTWAIT, nullptr);
                if (got <= 0) break;
                drained += static_cast<std::uint64_t>(got);
            }
        }
        if (std::chrono::steady_clock::now() - report >= 1s) {
            report = std::chrono::steady_clock::now();
            std::printf("drained %llu datagrams\n", static_cast<unsigned long long>(drained));
            std::fflush(stdout);
        }
        ::usleep(1000);
    }
}

/// CPU time on each thread of this process so far (seconds, from the scheduler's own
/// accounting), summed by thread name.
std::map<std::string, double> threadCpuSeconds() {
    std::map<std::string, double> byName;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream schedstat(task.path() / "schedstat");
        std::string name;
        double nanoseconds = 0;
        if (std::getline(comm, name) && (schedstat >> nanoseconds))
            byName[name] += nanoseconds / 1e9;
    }
    return byName;
}

/// The process's CPU over a window, and the share of its connection threads.
struct CpuWindow {
    double percent = 0;               // % of a core, every thread
    double connectionPercent = 0;     // the "velmora.peer.*" threads: every connection's work
    double multicastSendPercent = 0;  // the multicast send threads: the datagrams' system calls
    double seconds = 0;
    double frames = 0;  // video frames handed on in the window (a busy machine skips some)
};

/// The CPU of this process while `wait` runs; `frames` counts the frames so far.
CpuWindow cpuDuring(const std::function<void()>& wait, const std::function<double()>& frames) {
    const double before = processCpuSeconds();
    const auto threadsBefore = threadCpuSeconds();
    const double framesBefore = frames();
    const auto start = std::chrono::steady_clock::now();
    wait();
    CpuWindow window;
    window.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    window.frames = frames() - framesBefore;
    window.percent = 100 * (processCpuSeconds() - before) / window.seconds;
    const std::string multicastSend = ThreadName::shortened("velmora.multicast.send");
    for (const auto& [name, seconds] : threadCpuSeconds()) {
        const auto it = threadsBefore.find(name);
        const double percent =
            100 * (seconds - (it != threadsBefore.end() ? it->second : 0)) / window.seconds;
        if (name.rfind("velmora.peer.", 0) == 0) window.connectionPercent += percent;
        if (name == multicastSend) window.multicastSendPercent += percent;
    }
    return window;
}

/// The broadcaster alone: the same picture and sound, encoded for 50 students and thrown away.
std::optional<CpuWindow> broadcasterAloneCpu() {
    SerialQueue mainLoop{"bench.broadcast.alone"};
    std::shared_ptr<EventLoop> loop(&mainLoop, [](EventLoop*) {});
    ScreenBroadcaster broadcaster(ScreenBroadcaster::Environment::standard(loop));
    std::atomic<std::uint64_t> frames{0};
    broadcaster.setOnFrame([&](const Bytes&) { ++frames; });
    broadcaster.setOnSoundCastPacket([](Bytes) {});
    broadcaster.setQuality(BroadcastQuality::high);
    std::promise<std::string> started;
    broadcaster.start(
        studentCount, false, [&] { started.set_value(""); },
        [&](const std::string& message) { started.set_value(message); });
    const std::string failure = started.get_future().get();
    if (!failure.empty()) {
        std::printf("  broadcaster alone: start failed: %s\n", failure.c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(3s);
    const CpuWindow cpu = cpuDuring([] { std::this_thread::sleep_for(runLength()); },
                                    [&] { return static_cast<double>(frames.load()); });
    broadcaster.stop();
    mainLoop.drain();
    return cpu;
}

struct Figures {
    CpuWindow cpu;
    double loadBefore = 0;
    double loadAfter = 0;
    double medianP95Ms = 0;
    double worstP95Ms = 0;
    double medianP50Ms = 0;
    std::uint64_t framesPerStudent = 0;
    int receiving = 0;
    int timed = 0;
    int students = 0;
};

/// Where a room's students run: their address, and what their command lines begin with to run
/// them there ("ip netns exec NAME" for another namespace).
struct Rig {
    const char* name = "local";
    std::string address = "127.0.0.1";
    std::vector<std::string> prefix;
    /// Keep the console's multicast send threads on this core (none: anywhere).
    std::optional<int> senderCore;
};

/// This program's own path (what /proc/self/exe names, for a child run through another program).
std::string selfPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

/// Pins every multicast send thread of this process to `core`; returns how many there were.
int pinSendThreads(int core) {
    const std::string name = ThreadName::shortened("velmora.multicast.send");
    int pinned = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        const pid_t tid = std::stoi(task.path().filename().string());
        if (::sched_setaffinity(tid, sizeof set, &set) == 0) ++pinned;
    }
    return pinned;
}

/// `count` students of `rig` connected to a console session; over multicast the first `timed`
/// join the stream and the others' share of the group is drained by one process.
class Room {
  public:
    Room(const Rig& rig, bool multicast, int count, int timed) : multicast(multicast), rig(rig) {
        const std::string& address = rig.address;
        if (multicast && timed < count) {
            std::vector<std::string> arguments = rig.prefix;
            arguments.insert(arguments.end(),
                             {selfPath(), "--drain", std::to_string(count - timed), address});
            drain = std::make_unique<ChildProcess>(arguments, "");
        }
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> arguments{"--bind", address, "--no-decode",
                                               "--status-interval", "500"};
            if (multicast) arguments.insert(arguments.end(), {"--multicast-interface", address});
            if (multicast && i >= timed)
                arguments.insert(arguments.end(), {"--multicast-ports", idleMulticastPorts});
            students.push_back(std::make_unique<StudentProcess>(arguments, rig.prefix));
        }
        std::vector<ConsoleSession::Target> targets;
        for (int i = 0; i < count; ++i) {
            targets.push_back({address, students[i]->port(), "student-" + std::to_string(i)});
            if (targets.back().port == 0) return;
        }
        if (multicast) console.store->set("velmora.delta.transport", std::string("udp"));
        console.start(targets);
        ready = waitUntil([&] { return console.onlineCount() == static_cast<std::size_t>(count); },
                          120s);
        this->timed = multicast ? timed : count;
    }

    bool ok() const { return ready; }

    /// One broadcast for the run's length: the console's CPU and the students' latency.
    std::optional<Figures> broadcast() {
        const auto before = latencySamples();
        console.run([&] { console.session->startBroadcast(); });
        if (!waitUntil([&] { return console.broadcastActive(); }, 60s)) {
            std::printf("%s", console.log().c_str());
            return std::nullopt;
        }
        if (rig.senderCore && pinSendThreads(*rig.senderCore) == 0)
            std::printf("          (no multicast send thread found to pin)\n");
        std::this_thread::sleep_for(3s);
        Figures figures;
        figures.loadBefore = loadAverage();
        figures.cpu = cpuDuring([] { std::this_thread::sleep_for(runLength()); },
                                [&] { return medianFrames(); });
        figures.loadAfter = loadAverage();
        std::this_thread::sleep_for(1s);  // the students' last status
        collectLatency(figures, before);
        console.run([&] { console.session->toggleBroadcast(); });
        waitUntil([&] { return !console.broadcastActive(); }, 60s);
        return figures;
    }

    /// The drain process's last report.
    std::string drained() {
        if (!drain) return {};
        const std::string& out = drain->output();
        const auto end = out.rfind('\n');
        if (end == std::string::npos || end == 0) return out;
        return out.substr(out.rfind('\n', end - 1) + 1, end - out.rfind('\n', end - 1) - 1);
    }

  private:
    /// Frames received so far by the median timed student (the others get no stream).
    double medianFrames() {
        std::vector<double> counts;
        for (std::size_t i = 0; i < students.size() && i < static_cast<std::size_t>(timed); ++i)
            counts.push_back(
                static_cast<double>(statusNumber(students[i]->status(), {"vlt2", "count"})));
        std::sort(counts.begin(), counts.end());
        return counts.empty() ? 0 : counts[counts.size() / 2];
    }

    std::vector<std::uint64_t> latencySamples() {
        std::vector<std::uint64_t> samples;
        for (const auto& student : students)
            samples.push_back(statusNumber(student->status(), {"vlt2", "latencyUs", "samples"}));
        return samples;
    }

    /// The students' latency percentiles. A student's status covers everything it received
    /// since it started, so a room is used for one measured broadcast of latency.
    void collectLatency(Figures& figures, const std::vector<std::uint64_t>& before) {
        std::vector<double> p95;
        std::vector<double> p50;
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < students.size(); ++i) {
            const auto status = students[i]->status();
            const auto latency = status["vlt2"]["latencyUs"];
            if (statusNumber(latency, {"samples"}) <= before[i]) continue;
            p95.push_back(statusNumber(latency, {"p95"}) / 1000.0);
            p50.push_back(statusNumber(latency, {"p50"}) / 1000.0);
            frames += statusNumber(status, {"vlt2", "count"});
        }
        figures.receiving = static_cast<int>(p95.size());
        figures.timed = timed;
        figures.students = static_cast<int>(students.size());
        if (p95.empty()) return;
        std::sort(p95.begin(), p95.end());
        std::sort(p50.begin(), p50.end());
        figures.medianP95Ms = p95[p95.size() / 2];
        figures.worstP95Ms = p95.back();
        figures.medianP50Ms = p50[p50.size() / 2];
        figures.framesPerStudent = frames / p95.size();
    }

    bool multicast = false;
    Rig rig;
    bool ready = false;
    int timed = 0;
    std::unique_ptr<ChildProcess> drain;
    std::vector<std::unique_ptr<StudentProcess>> students;
    ConsoleSession console;
};

void printLatency(const char* road, const Figures& f, double targetMs) {
    std::printf(
        "%-9s %2d students, %2d/%d timed receiving, %llu frames each; latency p50 %.2f ms, "
        "p95 %.2f ms (median student), worst student p95 %.2f ms; load %.1f; target p95 <= %.0f "
        "ms: ratio %.2f\n",
        road, f.students, f.receiving, f.timed, static_cast<unsigned long long>(f.framesPerStudent),
        f.medianP50Ms, f.medianP95Ms, f.worstP95Ms, f.loadAfter, targetMs,
        f.medianP95Ms / targetMs);
    std::fflush(stdout);
}

/// One multicast room's broadcast, printed.
bool multicastLine(const Rig& rig, int count, int timed) {
    Room room(rig, true, count, timed);
    const auto figures = room.ok() ? room.broadcast() : std::nullopt;
    if (!figures) {
        std::printf("multicast: the broadcast to %d students did not start\n", count);
        return false;
    }
    std::printf("[%s rig] ", rig.name);
    printLatency("multicast", *figures, multicastTargetMs);
    const CpuWindow& cpu = figures->cpu;
    std::printf(
        "          (send threads %.1f %% of a core: %.0f us per frame received)\n",
        cpu.multicastSendPercent,
        cpu.frames > 0 ? cpu.multicastSendPercent / 100 * cpu.seconds / cpu.frames * 1e6 : 0.0);
    if (const auto drained = room.drained(); !drained.empty())
        std::printf("          (%d untimed group members: %s)\n", count - timed, drained.c_str());
    return true;
}

/// The multicast lines of a rig: 50 students (5 timed), then the timed ones alone, then, when
/// asked, every student timed.
int multicastLines(const Rig& rig) {
    Tone tone;
    ScreenAnimator animator;
    if (!multicastLine(rig, studentCount, timedMulticastStudents)) return 1;
    // The same room with only the timed students, and with every student timed: how much of the
    // figure is receivers sharing this machine's cores.
    multicastLine(rig, timedMulticastStudents, timedMulticastStudents);
    if (environmentNumber("VELMORA_BENCH_ALL_TIMED", 0, 0) != 0)
        multicastLine(rig, studentCount, studentCount);
    return 0;
}

/// The local rig, inside a network namespace of this process's own (called before any thread
/// starts): the group is routed on its loopback, console and students share it.
int multicastLocalRun() {
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo") != 0) {
        std::printf("multicast: skipped (needs root and network namespaces)\n");
        return 0;
    }
    return multicastLines(Rig{});
}

/// The cores this process may run on.
std::vector<int> allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &set)) cores.push_back(core);
    return cores;
}

/// Runs `perInterface` (a shell command on "$d") for every interface of `peerNamespace` but its
/// loopback; true when each succeeded.
bool onPeerInterfaces(const std::string& ip, const std::string& peerNamespace,
                      const std::string& perInterface) {
    const std::string script =
        "for p in /sys/class/net/*; do d=${p##*/}; [ \"$d\" = lo ] && continue; " + perInterface +
        " || exit 1; done";
    const std::string command =
        "'" + ip + "' netns exec '" + peerNamespace + "' sh -c '" + script + "'";
    return std::system(command.c_str()) == 0;
}

/// Where the link rig's students do their receive work. A veth pair as it comes delivers each
/// datagram to the receiving namespace's sockets inside the sender's own system call, where a
/// network card's driver would take it and return. "rps" (the default) pins the console's send
/// threads to the first core and steers the receive work to the others, where it runs as soon
/// as it arrives (softirq), as on the students' own machines; "napi" gives the students' end a
/// receive thread of its own (threaded NAPI; GRO on, which veth needs for it, with UDP
/// forwarding so datagrams of a socket take that road), which on a busy machine waits for a
/// core like any thread; "inline" leaves it in the send call.
void prepareReceiveSide(Rig& rig, const std::string& ip, const std::string& peer) {
    const char* chosen = std::getenv("VELMORA_BENCH_LINK_RX");
    const std::string mode = chosen != nullptr ? chosen : "rps";
    if (mode == "napi") {
        if (onPeerInterfaces(ip, peer,
                             "ethtool -K \"$d\" gro on rx-udp-gro-forwarding on >/dev/null && "
                             "echo 1 > \"$p/threaded\"")) {
            std::printf(
                "multicast link rig: the students' receive work on a thread of its own "
                "(threaded NAPI)\n");
            return;
        }
        std::printf("multicast link rig: threaded NAPI refused (needs ethtool); ");
    } else if (mode == "rps") {
        const auto cores = allowedCores();
        std::uint64_t mask = 0;
        for (std::size_t i = 1; i < cores.size(); ++i)
            if (cores[i] < 64) mask |= std::uint64_t{1} << cores[i];
        char hex[32];
        std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(mask));
        if (mask != 0 && onPeerInterfaces(ip, peer,
                                          std::string("for q in \"$p\"/queues/rx-*; do echo ") +
                                              hex + " > \"$q/rps_cpus\" || exit 1; done")) {
            rig.senderCore = cores.front();
            std::printf(
                "multicast link rig: send threads on core %d, the students' receive "
                "work on cores %s (RPS mask)\n",
                cores.front(), hex);
            return;
        }
        std::printf("multicast link rig: RPS refused or one core only; ");
    } else if (mode != "inline") {
        std::printf("multicast link rig: unknown VELMORA_BENCH_LINK_RX=%s; ", mode.c_str());
    }
    std::printf("the students' receive work runs inside the console's send call\n");
}

/// The link rig, run by netns_run_pair in the console's namespace: the students in the peer
/// namespace behind the veth pair.
int multicastLinkRun() {
    const char* peer = std::getenv("VELMORA_NETNS_PEER");
    const char* ip = std::getenv("VELMORA_IP_PROGRAM");
    const char* address = std::getenv("VELMORA_NETNS_PEER_ADDRESS");
    if (peer == nullptr || ip == nullptr || address == nullptr) {
        std::printf("multicast link rig: skipped (runs inside netns_run_pair)\n");
        return 0;
    }
    Rig rig{"link", address, {ip, "netns", "exec", peer}, std::nullopt};
    prepareReceiveSide(rig, ip, peer);
    std::fflush(stdout);
    return multicastLines(rig);
}

/// Runs this program with `mode` through netns_run_pair: console and students in two
/// namespaces joined by a veth pair, removed again when it ends.
int runInNamespacePair(const char* mode) {
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string self = selfPath();
        ::execl("/bin/bash", "bash", "-c",
                ". \"$1\" && shift && netns_run_pair console students 0 \"$@\"", "bash",
                VELMORA_NETNS_LIBRARY, self.c_str(), mode, nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return 1;
    if (WEXITSTATUS(status) == 77) {
        std::printf("multicast link rig: skipped (needs root, iproute2, nftables)\n");
        return 0;
    }
    return WEXITSTATUS(status);
}

/// Runs this program with `mode` in a child and returns its status.
int runChild(const char* mode) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "velmora-bench-broadcast", mode, nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The fan-out's CPU: broadcaster alone and the broadcast to 50 ws students, interleaved, the
/// first broadcast's latency printed.
int wsRun() {
    Room room(Rig{}, false, studentCount, studentCount);
    if (!room.ok()) {
        std::printf("ws: the students did not come online\n");
        return 1;
    }
    const int runs = environmentNumber("VELMORA_BENCH_CPU_RUNS", 3, 1);
    std::vector<double> added;
    std::vector<double> connections;
    for (int run = 0; run < runs; ++run) {
        const double loadBefore = loadAverage();
        const auto alone = broadcasterAloneCpu();
        const auto ws = room.broadcast();
        if (!alone || !ws) {
            std::printf("ws: the broadcast did not start\n");
            return 1;
        }
        if (run == 0) printLatency("ws", *ws, wsTargetMs);
        added.push_back(ws->cpu.percent - alone->percent);
        connections.push_back(ws->cpu.connectionPercent);
        std::printf(
            "console CPU run %d: broadcaster alone %.1f %% of a core (%.1f fps), broadcasting to "
            "%d ws students %.1f %% (%.1f fps; connection threads %.1f %%): the fan-out adds "
            "%.1f %% (load %.1f -> %.1f)\n",
            run + 1, alone->percent, alone->frames / alone->seconds, studentCount, ws->cpu.percent,
            ws->cpu.frames / ws->cpu.seconds, ws->cpu.connectionPercent, added.back(), loadBefore,
            ws->loadAfter);
        std::fflush(stdout);
    }
    const auto [low, high] = std::minmax_element(added.begin(), added.end());
    const double middle = median(added);
    std::printf(
        "console CPU: the fan-out to %d ws students adds %.1f %% of a core (median of %d runs, "
        "%.1f to %.1f; connection threads %.1f %%); target <= %.0f %%: ratio %.2f\n",
        studentCount, middle, runs, *low, *high, median(connections), fanOutTargetPercent,
        middle / fanOutTargetPercent);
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
    if (environmentNumber("VELMORA_BENCH_SKIP_WS", 0, 0) == 0 && wsRun() != 0) return 1;
    std::fflush(stdout);
    // Multicast in children: a namespace must be made before any thread runs.
    const char* rigChoice = std::getenv("VELMORA_BENCH_MULTICAST_RIG");
    const std::string only = rigChoice != nullptr ? rigChoice : "";
    int status = 0;
    if (only != "link") status = runChild("--multicast");
    if (only != "local" && status == 0) status = runInNamespacePair("--multicast-link");
    return status;
}

}  // namespace
}  // namespace velmora::testing

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--drain")
        return velmora::testing::drainRun(std::max(1, std::atoi(argv[2])),
                                          argc > 3 ? argv[3] : "127.0.0.1");
    if (!velmora::testing::haveScreenAndSound()) {
        std::printf("needs DISPLAY and PulseAudio (source the test services first)\n");
        return 77;
    }
    if (argc > 1 && std::string(argv[1]) == "--multicast")
        return velmora::testing::multicastLocalRun();
    if (argc > 1 && std::string(argv[1]) == "--multicast-link")
        return velmora::testing::multicastLinkRun();
    return velmora::testing::run();
}
