// Throughput of the multicast datagram format against memcpy on this machine, in one run:
//   memcpy of the same payload sizes (the baseline),
//   chunk + parity build for 100 KB keyframes and 8 KB delta frames,
//   reassembly of the same messages with one random chunk lost in every parity group.
// Each figure is the best of several rounds timed on this thread's CPU clock, so time spent
// descheduled on a shared machine does not count, in MB/s of payload.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "multicast/ChunkReassembler.h"
#include "multicast/MulticastDatagram.h"

using namespace velmora;

namespace {

using D = MulticastDatagram;

// CPU time of the calling thread in seconds.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Keeps the compiler from dropping work whose result is never read.
inline void keep(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

Bytes randomPayload(std::size_t size, std::mt19937& rng) {
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Runs `iteration` (which handles `bytesPerIteration` payload bytes) for about `seconds` of
// this thread's CPU time and returns the rate in MB/s.
double timedRate(std::size_t bytesPerIteration, const std::function<void()>& iteration,
                 double seconds = 0.1) {
    std::size_t count = 0;
    const double start = threadSeconds();
    double now;
    do {
        for (int i = 0; i < 16; ++i) iteration();
        count += 16;
        now = threadSeconds();
    } while (now - start < seconds);
    return static_cast<double>(bytesPerIteration) * count / (now - start) / 1e6;
}

struct Workload {
    std::size_t bytes;
    std::function<void()> iteration;
};

Workload memcpyWorkload(std::size_t size) {
    std::mt19937 rng(1);
    auto src = std::make_shared<Bytes>(randomPayload(size, rng));
    auto dst = std::make_shared<Bytes>(size);
    return {size, [src, dst, size] {
                std::memcpy(dst->data(), src->data(), size);
                keep(dst->data());
            }};
}

Workload buildWorkload(std::size_t size) {
    std::mt19937 rng(2);
    auto payload = std::make_shared<Bytes>(randomPayload(size, rng));
    auto builder = std::make_shared<MulticastDatagramBuilder>();
    auto id = std::make_shared<std::uint32_t>(1);
    return {size, [payload, builder, id] {
                auto datagrams = builder->build(*payload, (*id)++);
                keep(datagrams.data());
            }};
}

// A set of messages as datagrams, each missing one random chunk per parity group.
struct LossyMessages {
    std::vector<Bytes> payloads;
    std::vector<std::vector<Bytes>> datagrams;
};

LossyMessages makeLossyMessages(std::size_t size, std::size_t messages) {
    std::mt19937 rng(3);
    LossyMessages out;
    MulticastDatagramBuilder builder;
    for (std::size_t m = 0; m < messages; ++m) {
        out.payloads.push_back(randomPayload(size, rng));
        std::vector<Bytes> kept;
        std::vector<Bytes> group;
        auto flushGroup = [&](bool hasParity) {
            // Lose one chunk of the group, unless it is a lone chunk without parity.
            std::size_t chunks = group.size() - (hasParity ? 1 : 0);
            std::size_t lost = hasParity ? rng() % chunks : chunks;
            for (std::size_t i = 0; i < group.size(); ++i) {
                if (i != lost) kept.push_back(std::move(group[i]));
            }
            group.clear();
        };
        for (const auto& d : builder.build(out.payloads.back(), 0)) {
            group.push_back(d.joined());
            if (hasMagic(d.header, D::fecMagic)) flushGroup(true);
        }
        if (!group.empty()) flushGroup(false);
        out.datagrams.push_back(std::move(kept));
    }
    return out;
}

struct ReassemblyState {
    LossyMessages set;
    ChunkReassembler reassembler;
    std::uint32_t nextID = 1;
    std::size_t message = 0;
    std::size_t fed = 0;
    std::size_t delivered = 0;

    // Feeds message m under a fresh identifier, as a sender would number it; returns what
    // came out whole.
    std::optional<ByteSpan> feed(std::size_t m) {
        for (Bytes& datagram : set.datagrams[m]) storeBE32(datagram.data() + 4, nextID);
        ++nextID;
        std::optional<ByteSpan> whole;
        for (const Bytes& datagram : set.datagrams[m]) {
            if (auto out = reassembler.receive(datagram)) whole = out;
        }
        return whole;
    }
};

Workload reassemblyWorkload(std::size_t size, std::shared_ptr<ReassemblyState>& state) {
    state = std::make_shared<ReassemblyState>();
    state->set = makeLossyMessages(size, 2);
    return {size, [state, size] {
                auto whole = state->feed(state->message);
                keep(whole ? whole->data() : nullptr);
                state->fed += 1;
                state->delivered += whole && whole->size() == size;
                state->message = (state->message + 1) % state->set.datagrams.size();
            }};
}

// Every message must come out whole and repaired.
void checkReassembly(ReassemblyState& state) {
    if (state.delivered != state.fed) {
        std::printf("  error: %zu of %zu messages delivered\n", state.delivered, state.fed);
    }
    for (std::size_t m = 0; m < state.set.datagrams.size(); ++m) {
        auto whole = state.feed(m);
        if (!whole || !std::equal(whole->begin(), whole->end(), state.set.payloads[m].begin(),
                                  state.set.payloads[m].end())) {
            std::printf("  error: message %zu not repaired\n", m);
        }
    }
}

}  // namespace

int main() {
    constexpr int rounds = 10;
    std::printf(
        "multicast datagram format throughput: MB/s of payload on this thread's CPU time,\n"
        "best of %d interleaved rounds, so each ratio compares figures taken under the\n"
        "same load\n",
        rounds);
    {
        constexpr std::size_t size = 64u << 20;
        Bytes src(size, 1), dst(size);
        double best = 0;
        for (int round = 0; round < 3; ++round) {
            best = std::max(best, timedRate(
                                      size,
                                      [&] {
                                          std::memcpy(dst.data(), src.data(), size);
                                          keep(dst.data());
                                      },
                                      0.3));
        }
        std::printf("memcpy 64 MB (main memory)          %9.0f MB/s\n", best);
    }

    struct Frame {
        const char* name;
        std::size_t size;
    } frames[] = {{"100 KB keyframe", 100'000}, {"8 KB delta frame", 8'000}};
    bool met = true;
    for (const Frame& frame : frames) {
        std::shared_ptr<ReassemblyState> state;
        Workload work[] = {memcpyWorkload(frame.size), buildWorkload(frame.size),
                           reassemblyWorkload(frame.size, state)};
        double best[3] = {0, 0, 0};
        for (int round = 0; round < rounds; ++round) {
            for (int w = 0; w < 3; ++w) {
                best[w] = std::max(best[w], timedRate(work[w].bytes, work[w].iteration));
            }
        }
        const double copy = best[0], build = best[1], reassembly = best[2];
        std::printf("%s\n", frame.name);
        std::printf("  memcpy (same size, baseline)      %9.0f MB/s\n", copy);
        std::printf(
            "  chunk + parity build              %9.0f MB/s  %.2fx memcpy (target >= 0.50x)\n",
            build, build / copy);
        std::printf(
            "  reassembly, 1 loss per group      %9.0f MB/s  %.2fx memcpy (target >= 0.25x)\n",
            reassembly, reassembly / copy);
        checkReassembly(*state);
        met = met && build / copy >= 0.5 && reassembly / copy >= 0.25;
    }
    std::printf("targets %s\n", met ? "met" : "NOT met");
    return 0;
}
