// Discovery against a real avahi-daemon (scripts/lib/services.d/avahi.sh runs one on loopback).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/PeerBrowser.h"
#include "net/PeerConnection.h"
#include "ops/DiagLog.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "support/DiagCapture.h"

// Declared so `spawn` can hand this process's environment to `posix_spawnp`, which lets each child
// see the same PATH and system bus settings as the test.
extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

// One browser event as the Collector stored it. For "found" and "lost" only the endpoint and name
// are filled; role, nodeID and txt keep their defaults.
struct Seen {
    std::string kind;  // "found", "discovered", "lost"
    PeerBrowser::DiscoveredPeer peer;
    // Read from the browser when the callback runs, not when the event is stored.
    // RestartedBrowserIgnoresTheOldOne relies on this to tell which start delivered each event.
    std::uint64_t generation = 0;
};

/// Collects browser events and lets a test wait for one that matches. Declare it before the
/// browser: an event may be delivered until the browser is destroyed.
class Collector {
  public:
    // All three callbacks funnel into `push`. `generation` is passed as a callable so each event
    // gets the value current at delivery. The lambdas capture `this`, so the collector must
    // outlive every callback the browser can still make.
    void attach(PeerBrowser& browser, std::function<std::uint64_t()> generation) {
        browser.setOnPeerFound(
            [this, generation](const PeerEndpoint& endpoint, const std::string& name) {
                // A find carries only an endpoint and a name, so it is wrapped in a DiscoveredPeer
                // with everything else left empty.
                PeerBrowser::DiscoveredPeer peer;
                peer.endpoint = endpoint;
                peer.name = name;
                push({"found", peer, generation()});
            });
        browser.setOnPeerDiscovered([this, generation](const PeerBrowser::DiscoveredPeer& peer) {
            push({"discovered", peer, generation()});
        });
        browser.setOnPeerLost([this, generation](const PeerEndpoint& endpoint) {
            PeerBrowser::DiscoveredPeer peer;
            peer.endpoint = endpoint;
            // The name comes from the endpoint's service name so that `named("lost", ...)` matches
            // the same advertised name as the find did.
            peer.name = endpoint.service.name;
            push({"lost", peer, generation()});
        });
    }

    // The predicate rescans the whole event list each time, so an event that arrived before this
    // call still matches. The first match in arrival order wins. `wait_for` checks the predicate
    // before sleeping and after every wakeup. The result stays empty only when nothing matched
    // within `timeout`.
    std::optional<Seen> waitFor(const std::function<bool(const Seen&)>& match,
                                std::chrono::seconds timeout = 20s) {
        std::unique_lock lock(mutex);
        std::optional<Seen> result;
        changed.wait_for(lock, timeout, [&] {
            for (const auto& seen : events) {
                if (match(seen)) {
                    result = seen;
                    return true;
                }
            }
            return false;
        });
        return result;
    }

    // Returns a copy made under the lock, so callers can iterate it while further events arrive.
    std::vector<Seen> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }

  private:
    // The lock is released before notifying, so a woken waiter can take the mutex at once.
    // `notify_all` wakes every waiter, and each one rechecks its own predicate.
    void push(Seen seen) {
        {
            std::lock_guard lock(mutex);
            events.push_back(std::move(seen));
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Seen> events;
};

// `std::system` returns 0 only when dbus-send exits successfully. A missing tool, bus or daemon
// all give a nonzero result and make SetUp skip the test.
bool daemonReachable() {
    // The daemon registers its D-Bus name once it runs; without it the browser only logs.
    return std::system(
               "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
               "org.freedesktop.Avahi.Server.GetState >/dev/null 2>&1") == 0;
}

// SetUp skips the whole suite without a daemon. `spawn` records every child, and TearDown
// terminates and reaps each recorded child, including any the test body already signalled.
class PeerDiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!daemonReachable()) {
            GTEST_SKIP() << "no avahi-daemon on the system bus (scripts/test starts one on lo)";
        }
        dir = DiagLog::logPath().parent_path();  // the log capture's folder, removed with it
        std::filesystem::create_directories(dir);
        // The pid makes every advertised name and id unique to this test process. Processes
        // sharing one daemon, or adverts left over from an earlier run, cannot satisfy a `named`
        // match.
        suffix = std::to_string(::getpid());
    }

    void TearDown() override {
        // SIGTERM followed by a blocking `waitpid` reaps each child, so none is left running or
        // unreaped after the test.
        for (pid_t pid : children) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }

    /// Starts a program that ends with this test process, even when the test crashes: a
    /// student left running would keep advertising itself to every later mDNS daemon.
    pid_t spawn(std::vector<std::string> args) {
        // setpriv runs first with a parent-death signal of TERM and then execs the real command in
        // the same process. The pid recorded below is therefore the program's own pid.
        args.insert(args.begin(), {"setpriv", "--pdeathsig", "TERM"});
        std::vector<char*> argv;
        // The pointers refer into `args`' strings, which stay alive until `posix_spawnp` has
        // copied them. The list must end with a null pointer.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        // On failure nothing is recorded and -1 is returned, which is why callers assert the pid
        // is greater than 0.
        if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
        children.push_back(pid);
        return pid;
    }

    // Captures the diagnostic log under the name "discovery". Its text is appended to connection
    // failures in ReferenceStudentsAdvertiseThemselves.
    testing::DiagCapture diag{"discovery"};
    std::filesystem::path dir;
    std::string suffix;
    std::vector<pid_t> children;
};

// Captures `kind` and `name` by value, so the predicate stays valid after the caller's strings are
// gone.
auto named(const std::string& kind, const std::string& name) {
    return [kind, name](const Seen& seen) { return seen.kind == kind && seen.peer.name == name; };
}

// Three in-process advertisers with different roles and ids exercise the TXT decoding. A TXT
// change is then checked to arrive as a discovery only, and a withdrawal as a loss.
TEST_F(PeerDiscoveryTest, StudentsAppearChangeAndDisappear) {
    Collector collector;
    PeerBrowser browser;
    collector.attach(browser, [&] { return browser.generation(); });
    browser.start();

    const std::string names[3] = {"Student A " + suffix, "Student B " + suffix,
                                  "Relay C " + suffix};
    auto a = std::make_unique<PeerAdvertiser>(names[0], 4477, PeerNodeRole::student, "id-a");
    auto b = std::make_unique<PeerAdvertiser>(names[1], 4478, PeerNodeRole::student, "");
    auto c = std::make_unique<PeerAdvertiser>(names[2], 4479, PeerNodeRole::relay, "id-c");

    auto seenA = collector.waitFor(named("discovered", names[0]));
    auto seenB = collector.waitFor(named("discovered", names[1]));
    auto seenC = collector.waitFor(named("discovered", names[2]));
    ASSERT_TRUE(seenA && seenB && seenC);
    EXPECT_EQ(seenA->peer.role, PeerNodeRole::student);
    EXPECT_EQ(seenA->peer.nodeID, "id-a");
    // B was advertised with an empty id, which the browser reports as no nodeID at all.
    EXPECT_EQ(seenB->peer.nodeID, std::nullopt);
    EXPECT_EQ(seenC->peer.role, PeerNodeRole::relay);
    EXPECT_EQ(seenC->peer.nodeID, "id-c");
    EXPECT_TRUE(collector.waitFor(named("found", names[0])));
    EXPECT_EQ(seenA->peer.endpoint.kind, PeerEndpoint::Kind::service);

    // The service endpoint resolves to the advertised port.
    const auto resolved = resolvePeerService(seenC->peer.endpoint.service);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port, 4479);

    // A TXT change is reported again as a discovery, never as a new find.
    b->updateTXT(PeerNodeRole::student, "id-b", {{"v", "2"}});
    auto changedB = collector.waitFor([&](const Seen& seen) {
        return seen.kind == "discovered" && seen.peer.name == names[1] &&
               seen.peer.nodeID == "id-b";
    });
    ASSERT_TRUE(changedB);
    EXPECT_EQ(changedB->peer.txt.at("v"), "2");

    // Stopping one reports it lost.
    a.reset();
    auto lostA = collector.waitFor(named("lost", names[0]));
    ASSERT_TRUE(lostA);
    EXPECT_EQ(lostA->peer.endpoint, seenA->peer.endpoint);

    // Counts B's finds over the whole run. The TXT update must not have produced a second one.
    int foundB = 0;
    for (const auto& seen : collector.snapshot())
        foundB += seen.kind == "found" && seen.peer.name == names[1];
    EXPECT_EQ(foundB, 1);
}

// The service comes from a separate avahi-publish-service process. The `role=Relay` and `id=pub-1`
// TXT entries must decode to the relay role and that node id, proving discovery does not depend on
// PeerAdvertiser.
TEST_F(PeerDiscoveryTest, IndependentPublisherIsFound) {
    Collector collector;
    PeerBrowser browser;
    collector.attach(browser, [&] { return browser.generation(); });
    browser.start();
    const std::string name = "Published " + suffix;
    ASSERT_GT(spawn({"avahi-publish-service", name, "_classroom-ctrl._tcp", "4480", "role=Relay",
                     "id=pub-1"}),
              0);
    auto seen = collector.waitFor(named("discovered", name));
    ASSERT_TRUE(seen) << "avahi-publish-service's service was not reported";
    EXPECT_EQ(seen->peer.role, PeerNodeRole::relay);
    EXPECT_EQ(seen->peer.nodeID, "pub-1");
}

// The advertiser exists before browsing begins. `start` is called twice, so the first session is
// replaced before any event can be checked.
TEST_F(PeerDiscoveryTest, RestartedBrowserIgnoresTheOldOne) {
    Collector collector;
    PeerBrowser browser;
    collector.attach(browser, [&] { return browser.generation(); });
    const std::string name = "Restart " + suffix;
    PeerAdvertiser advertiser(name, 4481, PeerNodeRole::student, "r-1");
    browser.start();
    browser.start();
    // Read after the second start. Every recorded event must carry exactly this value, and only
    // one find may exist, or the replaced session's events leaked through.
    const auto current = browser.generation();
    ASSERT_TRUE(collector.waitFor(named("discovered", name)));
    // Every delivered event came while the second browser was current.
    for (const auto& seen : collector.snapshot()) EXPECT_EQ(seen.generation, current);
    int finds = 0;
    for (const auto& seen : collector.snapshot())
        finds += seen.kind == "found" && seen.peer.name == name;
    EXPECT_EQ(finds, 1);

    browser.stop();
    // Stopping must move the generation past the value the session ran under.
    EXPECT_GT(browser.generation(), current);
}

// Runs the real student program three times, each with port 0 and its own status file in the
// capture folder. The test checks advertising, one connection to a discovered endpoint, and the
// loss after SIGTERM.
TEST_F(PeerDiscoveryTest, ReferenceStudentsAdvertiseThemselves) {
    Collector collector;
    PeerBrowser browser;
    collector.attach(browser, [&] { return browser.generation(); });
    browser.start();

    struct Student {
        std::string name, role, id;
        pid_t pid = -1;
    };
    // Ids carry the pid suffix so they are unique to this run, just as the names are.
    std::vector<Student> students{{"Desk 1 " + suffix, "student", "s1-" + suffix},
                                  {"Desk 2 " + suffix, "student", "s2-" + suffix},
                                  {"Relay 3 " + suffix, "relay", "r3-" + suffix}};
    for (auto& student : students) {
        student.pid =
            spawn({VELMORA_STUDENT_PROGRAM, "--port", "0", "--bind", "127.0.0.1", "--name",
                   student.name, "--role", student.role, "--id", student.id, "--status-interval",
                   "0", "--status-file", (dir / (student.id + ".json")).string()});
        ASSERT_GT(student.pid, 0);
    }
    for (const auto& student : students) {
        auto seen = collector.waitFor(named("discovered", student.name));
        ASSERT_TRUE(seen) << student.name << " was not discovered";
        EXPECT_EQ(rawValue(seen->peer.role), student.role);
        EXPECT_EQ(seen->peer.nodeID, student.id);
    }

    // A discovered endpoint connects: the browser installed the Avahi resolver. The console
    // connects again after a failed attempt, and so does this test, reporting every failure
    // with the diagnostic log and whether the student still runs.
    {
        // Replaces the process-wide settings with an empty in-memory store for the rest of this
        // process.
        Settings::setShared(std::make_shared<MemorySettingsStore>());  // no PIN: plain ws
        auto seen = collector.waitFor(named("discovered", students[0].name));
        ASSERT_TRUE(seen);
        std::string failures;
        bool connected = false;
        // At most three attempts; the loop ends at the first one that reaches ready.
        for (int attempt = 1; attempt <= 3 && !connected; ++attempt) {
            // Declared before `connection`, as are `settled` and `reported`. `connection` is
            // therefore destroyed first, and its callback can never touch a queue, promise or flag
            // that is already gone.
            SerialQueue commands("velmora.test.cmd");
            std::promise<PeerConnectionState> settled;
            std::atomic<bool> reported{false};
            const auto started = std::chrono::steady_clock::now();
            PeerConnection connection(seen->peer.endpoint, commands);
            connection.setOnStateChange([&](PeerConnectionState state) {
                const bool final =
                    state == PeerConnectionState::ready || state == PeerConnectionState::failed;
                // Setting a promise twice throws `std::future_error`. The exchange lets only the
                // first final state, ready or failed, through, even if a later failed state
                // follows the close.
                if (final && !reported.exchange(true)) settled.set_value(state);
            });
            connection.start();
            auto outcome = settled.get_future();
            // `outcome.get()` runs only when the future is ready, thanks to the short-circuit, so
            // it never blocks.
            connected = outcome.wait_for(20s) == std::future_status::ready &&
                        outcome.get() == PeerConnectionState::ready;
            if (!connected) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started);
                failures += "attempt " + std::to_string(attempt) + " failed after " +
                            std::to_string(elapsed.count()) + " ms\n";
            }
            connection.close();
            // Draining after `close` lets queued work on `commands` finish before the per-attempt
            // objects go out of scope.
            commands.drain();
            // Backs off 500 ms after the first failure and 1000 ms after the second. There is no
            // wait after the last attempt.
            if (!connected && attempt < 3) std::this_thread::sleep_for(attempt * 500ms);
        }
        if (!failures.empty()) {
            int status = 0;
            // With WNOHANG, `waitpid` returns the pid only if the student has already exited, and
            // reaps it. It returns 0 while the student still runs, and then nothing is added.
            if (::waitpid(students[0].pid, &status, WNOHANG) == students[0].pid) {
                failures +=
                    "the student has ended: " +
                    (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                         : "status " + std::to_string(WEXITSTATUS(status))) +
                    "\n";
            }
            failures += diag.text();
        }
        EXPECT_TRUE(connected) << "a discovered student did not accept the connection\n"
                               << failures;
        // A connection that succeeded only after retries still passes, but the earlier failures
        // are printed for inspection.
        if (connected && !failures.empty()) std::cerr << failures;
    }

    ::kill(students[1].pid, SIGTERM);
    EXPECT_TRUE(collector.waitFor(named("lost", students[1].name)))
        << "a stopped student was not reported lost";
}

}  // namespace
}  // namespace velmora
