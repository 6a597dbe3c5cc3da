/*
 * Tests the desktop keep-awake backend from makeDesktopKeepAwakeBackend, driven through
 * DisplayKeepAlive, against fake services on a private D-Bus daemon and, for the X11 path, a
 * private Xvfb. Each test registers fake ScreenSaver or logind handlers that record their
 * arguments into a shared Calls record under its mutex. It passes the session bus, system bus and
 * display to the backend, then calls engage and release. It drains the SerialQueue worker before
 * checking the record, isHeld and the captured diagnostics. The diagnostic line lists the
 * facilities in the order ScreenSaver, logind, X11.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "FakeBus.h"
#include "ops/DisplayKeepAlive.h"
#include "platform/SerialQueue.h"
#include "support/DiagCapture.h"

namespace velmora {
namespace {

using testing::FakeBusService;
using testing::PrivateBus;

// The socket path does not exist, so connecting to this address fails at once and the backend
// moves on to its next facility.
constexpr const char* nowhere = "unix:path=/nonexistent/velmora-test-bus";

/// What the fake services received.
struct Calls {
    // Guards every field below, because the handlers run on each service's own thread while the
    // test thread reads the results.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> inhibits;  // (application, reason)
    // Cookies received by UnInhibit, in arrival order.
    std::vector<std::uint32_t> uninhibits;
    std::vector<std::vector<std::string>> logindInhibits;  // (what, who, why, mode)
    // Read end of the pipe from the most recent logind Inhibit; -1 until one arrives, closed in
    // TearDown.
    int inhibitorReadEnd = -1;
};

// The lambdas capture `calls` by reference, so it must outlive the service. A null Message answers
// the call with an error, which also happens when the arguments are not two strings.
void serveScreenSaver(FakeBusService& service, Calls& calls) {
    service.onMethod("org.freedesktop.ScreenSaver", "Inhibit", [&](DBusMessage* call) {
        const char* application = nullptr;
        const char* reason = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &application, DBUS_TYPE_STRING,
                                   &reason, DBUS_TYPE_INVALID)) {
            return dbus::Message();
        }
        std::lock_guard guard(calls.lock);
        calls.inhibits.emplace_back(application, reason);
        // The cookie is derived from the count after the push: the first Inhibit gets 41 and the
        // second 42, which is why the release test expects exactly {41}.
        dbus_uint32_t cookie = 40 + static_cast<dbus_uint32_t>(calls.inhibits.size());
        dbus::Message reply(dbus_message_new_method_return(call));
        dbus_message_append_args(reply.get(), DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID);
        return reply;
    });
    service.onMethod("org.freedesktop.ScreenSaver", "UnInhibit", [&](DBusMessage* call) {
        dbus_uint32_t cookie = 0;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID)) {
            return dbus::Message();
        }
        std::lock_guard guard(calls.lock);
        calls.uninhibits.push_back(cookie);
        return dbus::Message(dbus_message_new_method_return(call));
    });
}

/// logind hands out the write end of a pipe; the inhibitor lasts until every copy is closed,
/// which the test sees as end of file on the read end.
void serveLogind(FakeBusService& service, Calls& calls) {
    service.onMethod("org.freedesktop.login1.Manager", "Inhibit", [&](DBusMessage* call) {
        const char* args[4] = {};
        // The four strings are (what, who, why, mode), in the order logind's Inhibit takes them.
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &args[0], DBUS_TYPE_STRING,
                                   &args[1], DBUS_TYPE_STRING, &args[2], DBUS_TYPE_STRING, &args[3],
                                   DBUS_TYPE_INVALID)) {
            return dbus::Message();
        }
        int ends[2];
        // If the pipe cannot be created, the call is answered with an error rather than a reply
        // without a descriptor.
        if (::pipe(ends) != 0) return dbus::Message();
        dbus::Message reply(dbus_message_new_method_return(call));
        dbus_message_append_args(reply.get(), DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);
        ::close(ends[1]);  // the message holds its own copy
        // The read end is recorded under the lock so the test can later watch for end of file once
        // the backend closes its copy.
        std::lock_guard guard(calls.lock);
        calls.logindInhibits.push_back({args[0], args[1], args[2], args[3]});
        calls.inhibitorReadEnd = ends[0];
        return reply;
    });
}

/// True once every write end of the inhibitor pipe is closed.
bool inhibitorReleased(int readEnd, int waitMillis) {
    // With waitMillis 0 this only checks the current state. A timeout or poll error counts as
    // still held, and a readable byte is not a release; only a zero-byte read (EOF) is.
    pollfd wait{readEnd, POLLIN, 0};
    if (::poll(&wait, 1, waitMillis) <= 0) return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

class KeepAwakeBackendsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        bus = PrivateBus::start(why);
        // Without dbus-daemon every test is skipped rather than failed, and the test bodies rely
        // on `bus` being non-null.
        if (!bus) GTEST_SKIP() << "no private bus: " << why;
    }
    void TearDown() override {
        // Only the read end is closed here; the write end was closed in the handler and the
        // backend holds the other copy.
        if (calls.inhibitorReadEnd >= 0) ::close(calls.inhibitorReadEnd);
    }

    std::unique_ptr<DisplayKeepAlive> keepAliveOn(KeepAwakeFacilities facilities) {
        // The backend runs its calls on the fixture's worker, so every check first calls
        // worker.drain().
        return std::make_unique<DisplayKeepAlive>(makeDesktopKeepAwakeBackend(facilities), worker);
    }

    testing::DiagCapture diag{"keepawake-bus"};
    std::unique_ptr<PrivateBus> bus;
    Calls calls;
    SerialQueue worker{"velmora.keepawake.test"};
};

TEST_F(KeepAwakeBackendsTest, ScreenSaverEngagedTwiceReleasedOnceKeepsOneInhibition) {
    FakeBusService screenSaver(bus->address(), "org.freedesktop.ScreenSaver");
    serveScreenSaver(screenSaver, calls);
    ASSERT_TRUE(screenSaver.start());
    // Only the session bus is reachable and there is no display, so ScreenSaver is the only
    // facility that can succeed.
    auto keepAlive = keepAliveOn({bus->address(), nowhere, ""});

    keepAlive->engage();
    // A second engage adds a holder but must not send a second Inhibit.
    keepAlive->engage();
    worker.drain();
    {
        std::lock_guard guard(calls.lock);
        ASSERT_EQ(calls.inhibits.size(), 1u);
        EXPECT_EQ(calls.inhibits[0].second, "Velmora 正在接收教師屏幕廣播");
        EXPECT_FALSE(calls.inhibits[0].first.empty());
    }
    EXPECT_TRUE(keepAlive->isHeld());

    // One release out of two holders keeps the inhibition, so no UnInhibit is expected yet.
    keepAlive->release();
    worker.drain();
    {
        std::lock_guard guard(calls.lock);
        EXPECT_TRUE(calls.uninhibits.empty());
    }
    EXPECT_TRUE(keepAlive->isHeld());

    keepAlive->release();
    // An extra release must not send a second UnInhibit or flip the state back.
    keepAlive->release();  // unbalanced
    worker.drain();
    {
        std::lock_guard guard(calls.lock);
        EXPECT_EQ(calls.inhibits.size(), 1u);
        EXPECT_EQ(calls.uninhibits, std::vector<std::uint32_t>{41});
    }
    EXPECT_FALSE(keepAlive->isHeld());
    // A successful hold and release produce no diagnostic lines.
    EXPECT_TRUE(diag.messages().empty());
}

TEST_F(KeepAwakeBackendsTest, LogindIdleInhibitorWhenNoScreenSaverAnswers) {
    // The ScreenSaver name is absent from the session bus: the call fails at once (no
    // activation) and the system bus's logind takes over.
    FakeBusService logind(bus->address(), "org.freedesktop.login1");
    serveLogind(logind, calls);
    ASSERT_TRUE(logind.start());
    // Both buses point at the private daemon, where only the logind name is owned.
    auto keepAlive = keepAliveOn({bus->address(), bus->address(), ""});

    keepAlive->engage();
    worker.drain();
    ASSERT_TRUE(keepAlive->isHeld());
    // The read end is copied out under the lock and checked after the guard is released.
    int readEnd = -1;
    {
        std::lock_guard guard(calls.lock);
        ASSERT_EQ(calls.logindInhibits.size(), 1u);
        const auto& args = calls.logindInhibits[0];
        // Idle only: a "sleep" inhibitor would also block the teacher's own suspend.
        EXPECT_EQ(args[0], "idle");
        EXPECT_EQ(args[2], "Velmora 正在接收教師屏幕廣播");
        EXPECT_EQ(args[3], "block");
        readEnd = calls.inhibitorReadEnd;
    }
    // The zero wait makes this a non-blocking check that the backend still keeps its copy of the
    // write end.
    EXPECT_FALSE(inhibitorReleased(readEnd, 0)) << "the descriptor must stay open while held";

    keepAlive->release();
    worker.drain();
    EXPECT_FALSE(keepAlive->isHeld());
    // After release, up to ten seconds are allowed for the backend's copy to close and EOF to
    // appear.
    EXPECT_TRUE(inhibitorReleased(readEnd, 10000));
    EXPECT_TRUE(diag.messages().empty());
}

TEST_F(KeepAwakeBackendsTest, NoFacilityAtAllIsOneDiagnosticLine) {
    // No session bus, a system bus with no logind owner, and an empty display make all three
    // facilities fail.
    auto keepAlive = keepAliveOn({nowhere, bus->address(), ""});
    keepAlive->engage();
    worker.drain();
    EXPECT_FALSE(keepAlive->isHeld());
    // The holder count rises even though nothing is held, so a later release stays balanced.
    EXPECT_EQ(keepAlive->holders(), 1);
    const auto lines = diag.messages();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 is a starts-with check on the combined failure line.
    EXPECT_EQ(lines[0].rfind("保持屏幕喚醒失敗：ScreenSaver: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("; logind: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("; X11: no display"), std::string::npos) << lines[0];

    keepAlive->release();
    worker.drain();
    EXPECT_EQ(diag.messages().size(), 1u) << "nothing was held, so nothing fails on release";
}

/// An Xvfb of the test's own: the test changes the server-wide screen-saver timeout, which
/// must not blank the shared display that other tests capture.
class PrivateXServer {
  public:
    static std::unique_ptr<PrivateXServer> start(std::string& why) {
        // The server path is fixed; a missing or non-executable binary skips the test instead of
        // failing it.
        constexpr const char* server = "/usr/bin/Xvfb";
        if (::access(server, X_OK) != 0) {
            why = "Xvfb is not installed";
            return nullptr;
        }
        int ends[2];
        // O_CLOEXEC keeps both ends out of other children. The dup2 into descriptor 3 yields a
        // copy without that flag, so Xvfb can still write its display number there.
        if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], 3);  // -displayfd 3
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(server),
                        const_cast<char*>("-displayfd"),
                        const_cast<char*>("3"),
                        const_cast<char*>("-screen"),
                        const_cast<char*>("0"),
                        const_cast<char*>("320x240x24"),
                        const_cast<char*>("-nolisten"),
                        const_cast<char*>("tcp"),
                        nullptr};
        // The object exists before the spawn so posix_spawn fills its pid directly. On a failed
        // spawn, pid is reset to -1 so the destructor sends no signal.
        std::unique_ptr<PrivateXServer> x(new PrivateXServer);
        const int spawned = ::posix_spawn(&x->pid, server, &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        if (spawned != 0) x->pid = -1;
        std::string number;
        // Up to 300 empty polls of 100 ms, about 30 seconds, waiting for the newline that ends the
        // display number; EOF or a read error stops early.
        for (int waited = 0;
             spawned == 0 && waited < 300 && number.find('\n') == std::string::npos;) {
            pollfd wait{ends[0], POLLIN, 0};
            if (::poll(&wait, 1, 100) == 0) {
                ++waited;
                continue;
            }
            char buffer[32];
            const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(ends[0]);
        // Returning here destroys `x`, whose destructor stops and reaps a server that was spawned
        // but never reported.
        if (number.find('\n') == std::string::npos) {
            why = "Xvfb did not start";
            return nullptr;
        }
        // For example, "7\n" becomes ":7".
        x->display = ":" + number.substr(0, number.find('\n'));
        return x;
    }
    // SIGTERM followed by a blocking waitpid, so no zombie is left once the fixture ends.
    ~PrivateXServer() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    std::string display;

  private:
    PrivateXServer() = default;
    pid_t pid = -1;
};

/// Watches the screen saver from a client of its own.
class ScreenSaverObserver {
  public:
    explicit ScreenSaverObserver(const std::string& display)
        : connection(xcb_connect(display.c_str(), nullptr)) {
        // Uses the first screen's root window, the window the screen-saver query is made on.
        root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    }
    ~ScreenSaverObserver() { xcb_disconnect(connection); }

    /// Blank after `seconds` without input, starting now.
    void setTimeout(std::int16_t seconds) {
        // An interval of 0 sets only the idle timeout. The forced reset then restarts the idle
        // timer, which is what "starting now" relies on.
        xcb_set_screen_saver(connection, seconds, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
        xcb_force_screen_saver(connection, XCB_SCREEN_SAVER_RESET);
        // Without this round-trip the sleep in the test could start before the server applied the
        // new timeout.
        sync();
    }
    bool active() {
        auto* info = xcb_screensaver_query_info_reply(
            connection, xcb_screensaver_query_info(connection, root), nullptr);
        // A failed query (null reply) counts as not blanked.
        const bool on = info && info->state == XCB_SCREENSAVER_STATE_ON;
        std::free(info);
        return on;
    }

  private:
    /// Waits until the server has handled every request sent so far.
    void sync() {
        // GetInputFocus needs a reply, and the server answers requests in order, so receiving it
        // proves all earlier requests were handled.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    xcb_connection_t* connection;
    xcb_window_t root;
};

TEST_F(KeepAwakeBackendsTest, X11ScreenSaverSuspendedWhenNoBusFacilityAnswers) {
    std::string why;
    auto x = PrivateXServer::start(why);
    if (!x) GTEST_SKIP() << why;
    ScreenSaverObserver observer(x->display);

    // Neither bus can serve an inhibitor here, so only the X11 path can hold the screen.
    auto keepAlive = keepAliveOn({nowhere, bus->address(), x->display});
    keepAlive->engage();
    worker.drain();
    ASSERT_TRUE(keepAlive->isHeld()) << diag.messages().front();

    // Held: a one-second screen-saver timeout passes without the screen blanking.
    observer.setTimeout(1);
    // 2.5 seconds is well past the one-second timeout, so a blank would have happened if the saver
    // were not suspended.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_FALSE(observer.active());

    // Released: the timer runs again and the screen blanks.
    keepAlive->release();
    worker.drain();
    EXPECT_FALSE(keepAlive->isHeld());
    bool blanked = false;
    // Polls for up to 15 seconds (150 × 100 ms) for the resumed timer to blank the screen.
    for (int i = 0; i < 150 && !blanked; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        blanked = observer.active();
    }
    EXPECT_TRUE(blanked);
    EXPECT_TRUE(diag.messages().empty()) << diag.messages().front();
}

}  // namespace
}  // namespace velmora
