// Fan-out of one console-side sender to many reference students on loopback.
//
// A stream shaped like the unicast share of a 50-student room (30 fps: a ~150 KB keyframe every
// 2 s and ~2.5 KB deltas, about 1.2 Mbit/s per student, plus a 48 kHz sound packet every 10 ms)
// goes to every student over PeerConnection (ws and wss) and, as the lower bound, the same bytes
// over raw TCP sockets. The sender and the students run in two processes, so the sender's CPU
// time is its own. Printed per case: sender CPU per second of stream (and the ratio to raw TCP),
// delivered frames and dropped deltas per student, send-to-receive latency.
//
//   velmora-net-fanout-bench [--seconds N] [--students N]
//                            [--cases raw,ws,wss,rawstress,stress,wssstress]
//
// The default run is short (5 s per case) for shared machines; --seconds 20 is the full run.
//
// On loopback the students' half of TCP (receiving, acknowledging, waking the reader) runs in
// the sender's system calls and is charged to the sender. --two-hosts (root) measures the
// sender as if the students were another machine: the two processes get network namespaces of
// their own joined by a veth pair, each namespace's received packets are processed on its own
// CPU (receive packet steering), and the sender runs on CPU 0, the students on CPU 1. Raw TCP is
// measured the same way, so the ratio stays like for like.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StudentPeer.h"
#include "media/MediaPayload.h"
#include "media/RelayFramePacket.h"
#include "net/PeerConnection.h"
#include "net/PeerTransport.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"
#include "sound/SoundCastPacket.h"

namespace {

using namespace velmora;
using reference::StudentPeer;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// ---- The stream ------------------------------------------------------------------------------

struct StreamShape {
    // Defaults are the room stream. Per 60-frame cycle that is 150 000 + 59 × 2 540 = 299 860
    // bytes of video in 2 s, about 150 KB/s before packet headers. The stress shape in main sets
    // both sizes to 100 000.
    std::size_t keyframeBytes = 150'000;
    std::size_t deltaBytes = 2'540;  // with the keyframes: 1.2 Mbit/s per student
    int fps = 30;
    int keyframeInterval = 60;  // frames: one every 2 s
    // One 160-byte payload every 10 ms gives 100 sound packets and 16 KB of sound payload per
    // second.
    std::size_t soundPayloadBytes = 160;
    std::chrono::milliseconds soundInterval{10};
};

// One measured configuration. `transport` picks which student and sender functions runCase forks,
// and `tls` with `writeBufferBytes` go into PeerTransportParameters through parametersFor.
struct Case {
    std::string name;
    std::string description;
    enum class Transport { webSocket, raw } transport = Transport::webSocket;
    bool tls = false;
    // Only the WebSocket cases read this; main gives the raw cases 0.
    std::size_t writeBufferBytes = 65'536;
    StreamShape shape;
};

struct Options {
    double seconds = 5;
    int students = 50;
    // Cases run in this order. Each name must be a key of main's case map, or main stops with
    // status 2.
    std::vector<std::string> cases{"raw", "ws", "wss", "rawstress", "stress", "wssstress"};
    bool twoHosts = false;
};

// ---- Where the two processes run ---------------------------------------------------------------

/// One process's place: its network namespace (none: the bench's own), its CPU (none: any) and
/// the address the students listen on.
struct Host {
    // An empty name keeps the process in the namespace it already has; -1 leaves its CPU affinity
    // alone.
    std::string netns;
    int cpu = -1;
};

struct Hosts {
    Host sender;
    Host students;
    std::string studentAddress = "127.0.0.1";
};

// Output of the command is discarded; the result is true only when the shell exits with status 0.
bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/// Two network namespaces joined by a veth pair, removed again by `tearDown`.
struct TwoHosts {
    std::string senderNetns;
    std::string studentsNetns;

    // Names carry this process's id, so two bench runs on one machine make distinct namespaces and
    // links. The && chain stops at the first command that fails.
    static std::optional<TwoHosts> setUp() {
        const std::string tag = std::to_string(::getpid());
        TwoHosts hosts{"velmora-bench-snd-" + tag, "velmora-bench-stu-" + tag};
        // Link names stay short because Linux limits interface names to 15 characters; with a
        // seven-digit pid, "vlm" + pid + "a" is 11.
        const std::string senderLink = "vlm" + tag + "a";
        const std::string studentsLink = "vlm" + tag + "b";
        // Receive packet steering on each side's veth: the sender's namespace handles what it
        // receives (the students' acknowledgements) on CPU 0, the students' on CPU 1.
        const bool ok =
            run("ip netns add " + hosts.senderNetns) &&
            run("ip netns add " + hosts.studentsNetns) &&
            run("ip link add " + senderLink + " netns " + hosts.senderNetns +
                " type veth peer name " + studentsLink + " netns " + hosts.studentsNetns) &&
            run("ip -n " + hosts.senderNetns + " addr add 10.231.0.1/24 dev " + senderLink) &&
            run("ip -n " + hosts.studentsNetns + " addr add 10.231.0.2/24 dev " + studentsLink) &&
            run("ip -n " + hosts.senderNetns + " link set " + senderLink + " up") &&
            run("ip -n " + hosts.studentsNetns + " link set " + studentsLink + " up") &&
            run("ip netns exec " + hosts.senderNetns + " sh -c 'echo 1 > /sys/class/net/" +
                senderLink + "/queues/rx-0/rps_cpus'") &&
            run("ip netns exec " + hosts.studentsNetns + " sh -c 'echo 2 > /sys/class/net/" +
                studentsLink + "/queues/rx-0/rps_cpus'");
        // The rps_cpus values written above are hexadecimal CPU masks: 1 selects CPU 0 and 2
        // selects CPU 1. These match the cpu fields main gives each Host.
        if (!ok) {
            // Removes whatever part was made. Deleting a namespace that was never created just
            // fails, and run hides the message.
            hosts.tearDown();
            return std::nullopt;
        }
        return hosts;
    }
    // Results are ignored. main calls this before it returns, both after an unknown case name and
    // at the normal end.
    void tearDown() const {
        run("ip netns del " + senderNetns);  // takes the veth pair with it
        run("ip netns del " + studentsNetns);
    }
};

/// Moves this (single-threaded, just forked) process to its host; threads made later follow.
void enter(const Host& host) {
    // `ip netns add` leaves a file under /run/netns for each namespace, and setns joins it through
    // that descriptor. Any failure ends the process with 1, because the students' address exists
    // only inside these namespaces.
    if (!host.netns.empty()) {
        const int fd = ::open(("/run/netns/" + host.netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            std::perror("entering the network namespace");
            std::exit(1);
        }
        ::close(fd);
    }
    // Pid 0 means the calling thread. Threads created later inherit this mask, so it must run
    // before any peer or reader thread starts. The result is not checked.
    if (host.cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(host.cpu, &set);
        ::sched_setaffinity(0, sizeof set, &set);
    }
}

// The result is in network byte order, ready for sin_addr.s_addr.
in_addr_t ipv4(const std::string& address) {
    in_addr parsed{};
    ::inet_pton(AF_INET, address.c_str(), &parsed);
    return parsed.s_addr;
}

// Both processes derive the TLS pre-shared key from this same string, so the wss cases can
// complete their handshake.
const std::string benchPIN = "bench-pin";

// Students and sender both build their parameters here from the same Case, so they agree on TLS
// and buffer size. `tls` stays unset for plain WebSocket.
PeerTransportParameters parametersFor(const Case& c) {
    PeerTransportParameters parameters;
    parameters.writeBufferBytes = c.writeBufferBytes;
    if (c.tls) {
        parameters.tls = PeerTLSOptions{ClassroomAuth::derivedKeyData(benchPIN),
                                        std::string(ClassroomAuth::pskIdentity)};
    }
    return parameters;
}

/// The process's CPU time so far: user, system, and context switches.
struct CPUUsage {
    double user = 0;
    double system = 0;
    long switches = 0;

    // RUSAGE_SELF covers every thread of the process; that is why sender and students are kept in
    // separate processes. Switches add voluntary and involuntary context switches.
    static CPUUsage now() {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return {seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
    }
    // Field-wise difference; `start` must be the earlier sample.
    CPUUsage operator-(const CPUUsage& start) const {
        return {user - start.user, system - start.system, switches - start.switches};
    }
};

// Whole-process user plus system time in seconds.
double cpuSeconds() {
    const CPUUsage usage = CPUUsage::now();
    return usage.user + usage.system;
}

/// Makes the stream's messages at their times and hands each to `send(message, isVideo,
/// isKeyframe)`. Returns the counts sent.
struct SentCounts {
    // Each message is counted once. Every student receives the same bytes, so print multiplies
    // this by the number of students.
    std::uint64_t frames = 0;
    std::uint64_t keyframes = 0;
    std::uint64_t soundPackets = 0;
    std::uint64_t bytesPerStudent = 0;
};

// Merges two fixed schedules by always serving the earlier deadline. Deadlines advance from the
// previous deadline, not from now, so a slow send makes sleep_until return at once and the stream
// catches up instead of drifting. The loop stops when the next deadline reaches `end`; 5 s at the
// defaults gives 150 frames and 500 sound packets.
template <class Send>
SentCounts runStream(const StreamShape& shape, double seconds, Send send) {
    SentCounts sent;
    // Constant-filled units are made once and packed into every message of their kind.
    const Bytes keyUnit(shape.keyframeBytes, 0x65);
    const Bytes deltaUnit(shape.deltaBytes, 0x41);
    const Bytes soundUnit(shape.soundPayloadBytes, 0x21);
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // 1/fps seconds converted to clock ticks; the cast truncates to whole ticks.
    const auto frameInterval =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / shape.fps));
    auto nextFrame = start;
    auto nextSound = start;
    std::uint32_t frameSeq = 0;
    std::uint32_t soundSeq = 0;
    while (true) {
        const auto next = std::min(nextFrame, nextSound);
        if (next >= end) break;
        std::this_thread::sleep_until(next);
        // Ties go to sound, so the first message at `start` is sound packet 0, followed by frame
        // 0.
        if (nextSound <= nextFrame) {
            // Each message is stamped with nowMicros() when it is made; the students measure
            // send-to-receive latency from this stamp.
            auto packet = std::make_shared<const Bytes>(
                SoundCastPacket::packEncoded(1, soundSeq++, 480, SoundCastPacket::flagAACELD,
                                             RelayFramePacket::nowMicros(), soundUnit));
            // One shared buffer per message is handed to every student's send.
            sent.bytesPerStudent += packet->size();
            send(packet, false, false);
            ++sent.soundPackets;
            nextSound += shape.soundInterval;
        } else {
            // Frame 0 is a keyframe, then every 60th frame. A 5 s run has keyframes at 0, 60 and
            // 120, so three of them.
            const bool key = frameSeq % shape.keyframeInterval == 0;
            const Bytes frame = MediaPayload::packH264Frame(key ? keyUnit : deltaUnit, key,
                                                            std::nullopt, std::nullopt);
            auto packet = std::make_shared<const Bytes>(RelayFramePacket::pack(
                StreamTier::primary, frameSeq++, RelayFramePacket::nowMicros(), frame));
            sent.bytesPerStudent += packet->size();
            send(packet, true, key);
            ++sent.frames;
            if (key) ++sent.keyframes;
            nextFrame += frameInterval;
        }
    }
    return sent;
}

// ---- Pipes between the processes ---------------------------------------------------------------

struct Channel {
    // Line-based pipe between parent and child: `in` reads from the other process and `out` writes
    // to it.
    FILE* in = nullptr;
    FILE* out = nullptr;

    // fgets returns at most 65 535 characters per call. The loop joins pieces until a newline, so
    // a JSON report longer than the buffer still arrives whole. At end of file the result is empty
    // or partial; the trailing newline is stripped.
    std::string readLine() {
        char buffer[1 << 16];
        std::string line;
        while (std::fgets(buffer, sizeof buffer, in) != nullptr) {
            line += buffer;
            if (!line.empty() && line.back() == '\n') break;
        }
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    // The flush is needed because the other process blocks in readLine until the whole line
    // arrives.
    void writeLine(const std::string& line) {
        std::fputs((line + "\n").c_str(), out);
        std::fflush(out);
    }
};

/// Forks `body(channel)`; returns the parent's end of the two pipes and the child's id.
template <class Body>
std::pair<Channel, pid_t> spawn(Body body) {
    std::fflush(nullptr);  // the child must not print the parent's buffered output again
    int toChild[2];
    int toParent[2];
    // Either pipe failing ends the bench with 1.
    if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) std::exit(1);
    const pid_t pid = ::fork();
    // The child closes the pipe ends it does not use and keeps the read end of toChild and the
    // write end of toParent. Then it runs `body`. _exit skips the exit handlers and static
    // destructors of the state it inherited from the parent.
    if (pid == 0) {
        ::close(toChild[1]);
        ::close(toParent[0]);
        Channel channel{::fdopen(toChild[0], "r"), ::fdopen(toParent[1], "w")};
        body(channel);
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    // The parent reads what the child writes and writes what the child reads.
    return {Channel{::fdopen(toParent[0], "r"), ::fdopen(toChild[1], "w")}, pid};
}

// ---- The students' process -------------------------------------------------------------------

json histogramJSON(const LatencyHistogram& histogram) {
    // print reads these keys as microseconds and divides them by 1000 to show milliseconds.
    return {{"samples", histogram.count()},
            {"p50", histogram.percentile(0.50)},
            {"p95", histogram.percentile(0.95)},
            {"p99", histogram.percentile(0.99)},
            {"max", histogram.max()}};
}

// Per-student counts, video and sound latency histograms merged over all students, and the
// students' process CPU time.
json reportOf(const std::vector<StudentStatus>& statuses, double cpu) {
    json students = json::array();
    LatencyHistogram video;
    LatencyHistogram sound;
    for (const StudentStatus& s : statuses) {
        students.push_back({{"frames", s.tierPackets.count},
                            {"keyframes", s.tierPackets.keyframes},
                            {"gaps", s.tierPackets.sequenceGaps},
                            {"sound", s.sound.count},
                            {"soundGaps", s.sound.sequenceGaps}});
        video.merge(s.tierPackets.latencyUs);
        sound.merge(s.sound.latencyUs);
    }
    return {{"students", students},
            {"video", histogramJSON(video)},
            {"sound", histogramJSON(sound)},
            {"cpuSeconds", cpu}};
}

// The protocol runs in this order: publish the ports, wait for "report", send the report, wait for
// "exit", stop the peers, drain the queue. Port 0 lets the system pick each port, and listenPort()
// reads it back.
void runWebSocketStudents(const Case& c, int count, const std::string& address, Channel& channel) {
    Settings::setShared(std::make_shared<MemorySettingsStore>());
    SerialQueue mainQueue("velmora.bench.students");
    std::vector<std::unique_ptr<StudentPeer>> students;
    json ports = json::array();
    for (int i = 0; i < count; ++i) {
        StudentConfig config;
        config.bindAddress = address;
        config.port = 0;
        config.id = "bench-" + std::to_string(i);
        config.name = config.id;
        config.parameters = parametersFor(c);
        config.decode = false;  // the bench measures delivery, not decoding
        students.push_back(std::make_unique<StudentPeer>(config, mainQueue));
        // A student that fails to start ends this process with 1 before any port is published.
        if (!students.back()->start()) std::exit(1);
        ports.push_back(students.back()->listenPort());
    }
    channel.writeLine(ports.dump());
    // CPU counts from publishing the ports to the report request, so it includes accepting
    // connections and any TLS handshakes. The sender side starts its count only once every
    // connection is ready.
    const double cpuStart = cpuSeconds();
    channel.readLine();  // "report"
    std::vector<StudentStatus> statuses;
    for (auto& student : students) statuses.push_back(student->status());
    channel.writeLine(reportOf(statuses, cpuSeconds() - cpuStart).dump());
    channel.readLine();  // "exit"
    for (auto& student : students) student->stop();
    mainQueue.drain();
}

/// Raw TCP receivers: length-prefixed messages, counted with the same counters.
void runRawStudents(int count, const std::string& listenAddress, Channel& channel) {
    // The address is zero-filled, so sin_port is 0 and bind gets a port chosen by the system.
    // getsockname reads that port back. The backlog of 4 is plenty for one connection per
    // listener.
    std::vector<int> listeners;
    json ports = json::array();
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ipv4(listenAddress);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ports.push_back(ntohs(address.sin_port));
        listeners.push_back(fd);
    }
    channel.writeLine(ports.dump());
    const double cpuStart = cpuSeconds();

    struct Receiver {
        int fd = -1;
        Bytes buffer;
        StudentStats stats;
    };
    std::vector<std::unique_ptr<Receiver>> receivers;
    // Each blocking accept waits for that listener's one connection. A connection that arrives
    // earlier waits in the backlog, so the order of connects does not matter.
    for (int fd : listeners) {
        auto receiver = std::make_unique<Receiver>();
        receiver->fd = ::accept(fd, nullptr, nullptr);
        receivers.push_back(std::move(receiver));
    }
    // One epoll set serves all receivers; data.u64 holds the receiver's index in `receivers`.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        const int poller = ::epoll_create1(0);
        for (std::size_t i = 0; i < receivers.size(); ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, receivers[i]->fd, &event);
        }
        // Reads of up to 256 KB. epoll is level-triggered here, so data left in a socket wakes the
        // loop again on the next wait.
        std::vector<std::uint8_t> chunk(1 << 18);
        epoll_event events[64];
        while (!stop) {
            const int n = ::epoll_wait(poller, events, 64, 50);
            for (int e = 0; e < n; ++e) {
                Receiver& r = *receivers[events[e].data.u64];
                const ssize_t got = ::read(r.fd, chunk.data(), chunk.size());
                // End of stream or an error adds nothing for this wake.
                if (got <= 0) continue;
                r.buffer.insert(r.buffer.end(), chunk.begin(), chunk.begin() + got);
                std::size_t offset = 0;
                // Each message is a 4-byte big-endian length followed by the message. The loop
                // takes every complete message and stops at a partial one, whose bytes stay
                // buffered. For example, 10 buffered bytes whose length field says 8 leave 6 < 8,
                // so it waits for more data.
                while (r.buffer.size() - offset >= 4) {
                    const std::size_t size = loadBE32(r.buffer.data() + offset);
                    if (r.buffer.size() - offset - 4 < size) break;
                    const ByteSpan message(r.buffer.data() + offset + 4, size);
                    // runStream sends only tier-packet frames and sound packets, so anything
                    // without the tier magic is counted as sound.
                    if (hasMagic(message, MediaMagic::tierPacket))
                        r.stats.recordTierPacket(message);
                    else
                        r.stats.recordSoundCast(message);
                    offset += 4 + size;
                }
                // Only the consumed prefix is dropped, so a message split across reads completes
                // on a later pass.
                r.buffer.erase(r.buffer.begin(), r.buffer.begin() + offset);
            }
        }
        ::close(poller);
    });
    channel.readLine();  // "report"
    // The reader sees `stop` within its 50 ms wait timeout. The stats are read only after join, so
    // no thread is still updating them.
    stop = true;
    reader.join();
    std::vector<StudentStatus> statuses;
    for (auto& receiver : receivers) {
        StudentStatus status;
        receiver->stats.fill(status);
        statuses.push_back(std::move(status));
    }
    channel.writeLine(reportOf(statuses, cpuSeconds() - cpuStart).dump());
    channel.readLine();  // "exit"
}

// ---- The sender's process --------------------------------------------------------------------

json senderResult(const SentCounts& sent, const CPUUsage& cpu, double seconds) {
    return {{"frames", sent.frames},
            {"keyframes", sent.keyframes},
            {"sound", sent.soundPackets},
            {"bytesPerStudent", sent.bytesPerStudent},
            {"cpuSeconds", cpu.user + cpu.system},
            {"userSeconds", cpu.user},
            {"systemSeconds", cpu.system},
            {"switches", cpu.switches},
            {"seconds", seconds}};
}

// Connects to every student, waits up to 60 s for all connections to become ready, streams, waits
// 500 ms, reports, then waits for "exit". Any connection not ready by the deadline ends the
// process with 1.
void runWebSocketSender(const Case& c, const std::vector<std::uint16_t>& ports,
                        const std::string& address, double seconds, Channel& channel) {
    Settings::setShared(std::make_shared<MemorySettingsStore>());
    SerialQueue mainQueue("velmora.bench.main");
    std::vector<std::unique_ptr<PeerConnection>> connections;
    // Atomic because the state callbacks increment it while the wait loop below reads it.
    std::atomic<int> ready{0};
    for (std::uint16_t port : ports) {
        connections.push_back(std::make_unique<PeerConnection>(
            PeerEndpoint::hostPort(address, port), mainQueue, parametersFor(c)));
        connections.back()->setOnStateChange([&ready](PeerConnectionState state) {
            if (state == PeerConnectionState::ready) ++ready;
        });
        connections.back()->start();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (ready < static_cast<int>(ports.size()) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ready < static_cast<int>(ports.size())) {
        std::cerr << "only " << ready << " of " << ports.size() << " connections became ready\n";
        std::exit(1);
    }

    // The count starts after every connection is ready, so connecting and TLS handshakes are left
    // out of the sender's figure.
    const CPUUsage cpuStart = CPUUsage::now();
    const SentCounts sent =
        runStream(c.shape, seconds, [&](const SharedBytes& message, bool video, bool key) {
            for (auto& connection : connections) {
                if (video)
                    connection->sendPrepackedFrame(message, key, true);
                else
                    connection->sendSoundCast(message);
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the writers finish
    channel.writeLine(senderResult(sent, CPUUsage::now() - cpuStart, seconds).dump());
    channel.readLine();  // "exit"
    connections.clear();
    mainQueue.drain();
}

// The same stream as the WebSocket sender, written as length-prefixed messages with writev, so the
// ratio compares protocols on identical bytes.
void runRawSender(const Case& c, const std::vector<std::uint16_t>& ports,
                  const std::string& studentAddress, double seconds, Channel& channel) {
    std::vector<int> sockets;
    for (std::uint16_t port : ports) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = ipv4(studentAddress);
        address.sin_port = htons(port);
        // A student that cannot be reached ends the sender with 1.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
        // TCP_NODELAY stops small sound packets from waiting behind unacknowledged data.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockets.push_back(fd);
    }
    const CPUUsage cpuStart = CPUUsage::now();
    const SentCounts sent =
        runStream(c.shape, seconds, [&](const SharedBytes& message, bool, bool) {
            std::uint8_t prefix[4];
            // Big-endian length, matching loadBE32 on the student side.
            storeBE32(prefix, static_cast<std::uint32_t>(message->size()));
            for (int fd : sockets) {
                // Prefix and message go out in one gathered call per socket.
                iovec parts[2] = {{prefix, 4},
                                  {const_cast<std::uint8_t*>(message->data()), message->size()}};
                std::size_t left = 4 + message->size();
                while (left > 0) {
                    const ssize_t n = ::writev(fd, parts, 2);
                    // A failed write returns from the whole send callback, so the remaining
                    // sockets are skipped for this message.
                    if (n <= 0) return;
                    left -= static_cast<std::size_t>(n);
                    // Rare on loopback: a short write; finish it plainly.
                    std::size_t done = static_cast<std::size_t>(n);
                    // Advances both iovecs by the bytes written. After writing 2 bytes, the prefix
                    // keeps 2. After writing 104 of 4 + 300, the prefix is empty and the message
                    // has moved 100 bytes in.
                    for (auto& part : parts) {
                        const std::size_t take = std::min(done, part.iov_len);
                        part.iov_base = static_cast<std::uint8_t*>(part.iov_base) + take;
                        part.iov_len -= take;
                        done -= take;
                    }
                }
            }
        });
    // The same 500 ms wait as the WebSocket sender, so both are measured the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    channel.writeLine(senderResult(sent, CPUUsage::now() - cpuStart, seconds).dump());
    channel.readLine();
    for (int fd : sockets) ::close(fd);
}

// ---- Orchestration ---------------------------------------------------------------------------

struct Outcome {
    json sender;
    json students;
};

Outcome runCase(const Case& c, const Options& options, const Hosts& hosts) {
    // Students start first: the sender needs their listening ports before it can connect. Each
    // child enters its Host right after the fork, before it makes any thread or socket.
    auto [students, studentsPid] = spawn([&](Channel& channel) {
        enter(hosts.students);
        if (c.transport == Case::Transport::raw)
            runRawStudents(options.students, hosts.studentAddress, channel);
        else
            runWebSocketStudents(c, options.students, hosts.studentAddress, channel);
    });
    // The students' first line is the JSON array of their ports, read straight into a vector of
    // 16-bit ports in student order.
    const std::vector<std::uint16_t> ports = json::parse(students.readLine());
    auto [sender, senderPid] = spawn([&](Channel& channel) {
        enter(hosts.sender);
        if (c.transport == Case::Transport::raw)
            runRawSender(c, ports, hosts.studentAddress, options.seconds, channel);
        else
            runWebSocketSender(c, ports, hosts.studentAddress, options.seconds, channel);
    });
    Outcome outcome;
    // Blocks until the sender has streamed for the whole case and waited its 500 ms. Only then are
    // the students asked for their counts.
    outcome.sender = json::parse(sender.readLine());
    students.writeLine("report");
    outcome.students = json::parse(students.readLine());
    sender.writeLine("exit");
    // Both children are told to exit and then reaped, so no process of this case is still running
    // when the next case starts.
    students.writeLine("exit");
    ::waitpid(senderPid, nullptr, 0);
    ::waitpid(studentsPid, nullptr, 0);
    return outcome;
}

// Sender CPU seconds per stream second as a percent. For example, 0.25 s over a 5 s stream is 5 %.
double percentOfCore(const json& sender) {
    return 100.0 * sender["cpuSeconds"].get<double>() / sender["seconds"].get<double>();
}

void print(const Case& c, const Outcome& o, int students, std::optional<double> rawPercent) {
    const json& s = o.sender;
    const double seconds = s["seconds"];
    // Total offered rate across all students. About 1.2 Mbit/s each for 50 students gives roughly
    // 60 Mbit/s.
    const double mbitTotal = s["bytesPerStudent"].get<double>() * 8 * students / seconds / 1e6;
    const double cpu = percentOfCore(s);
    std::printf("%s: %s\n", c.name.c_str(), c.description.c_str());
    std::printf(
        "  offered: %d students x %.2f Mbit/s = %.1f Mbit/s for %.0f s (%llu frames, %llu "
        "keyframes, %llu sound packets each)\n",
        students, mbitTotal / students, mbitTotal, seconds,
        static_cast<unsigned long long>(s["frames"].get<std::uint64_t>()),
        static_cast<unsigned long long>(s["keyframes"].get<std::uint64_t>()),
        static_cast<unsigned long long>(s["sound"].get<std::uint64_t>()));
    // cpu / 100 turns a percent into seconds per stream second: 5 % prints as 0.050 s.
    std::printf("  sender CPU: %.3f s per stream second = %.2f %% of one core", cpu / 100, cpu);
    // The ratio is printed only when a raw baseline from an earlier case exists and is above zero.
    if (rawPercent && *rawPercent > 0) {
        std::printf("  (raw TCP %.2f %%, ratio %.2fx)", *rawPercent, cpu / *rawPercent);
    }
    std::printf("\n  sender user %.2f %% / system %.2f %%, %.0f context switches per second",
                100.0 * s["userSeconds"].get<double>() / seconds,
                100.0 * s["systemSeconds"].get<double>() / seconds,
                s["switches"].get<double>() / seconds);
    std::printf("\n  students' process CPU: %.2f %% of one core\n",
                100.0 * o.students["cpuSeconds"].get<double>() / seconds);

    // Minimums start at the largest value, so the first student sets them.
    std::uint64_t minFrames = UINT64_MAX, maxFrames = 0, totalFrames = 0, totalGaps = 0,
                  maxGaps = 0, minSound = UINT64_MAX, soundGaps = 0;
    for (const json& student : o.students["students"]) {
        const std::uint64_t frames = student["frames"];
        // Sequence gaps in the tier packets are reported as dropped deltas.
        const std::uint64_t gaps = student["gaps"];
        minFrames = std::min(minFrames, frames);
        maxFrames = std::max(maxFrames, frames);
        totalFrames += frames;
        totalGaps += gaps;
        maxGaps = std::max(maxGaps, gaps);
        minSound = std::min(minSound, student["sound"].get<std::uint64_t>());
        soundGaps += student["soundGaps"].get<std::uint64_t>();
    }
    const auto count = o.students["students"].size();
    std::printf(
        "  delivered frames per student: min %llu / mean %.1f / max %llu of %llu; dropped "
        "deltas: %llu in all, at most %llu per student\n",
        static_cast<unsigned long long>(minFrames),
        static_cast<double>(totalFrames) / static_cast<double>(count),
        static_cast<unsigned long long>(maxFrames),
        static_cast<unsigned long long>(s["frames"].get<std::uint64_t>()),
        static_cast<unsigned long long>(totalGaps), static_cast<unsigned long long>(maxGaps));
    std::printf("  sound packets per student: min %llu of %llu, lost %llu in all\n",
                static_cast<unsigned long long>(minSound),
                static_cast<unsigned long long>(s["sound"].get<std::uint64_t>()),
                static_cast<unsigned long long>(soundGaps));
    // to_string prints six decimals and substr keeps the first five characters. For example, 12
    // 345 µs becomes "12.345000" and prints as "12.34"; max keeps six characters.
    auto latency = [](const json& h) {
        return std::to_string(h["p50"].get<std::uint64_t>() / 1000.0).substr(0, 5) + " / " +
               std::to_string(h["p95"].get<std::uint64_t>() / 1000.0).substr(0, 5) + " / " +
               std::to_string(h["p99"].get<std::uint64_t>() / 1000.0).substr(0, 5) + " ms (max " +
               std::to_string(h["max"].get<std::uint64_t>() / 1000.0).substr(0, 6) + ")";
    };
    std::printf("  send->receive p50 / p95 / p99: video %s; sound %s\n\n",
                latency(o.students["video"]).c_str(), latency(o.students["sound"]).c_str());
    std::fflush(stdout);
}

// Splits on commas. An empty item between two commas becomes an empty name, which main reports as
// an unknown case.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
    return parts;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--two-hosts") {
            options.twoHosts = true;
        } else if (i + 1 < argc && arg == "--seconds") {
            options.seconds = std::stod(argv[++i]);
        } else if (i + 1 < argc && arg == "--students") {
            options.students = std::stoi(argv[++i]);
        } else if (i + 1 < argc && arg == "--cases") {
            options.cases = split(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: velmora-net-fanout-bench [--seconds N] [--students N] "
                         "[--cases raw,ws,wss,rawstress,stress,wssstress] [--two-hosts]\n");
            return 2;
        }
    }

    Hosts hosts;
    std::optional<TwoHosts> twoHosts;
    if (options.twoHosts) {
        // The sender is pinned to CPU 0 and the students to CPU 1, so two online CPUs are
        // required. Root is needed to make the namespaces.
        if (::geteuid() != 0 || ::sysconf(_SC_NPROCESSORS_ONLN) < 2) {
            std::fprintf(stderr, "--two-hosts needs root (network namespaces) and two CPUs\n");
            return 2;
        }
        twoHosts = TwoHosts::setUp();
        if (!twoHosts) {
            std::fprintf(stderr, "could not make the two network namespaces (ip netns, veth)\n");
            return 1;
        }
        // Each Host is filled as {namespace, CPU}.
        hosts.sender = {twoHosts->senderNetns, 0};
        hosts.students = {twoHosts->studentsNetns, 1};
        hosts.studentAddress = "10.231.0.2";
    }

    // Stress makes every frame 100 000 bytes, about 3 MB/s per student at 30 fps, and keeps the
    // room's sound.
    StreamShape room;
    StreamShape stress;
    stress.keyframeBytes = 100'000;
    stress.deltaBytes = 100'000;
    // Fields in order: name, description, transport, tls, writeBufferBytes, shape.
    std::map<std::string, Case> cases{
        {"raw",
         {"raw", "raw TCP, the same bytes length-prefixed (lower bound)", Case::Transport::raw,
          false, 0, room}},
        {"ws", {"ws", "WebSocket", Case::Transport::webSocket, false, 65'536, room}},
        {"wss", {"wss", "WebSocket over TLS-PSK", Case::Transport::webSocket, true, 65'536, room}},
        {"rawstress",
         {"rawstress", "stress, raw TCP: 100 KB frames at 30 fps", Case::Transport::raw, false, 0,
          stress}},
        {"stress",
         {"stress", "stress, WebSocket: 100 KB frames at 30 fps", Case::Transport::webSocket, false,
          65'536, stress}},
        {"wssstress",
         {"wssstress", "stress, WebSocket over TLS-PSK", Case::Transport::webSocket, true, 65'536,
          stress}},
    };
    if (options.twoHosts) {
        std::printf(
            "peer fan-out as two hosts (own network namespaces over veth, receive processing "
            "on each side's CPU; sender on CPU 0, students on CPU 1): %d students, %.0f s per "
            "case\n\n",
            options.students, options.seconds);
    } else {
        std::printf("peer fan-out on loopback: %d students, %.0f s per case\n\n", options.students,
                    options.seconds);
    }
    // Raw baselines are kept by name. A WebSocket case gets a ratio only if its raw counterpart
    // ran earlier in --cases; the default order satisfies this.
    std::map<std::string, double> rawPercent;
    for (const std::string& name : options.cases) {
        auto it = cases.find(name);
        if (it == cases.end()) {
            std::fprintf(stderr, "unknown case %s\n", name.c_str());
            if (twoHosts) twoHosts->tearDown();
            return 2;
        }
        const Outcome outcome = runCase(it->second, options, hosts);
        std::optional<double> baseline;
        // Stress cases are told apart by their delta size, which only the stress shape sets to 100
        // 000; each is then compared with rawstress instead of raw.
        const bool isStress = it->second.shape.deltaBytes == stress.deltaBytes;
        if (name == "raw" || name == "rawstress") {
            rawPercent[name] = percentOfCore(outcome.sender);
        } else if (auto raw = rawPercent.find(isStress ? "rawstress" : "raw");
                   raw != rawPercent.end()) {
            baseline = raw->second;
        }
        print(it->second, outcome, options.students, baseline);
    }
    if (twoHosts) twoHosts->tearDown();
    return 0;
}
