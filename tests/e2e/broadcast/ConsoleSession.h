#pragma once

// The console side of the end-to-end broadcast tests: an in-process session with the real
// screen broadcaster (the private X server and PulseAudio of the test services), driven from
// the test thread through its main loop.

#include <future>

#include "integration/session/StudentSessionFixture.h"
#include "integration/student/StudentTestSupport.h"
#include "multicast/MulticastTransport.h"
#include "session/MulticastTransportSender.h"
#include "support/RunOnLoop.h"
#include "support/Tone.h"

namespace velmora::testing {

/// True when the private X server and PulseAudio are there.
inline bool haveScreenAndSound() {
    return std::getenv("DISPLAY") != nullptr && std::system("pactl info >/dev/null 2>&1") == 0;
}

class ConsoleSession {
  public:
    /// `senders` wraps the multicast senders (empty: the real ones).
    explicit ConsoleSession(MulticastSenderFactory senders = multicastTransportSenderFactory())
        : multicastSenders(std::move(senders)) {
        Settings::setShared(store);
    }
    ~ConsoleSession() {
        if (session) run([&] { session.reset(); });
        broadcast.control.reset();
        broadcast.screen.reset();
        mainLoop.drain();
    }

    /// Where the session connects: a student or relay program's address and port.
    using Target = DirectTarget;

    /// Starts the session with direct connections to the targets, in their order.
    void start(const std::vector<Target>& targets) {
        session = broadcast.startSession(mainLoop, *store, multicastSenders, targets);
    }
    std::size_t onlineCount() {
        return run([&] { return session->selectedOnlineIDs().size(); });
    }
    bool broadcastActive() {
        return run([&] { return session->broadcastActive(); });
    }
    /// A copy of the roster entry named `name` (empty when there is none).
    std::optional<::velmora::StudentPeer> peer(const std::string& name) {
        return run([&]() -> std::optional<::velmora::StudentPeer> {
            for (const auto& peer : session->peers())
                if (peer.name == name) return peer;
            return std::nullopt;
        });
    }
    std::string log() {
        return run([&] {
            std::string text;
            for (const auto& line : session->log()) text += "  " + line + "\n";
            return text;
        });
    }

    template <class Fn>
    auto run(Fn fn) -> decltype(fn()) {
        return runOn(mainLoop, std::move(fn));
    }

    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    SerialQueue mainLoop{"test.e2e.console"};
    std::unique_ptr<TeacherViewModel> session;

  private:
    MulticastSenderFactory multicastSenders;
    ScreenBroadcast broadcast;
};

}  // namespace velmora::testing
