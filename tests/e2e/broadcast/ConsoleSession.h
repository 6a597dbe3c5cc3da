#pragma once

// The console side of the end-to-end broadcast tests: an in-process session with the real
// screen broadcaster (the private X server and PulseAudio of the test services), driven from
// the test thread through its main loop.

#include <future>

#include "capture/ScreenBroadcaster.h"
#include "integration/student/StudentTestSupport.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/MulticastTransportSender.h"
#include "session/ScreenBroadcasterControl.h"
#include "session/TeacherViewModel.h"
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
        control.reset();
        screen.reset();
        mainLoop.drain();
    }

    /// Where the session connects: a student or relay program's address and port.
    struct Target {
        std::string host;
        std::uint16_t port = 0;
        std::string name;
        PeerNodeRole role = PeerNodeRole::student;
    };

    /// Starts the session with direct connections to the targets, in their order.
    void start(const std::vector<Target>& targets) {
        std::shared_ptr<EventLoop> loop(&mainLoop, [](EventLoop*) {});
        screen =
            std::make_shared<ScreenBroadcaster>(ScreenBroadcaster::Environment::standard(loop));
        control = std::make_unique<ScreenBroadcasterControl>(screen);
        run([&] {
            SessionEnvironment environment{mainLoop, *store, IdSource::random(),
                                           peerConnectionFactory()};
            environment.broadcaster = control.get();
            environment.multicastSenders = multicastSenders;
            session = std::make_unique<TeacherViewModel>(std::move(environment));
            session->start();
            for (const auto& target : targets)
                session->connectDirect(target.host, target.port, target.name, target.role, true);
        });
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
    std::shared_ptr<ScreenBroadcaster> screen;
    std::unique_ptr<ScreenBroadcasterControl> control;
};

}  // namespace velmora::testing
