// velmora-router-fanout-bench: the broadcast router's own cost per frame and per sound packet
// with 50 targets whose links only take the shared bytes (the connections' work is excluded).
//
// Prints the mean time per frame for unicast to 50 students, for relay mode (4 relays on the
// two tiers and 46 students served directly) and per sound packet to 50 students, each beside
// the target of 20 µs per frame, and the one unavoidable copy (a memcpy of the frame) as the
// baseline.
//
//   velmora-router-fanout-bench [--frames N] [--frame-bytes B]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/MainLoop.h"
#include "session/BroadcastRouter.h"

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

/// A link that keeps the last buffer it was given and counts the calls.
class CountingLink final : public PeerLink {
  public:
    void start() override {}
    void send(const CommandMessage&) override {}
    void sendPrepackedFrame(SharedBytes data, bool, bool) override {
        last = std::move(data);
        ++frames;
    }
    void sendSoundCast(SharedBytes packet) override {
        last = std::move(packet);
        ++sounds;
    }
    void close() override {}
    bool isClosedState() const override { return false; }
    std::optional<PeerEndpoint> remoteEndpoint() const override { return std::nullopt; }
    void setOnStateChange(std::function<void(PeerConnectionState)>) override {}
    void setOnCommand(std::function<void(CommandMessage)>) override {}
    void setOnKeyframeNeeded(std::function<void()>) override {}
    void setOnConnectionLost(std::function<void()>) override {}

    SharedBytes last;
    std::uint64_t frames = 0;
    std::uint64_t sounds = 0;
};

Bytes videoFrame(std::size_t size, bool key) {
    Bytes frame(size, 0x5A);
    std::memcpy(frame.data(), "VLHV", 4);
    frame[4] = key ? 1 : 0;
    return frame;
}

template <class Fn>
double microsPerCall(int calls, Fn&& fn) {
    for (int i = 0; i < std::min(calls / 10, 200); ++i) fn(i);  // warm-up
    const auto start = Steady::now();
    for (int i = 0; i < calls; ++i) fn(i);
    return std::chrono::duration<double, std::micro>(Steady::now() - start).count() / calls;
}

void print(const char* what, double micros, double baseline) {
    std::printf("%-44s %8.2f µs   %5.2f × target (20 µs)   %6.1f × memcpy baseline\n", what, micros,
                micros / 20.0, micros / baseline);
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 20'000;
    std::size_t frameBytes = 60'000;  // a 1080p delta frame of a busy screen
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--frame-bytes") == 0)
            frameBytes = static_cast<std::size_t>(std::atoll(argv[i + 1]));
    }
    MainLoop loop;  // the clock; the statistics reports queue on it and are never run
    BroadcastRouter router(loop, nullptr, nullptr, [](std::int64_t, std::int64_t) {});
    std::vector<std::shared_ptr<CountingLink>> links;
    BroadcastRouter::Links all;
    for (int i = 0; i < 50; ++i) {
        links.push_back(std::make_shared<CountingLink>());
        all.push_back(links.back());
    }
    const Bytes key = videoFrame(frameBytes, true);
    const Bytes delta = videoFrame(frameBytes, false);

    Bytes copy(frameBytes + 18);
    const double baseline = microsPerCall(frames, [&](int i) {
        std::memcpy(copy.data() + 18, (i % 30 == 0 ? key : delta).data(), frameBytes);
    });

    BroadcastRouter::Snapshot unicast;
    unicast.isActive = true;
    unicast.targets = all;
    router.setSnapshot(unicast);
    const double perFrame =
        microsPerCall(frames, [&](int i) { router.onFrame(i % 30 == 0 ? key : delta); });

    BroadcastRouter::Snapshot relays;
    relays.isActive = true;
    relays.useRelayVLT2 = true;
    relays.primaryTargets = {all[0], all[2], all[3]};
    relays.secondaryTargets = {all[1]};
    relays.targets = {all[0], all[1], all[2], all[3]};
    relays.directTargets.assign(all.begin() + 4, all.end());
    router.setSnapshot(relays);
    const double perRelayFrame = microsPerCall(frames, [&](int i) {
        router.onSimulcastFrame(StreamTier::primary, i % 30 == 0 ? key : delta);
    });

    router.setSnapshot(unicast);
    const Bytes sound(400, 0x33);
    const double perSound = microsPerCall(frames, [&](int) { router.onSoundCastPacket(sound); });

    std::uint64_t received = 0;
    for (const auto& link : links) received += link->frames;
    std::printf("broadcast router, 50 targets, %d frames of %zu bytes (%llu frame hand-overs)\n",
                frames, frameBytes, static_cast<unsigned long long>(received));
    std::printf("%-44s %8.2f µs\n", "baseline: memcpy of one frame", baseline);
    print("unicast frame to 50 students", perFrame, baseline);
    print("relay mode frame (4 relays, 46 direct)", perRelayFrame, baseline);
    print("sound packet to 50 students", perSound, baseline);
    return perFrame <= 20.0 ? 0 : 1;
}
