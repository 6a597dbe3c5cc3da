// Multicast send path on loopback and delivery under random loss.
//
// 1. Throughput: a 10 Mbit/s, 30 fps stream (a 150 KB keyframe every 60 frames, deltas sized
//    for the average rate) written through MulticastTransport to a group on 127.0.0.1, as fast
//    as the send queue allows (pacing included). Prints Mbit/s, datagrams/s and CPU ms per Mbit.
// 2. Loss: the same frame sizes through the datagram builder and the reassembler with each
//    datagram dropped at random (0.5, 1, 2, 5 %). Prints the delivered-frame ratio beside the
//    binomial ratio that one parity per eight chunks allows (a group survives at most one loss).
//
// Nothing leaves loopback: the sender is bound to 127.0.0.1 and TTL is 1.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastDatagram.h"
#include "multicast/MulticastTransport.h"

using namespace velmora;

namespace {

constexpr std::size_t keyframeSize = 150'000;
constexpr int gop = 60;
constexpr double streamBitsPerSecond = 10e6;
constexpr double fps = 30;

std::vector<Bytes> makeStream(int frames) {
    const double bytesPerGop = streamBitsPerSecond / 8 * gop / fps;
    const auto deltaSize = static_cast<std::size_t>((bytesPerGop - keyframeSize) / (gop - 1));
    std::mt19937 random(7);
    std::vector<Bytes> out;
    for (int i = 0; i < frames; ++i) {
        const bool key = i % gop == 0;
        Bytes frame(key ? keyframeSize : deltaSize);
        for (auto& b : frame) b = static_cast<std::uint8_t>(random());
        std::copy(MulticastTransport::videoMagic.begin(), MulticastTransport::videoMagic.end(),
                  frame.begin());
        frame[4] = key ? 1 : 0;
        out.push_back(std::move(frame));
    }
    return out;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t datagramCount(std::size_t size) {
    const std::size_t chunks = MulticastDatagram::chunkCount(size);
    std::size_t parity = chunks / 8;
    if (chunks >= 2 && chunks % 8 >= 2) parity += 1;
    return chunks + (chunks >= 2 ? parity : 0);
}

/// Probability that a frame survives: every parity group loses at most one datagram.
double theoreticalSurvival(std::size_t size, double p) {
    const std::size_t chunks = MulticastDatagram::chunkCount(size);
    if (chunks == 1) return 1 - p;
    double survive = 1;
    for (std::size_t start = 0; start < chunks; start += 8) {
        const std::size_t inGroup = std::min<std::size_t>(8, chunks - start);
        if (inGroup == 1) {
            survive *= 1 - p;
            continue;
        }
        const double n = static_cast<double>(inGroup + 1);
        survive *= std::pow(1 - p, n) + n * p * std::pow(1 - p, n - 1);
    }
    return survive;
}

void throughput(const std::vector<Bytes>& stream) {
    MulticastTransport sender;
    sender.startSender(7399, std::string("239.255.77.43"), std::string("127.0.0.1"));
    std::size_t bytes = 0;
    std::size_t datagrams = 0;
    const double cpuStart = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& frame : stream) {
        sender.send(frame);
        sender.drainSendQueue();  // never let the pending limit drop a frame here
        bytes += frame.size();
        datagrams += datagramCount(frame.size());
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const double mbit = bytes * 8 / 1e6;
    std::printf(
        "send: %zu frames (%.1f s of a 10 Mbit/s stream) in %.3f s: %.1f Mbit/s, "
        "%.0f datagrams/s, CPU %.2f ms per Mbit (%.1f %% of one core at 10 Mbit/s)\n",
        stream.size(), stream.size() / fps, wall, mbit / wall, datagrams / wall, cpu * 1e3 / mbit,
        cpu / (stream.size() / fps) * 100);
}

void lossRatios(const std::vector<Bytes>& stream, int rounds) {
    MulticastDatagramBuilder builder;
    std::mt19937 random(99);
    for (double p : {0.005, 0.01, 0.02, 0.05}) {
        ChunkReassembler reassembler;
        std::bernoulli_distribution lose(p);
        std::size_t delivered = 0;
        std::size_t total = 0;
        double theory = 0;
        std::uint32_t id = 1;
        for (int r = 0; r < rounds; ++r) {
            for (const auto& frame : stream) {
                bool got = false;
                for (const auto& d : builder.build(frame, id)) {
                    if (lose(random)) continue;
                    const Bytes datagram = d.joined();
                    if (reassembler.receive(datagram)) got = true;
                }
                ++id;
                ++total;
                if (got) ++delivered;
                theory += theoreticalSurvival(frame.size(), p);
            }
        }
        std::printf(
            "loss %.1f %%: delivered %.2f %% of %zu frames, theory %.2f %% "
            "(difference %+.2f points)\n",
            p * 100, 100.0 * delivered / total, total, 100.0 * theory / total,
            100.0 * (static_cast<double>(delivered) - theory) / total);
    }
    const Bytes sample(42'000);
    std::printf("reference: a 42 KB frame at 1 %% loss survives with %.2f %% in theory\n",
                100 * theoreticalSurvival(sample.size(), 0.01));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const auto stream = makeStream(static_cast<int>(seconds * fps));
    throughput(stream);
    lossRatios(stream, 10);
    return 0;
}
