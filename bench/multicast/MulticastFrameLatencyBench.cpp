// One video frame's way through the multicast send path, on the loopback of a network namespace
// of its own (needs root): the time from the frame's stamp to its reassembly by a receiver of
// this process, and the sending thread's CPU time per frame, for frames of 20 to 300 KB, with the
// group's other members (none, or 49 sockets drained in batches by another thread).
//
// The writer of MulticastTransport (one sendmmsg() per group of eight chunks and its parity, the
// 40 µs pacing pause spun) beside the baseline of one sendmsg() per datagram and a 40 µs sleep,
// both fed by the same datagram builder. On loopback the kernel delivers each datagram to every
// member inside the sender's call, so the drained members' cost is charged to the sender here,
// as it never is on a network where the switch copies the datagrams.

#include <arpa/inet.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "media/RelayFramePacket.h"
#include "multicast/MulticastDatagramWriter.h"
#include "multicast/MulticastTransport.h"
#include "support/LoadAverage.h"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t port = 7100;
constexpr const char* loopback = "127.0.0.1";
constexpr int framesPerCase = 120;

std::uint64_t threadCpuMicros() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

/// Members of the group that only take the datagrams off their sockets, a batch per wake.
class Drain {
  public:
    explicit Drain(int members) {
        poller = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < members; ++i) {
            const auto fd =
                MulticastTransport::makeReceiver(MulticastTransport::defaultGroup, port, loopback);
            if (!fd) continue;
            sockets.push_back(*fd);
            epoll_event event{EPOLLIN, {.fd = *fd}};
            ::epoll_ctl(poller, EPOLL_CTL_ADD, *fd, &event);
        }
        thread = std::thread([this] { run(); });
    }
    ~Drain() {
        stopping = true;
        thread.join();
        for (int fd : sockets) ::close(fd);
        ::close(poller);
    }

  private:
    void run() {
        static thread_local std::uint8_t buffers[64][2048];
        iovec parts[64];
        mmsghdr messages[64];
        while (!stopping) {
            epoll_event ready[64];
            const int n = ::epoll_wait(poller, ready, 64, 100);
            for (int i = 0; i < n; ++i) {
                for (;;) {
                    for (int m = 0; m < 64; ++m) {
                        parts[m] = {buffers[m], sizeof buffers[m]};
                        messages[m] = {};
                        messages[m].msg_hdr.msg_iov = &parts[m];
                        messages[m].msg_hdr.msg_iovlen = 1;
                    }
                    if (::recvmmsg(ready[i].data.fd, messages, 64, MSG_DONTWAIT, nullptr) <= 0)
                        break;
                }
            }
            ::usleep(1000);
        }
    }

    int poller = -1;
    std::vector<int> sockets;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

/// The timed member: records stamp → reassembly for every frame.
class TimedReceiver {
  public:
    TimedReceiver() {
        receiver.startReceiver(port, std::string(loopback), [this](ByteSpan payload) {
            const auto packet = RelayFramePacket::unpack(payload);
            if (!packet) return;
            const std::uint64_t now = RelayFramePacket::nowMicros();
            std::lock_guard lock(mutex);
            latencies.push_back(static_cast<double>(now - packet->timestampUs));
            received.notify_all();
        });
    }
    /// Waits for the `count`th frame (at most 200 ms).
    void waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        received.wait_for(lock, 200ms, [&] { return latencies.size() >= count; });
    }
    std::vector<double> take() {
        std::lock_guard lock(mutex);
        return std::exchange(latencies, {});
    }

  private:
    MulticastTransport receiver;
    std::mutex mutex;
    std::condition_variable received;
    std::vector<double> latencies;
};

using Writer = void (*)(int, const sockaddr_in&,
                        std::span<const MulticastDatagramBuilder::Datagram>);

/// One sendmsg() per datagram and a sleep at each pacing point.
void baselineWrite(int fd, const sockaddr_in& destination,
                   std::span<const MulticastDatagramBuilder::Datagram> datagrams) {
    for (const auto& datagram : datagrams) {
        iovec parts[2] = {
            {const_cast<std::uint8_t*>(datagram.header.data()), datagram.header.size()},
            {const_cast<std::uint8_t*>(datagram.payload.data()), datagram.payload.size()},
        };
        msghdr message{};
        message.msg_name = const_cast<sockaddr_in*>(&destination);
        message.msg_namelen = sizeof destination;
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        (void)::sendmsg(fd, &message, 0);
        if (datagram.pauseAfter)
            std::this_thread::sleep_for(
                std::chrono::microseconds(MulticastDatagram::pacingPauseMicros));
    }
}

struct Result {
    double p50 = 0;
    double p95 = 0;
    double cpu = 0;
    std::size_t received = 0;
};

Result runCase(Writer writer, std::size_t frameSize, TimedReceiver& timed) {
    const int fd = *MulticastTransport::makeSender(loopback);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    ::inet_pton(AF_INET, std::string(MulticastTransport::defaultGroup).c_str(),
                &destination.sin_addr);
    Bytes frame(frameSize, 0x5A);
    std::copy(MulticastTransport::videoMagic.begin(), MulticastTransport::videoMagic.end(),
              frame.begin());
    frame[4] = 0;
    MulticastDatagramBuilder builder;
    std::vector<double> cpu;
    // The receiver takes nothing at or below the last message it delivered.
    static std::uint32_t messageID = 1;
    timed.take();
    for (int i = 0; i < framesPerCase; ++i) {
        const Bytes packet =
            RelayFramePacket::pack(StreamTier::primary, static_cast<std::uint32_t>(i),
                                   RelayFramePacket::nowMicros(), frame);
        const std::uint64_t before = threadCpuMicros();
        writer(fd, destination, builder.build(packet, messageID++));
        cpu.push_back(static_cast<double>(threadCpuMicros() - before));
        timed.waitFor(static_cast<std::size_t>(i + 1));
        std::this_thread::sleep_for(10ms);
    }
    ::close(fd);
    const auto latencies = timed.take();
    return {percentile(latencies, 0.5), percentile(latencies, 0.95), percentile(cpu, 0.5),
            latencies.size()};
}

using bench::loadAverage;

}  // namespace

int main() {
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip link set lo multicast on && "
                    "ip route add 224.0.0.0/4 dev lo") != 0) {
        std::printf("skipped: needs root and network namespaces\n");
        return 77;
    }
    std::printf("frame stamp -> reassembled by one receiver, %d frames per case; load %.1f\n",
                framesPerCase, loadAverage());
    TimedReceiver timed;
    for (const int members : {0, 49}) {
        Drain drain(members);
        for (const std::size_t size : {20'000u, 60'000u, 100'000u, 300'000u}) {
            const Result base = runCase(baselineWrite, size, timed);
            const Result now = runCase(MulticastDatagramWriter::write, size, timed);
            std::printf(
                "%3zu KB, %2d other members: writer p50 %5.0f us p95 %5.0f us, send CPU %4.0f us "
                "(%zu/%d) | baseline p50 %5.0f us p95 %5.0f us, send CPU %4.0f us (%zu/%d) | p95 "
                "ratio %.2f\n",
                size / 1000, members, now.p50, now.p95, now.cpu, now.received, framesPerCase,
                base.p50, base.p95, base.cpu, base.received, framesPerCase, now.p95 / base.p95);
            std::fflush(stdout);
        }
    }
    std::printf("load %.1f\n", loadAverage());
    return 0;
}
