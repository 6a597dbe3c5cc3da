// velmora-session-scale-bench: 50 reference students on loopback, discovered through the
// avahi-daemon when one runs (else reported directly by the bench), connected and greeted by
// the classroom session; then the session's main loop idles while the 3 s pings go on.
//
// Prints: the time from the first discovery to the last greeting (target ≤ 2 s on loopback)
// and the main thread's CPU per second while idle (target ≤ 0.5 % of a core; baseline: the
// target itself).
//
//   velmora-session-scale-bench [--students N] [--idle-seconds S] [--direct]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "StudentPeer.h"
#include "net/DiscoverySource.h"
#include "net/PeerBrowser.h"
#include "net/PeerLink.h"
#include "net/PeerTransport.h"
#include "ops/DiagLog.h"
#include "platform/IdSource.h"
#include "platform/MainLoop.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "session/TeacherViewModel.h"
#include "support/DirectDiscovery.h"
#include "support/ThreadCpu.h"

using namespace velmora;
using velmora::bench::DirectDiscovery;
using Steady = std::chrono::steady_clock;

namespace {

// Runs dbus-send against the system bus and asks the Avahi server for its state, with all output
// discarded. std::system returns 0 only when dbus-send exits 0, so a missing daemon, a missing
// dbus-send or no system bus all read as unreachable.
bool daemonReachable() {
    return std::system(
               "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
               "org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1") == 0;
}

/// Passes on only this run's students: the loopback daemon may hold others' services.
class FilteredDiscovery final : public DiscoverySource {
  public:
    FilteredDiscovery(std::unique_ptr<DiscoverySource> inner, std::string prefix,
                      std::function<void()> onFirst)
        : inner(std::move(inner)), prefix(std::move(prefix)), onFirst(std::move(onFirst)) {}
    void setOnPeerDiscovered(PeerBrowser::DiscoveredHandler handler) override {
        inner->setOnPeerDiscovered([this, handler](const PeerBrowser::DiscoveredPeer& peer) {
            // rfind(prefix, 0) == 0 is a starts-with test. Services of other runs, which carry
            // another pid in their prefix, never reach the handler or the first-discovery mark.
            if (peer.name.rfind(prefix, 0) != 0) return;
            // std::exchange empties onFirst before calling it, so the first-discovery time is
            // stamped once, at the first matching peer; later peers find it null.
            if (onFirst) std::exchange(onFirst, nullptr)();
            handler(peer);
        });
    }
    // Losses go through unfiltered, since only discoveries start a connection and a greeting.
    void setOnPeerLost(PeerBrowser::LostHandler handler) override {
        inner->setOnPeerLost(std::move(handler));
    }
    void start() override { inner->start(); }

  private:
    std::unique_ptr<DiscoverySource> inner;
    std::string prefix;
    std::function<void()> onFirst;
};

}  // namespace

int main(int argc, char** argv) {
    int count = 50;
    int idleSeconds = 15;
    bool direct = false;
    // A flag without a following value is skipped. atoi turns a non-number into 0, and zero
    // students makes the greeting wait end only at the 60 s limit.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--students") && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--idle-seconds") && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--direct"))
            direct = true;
    }
    // Settings are installed as the shared store before the session is built, so the session reads
    // this in-memory store.
    auto settings = std::make_shared<MemorySettingsStore>();
    Settings::setShared(settings);
    // The pid in the folder name keeps concurrent runs apart; the folder is removed at the end.
    const auto logFolder = std::filesystem::temp_directory_path() /
                           ("velmora-session-bench-" + std::to_string(::getpid()));
    DiagLog::setDirectoryForTesting(logFolder);
    if (!direct && !daemonReachable()) {
        std::printf("no avahi-daemon: the bench reports the students itself (--direct)\n");
        direct = true;
    }

    // For pid 4242 the students are named "bench-4242-0" to "bench-4242-49". Both the discovery
    // filter and the greeting count match on this prefix.
    const std::string prefix = "bench-" + std::to_string(::getpid()) + "-";
    SerialQueue studentQueue("velmora.bench.students");
    std::vector<std::unique_ptr<reference::StudentPeer>> students;
    std::vector<std::unique_ptr<PeerAdvertiser>> advertisers;
    std::vector<PeerBrowser::DiscoveredPeer> directPeers;
    for (int i = 0; i < count; ++i) {
        StudentConfig config;
        config.bindAddress = "127.0.0.1";
        // Port 0 lets the OS choose a free port, which is read back through listenPort() once the
        // student has started.
        config.port = 0;
        config.name = prefix + std::to_string(i);
        config.id = "id-" + config.name;
        config.parameters = PeerTransport::webSocketParameters();
        config.decode = false;  // the bench measures delivery, not decoding
        students.push_back(std::make_unique<reference::StudentPeer>(config, studentQueue));
        std::string error;
        if (!students.back()->start(&error)) {
            std::fprintf(stderr, "student %d: %s\n", i, error.c_str());
            return 1;
        }
        const std::uint16_t port = students.back()->listenPort();
        // Direct mode hands the loopback endpoint straight to DirectDiscovery. Otherwise an
        // advertiser publishes the student through Avahi and is kept alive until cleanup.
        if (direct) {
            directPeers.push_back({PeerEndpoint::hostPort("127.0.0.1", port),
                                   config.name,
                                   PeerNodeRole::student,
                                   config.id,
                                   {}});
        } else {
            advertisers.push_back(std::make_unique<PeerAdvertiser>(
                config.name, port, PeerNodeRole::student, config.id));
        }
    }

    MainLoop loop;
    Steady::time_point firstDiscovery{};
    Steady::time_point allGreeted{};
    DiscoverySourceFactory discovery;
    auto markFirst = [&] { firstDiscovery = Steady::now(); };
    if (direct) {
        // Both factories capture directPeers, prefix and markFirst by reference. These locals are
        // declared before the session, so they outlive it.
        discovery = [&](EventLoop& l) -> std::unique_ptr<DiscoverySource> {
            return std::make_unique<FilteredDiscovery>(
                std::make_unique<DirectDiscovery>(l, directPeers), prefix, markFirst);
        };
    } else {
        discovery = [&](EventLoop& l) -> std::unique_ptr<DiscoverySource> {
            return std::make_unique<FilteredDiscovery>(peerBrowserFactory()(l), prefix, markFirst);
        };
    }
    SessionEnvironment environment{loop, *settings, IdSource::random(), peerConnectionFactory(),
                                   discovery};
    TeacherViewModel session(std::move(environment));
    int greeted = 0;
    std::uint64_t seen = 0;
    session.changes().observe([&](const SessionChanges& changes) {
        if (!changes.test(static_cast<std::size_t>(SessionProperty::log))) return;
        const auto& log = session.log();
        // Only lines appended since the last call are scanned. The count is capped at the log's
        // size in case older lines are gone: seen 10, appended 13 and 5 held scans the last 3,
        // while appended 30 and 5 held scans all 5.
        const std::uint64_t fresh =
            std::min<std::uint64_t>(session.logLinesAppended() - seen, log.size());
        for (auto it = log.end() - static_cast<std::ptrdiff_t>(fresh); it != log.end(); ++it)
            greeted += it->rfind("學生上線: " + prefix, 0) == 0;
        seen = session.logLinesAppended();
        // The all-greeted time is taken once, and the loop is stopped right away so the idle phase
        // starts from a fresh run().
        if (greeted == count && allGreeted == Steady::time_point{}) {
            allGreeted = Steady::now();
            loop.quit();
        }
    });
    const auto started = Steady::now();
    session.start();
    // This 60 s guard ends a run that never completes. It is cancelled afterwards so it cannot cut
    // the idle phase short.
    const auto giveUp = loop.postAfter(std::chrono::seconds(60), [&] { loop.quit(); });
    loop.run();
    loop.cancel(giveUp);
    if (greeted < count) {
        std::printf("only %d of %d students greeted within 60 s\n", greeted, count);
        return 1;
    }
    const double discoveryToGreeted =
        std::chrono::duration<double>(allGreeted - firstDiscovery).count();
    const double startToDiscovery = std::chrono::duration<double>(firstDiscovery - started).count();

    // Idle: pings every 3 s to every student, nothing else.
    const double cpuBefore = bench::threadCpuSeconds();
    // The difference in turns counts how many times the idle loop woke.
    const auto turnsBefore = loop.turns();
    const auto idleStart = Steady::now();
    loop.postAfter(std::chrono::seconds(idleSeconds), [&] { loop.quit(); });
    loop.run();
    const double wall = std::chrono::duration<double>(Steady::now() - idleStart).count();
    const double cpu = bench::threadCpuSeconds() - cpuBefore;
    // For example, 0.075 s of thread CPU over 15 s of wall time gives 0.5 %, which prints as ratio
    // 1.00.
    const double percent = cpu / wall * 100.0;
    std::size_t latencies = session.latencies().size();

    std::printf("students:                         %d (%s)\n", count,
                direct ? "reported directly" : "discovered through avahi");
    std::printf("start → first discovery:          %.3f s\n", startToDiscovery);
    std::printf("first discovery → all greeted:    %.3f s (target ≤ 2 s, ratio %.2f)\n",
                discoveryToGreeted, discoveryToGreeted / 2.0);
    std::printf(
        "idle main loop:                   %.3f %% of a core over %.1f s, %llu turns, "
        "%zu latencies (target ≤ 0.5 %%, ratio %.2f)\n",
        percent, wall, static_cast<unsigned long long>(loop.turns() - turnsBefore), latencies,
        percent / 0.5);
    // Connections are closed first, then the advertisements are withdrawn, then the students are
    // stopped. After that, their queue is drained before the objects are destroyed at return.
    session.closeAll();
    advertisers.clear();
    for (auto& student : students) student->stop();
    studentQueue.drain();
    DiagLog::flush();
    // The error_code overload reports a failed removal instead of throwing, and the result is
    // ignored.
    std::error_code ignored;
    std::filesystem::remove_all(logFolder, ignored);
    return 0;
}
