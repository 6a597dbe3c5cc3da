#include "app/HeadlessConsole.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "app/HeadlessStressTest.h"
#include "app/SessionUpdater.h"
#include "app/UpdateChecker.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "ops/DiagLog.h"
#include "ops/WiFiMonitor.h"
#include "platform/IdSource.h"
#include "platform/MainLoop.h"
#include "platform/MemoryTrim.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "protocol/ClassroomAuth.h"
#include "session/MulticastTransportSender.h"
#include "session/PINAdvice.h"
#include "session/ScreenPorts.h"
#include "session/TeacherViewModel.h"

namespace velmora {

namespace {

/// Prints the log lines appended since the last call.
class LogPrinter {
  public:
    explicit LogPrinter(const TeacherViewModel& session) : session(session) {}

    void printNew() {
        const auto& log = session.log();
        const std::uint64_t total = session.logLinesAppended();
        const std::uint64_t fresh = std::min<std::uint64_t>(total - printed, log.size());
        for (auto it = log.end() - static_cast<std::ptrdiff_t>(fresh); it != log.end(); ++it) {
            std::fprintf(stdout, "%s\n", it->c_str());
            DiagLog::log(*it);
        }
        std::fflush(stdout);
        printed = total;
    }

  private:
    const TeacherViewModel& session;
    std::uint64_t printed = 0;
};

/// Waits for SIGINT or SIGTERM (blocked in every thread) and ends the main loop.
std::thread signalWaiter(MainLoop& loop) {
    return std::thread([&loop] {
        ThreadName::setCurrent("velmora.signals");
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGUSR2);  // the console's own wake-up at exit
        int received = 0;
        sigwait(&signals, &received);
        if (received != SIGUSR2) loop.post([&loop] { loop.quit(); });
    });
}

/// --install-update: a newer release found by the check at start is downloaded, verified and
/// installed at once, and the console restarts into it. One attempt per run: a failed
/// preparation stays in the log and the session goes on.
class UpdateInstallDriver {
  public:
    UpdateInstallDriver(TeacherViewModel& session, MainLoop& loop) : session(session), loop(loop) {}

    void onChanges(const SessionChanges& changes) {
        if (!changes.test(static_cast<std::size_t>(SessionProperty::updates))) return;
        // Posted: the actions change the session's state, which notifies observers again.
        if (session.updateAvailable() && !downloadStarted) {
            downloadStarted = true;
            loop.post([this] { session.startInPlaceUpdate(); });
        } else if (session.stagedUpdateAppURL() && !restartStarted) {
            restartStarted = true;
            loop.post([this] { session.restartAndApplyUpdate(); });
        }
    }

  private:
    TeacherViewModel& session;
    MainLoop& loop;
    bool downloadStarted = false;  // main loop
    bool restartStarted = false;   // main loop
};

/// What the restart after an update starts the console with: its own arguments, except the
/// classroom PIN, which would stand in the restart script's command line for anyone to read.
/// A PIN from the command line reaches the new console through a pipe instead, and the
/// arguments say on which descriptor.
std::vector<std::string> relaunchArguments(const ConsoleOptions& options) {
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < options.normalized.size(); ++i) {
        if (options.normalized[i] == ClassroomAuth::pinArgument) {
            ++i;
            continue;
        }
        arguments.push_back(options.normalized[i]);
    }
    if (options.classroomPIN) {
        arguments.emplace_back(ConsoleArguments::pinDescriptorArgument);
        arguments.push_back(std::to_string(UpdateChecker::relaunchInputDescriptor));
    }
    return arguments;
}

}  // namespace

int HeadlessConsole::run(const ConsoleOptions& options) {
    MainLoop loop;
    std::thread waiter = signalWaiter(loop);
    auto settings = Settings::shared();
    SessionEnvironment environment{loop, *settings, IdSource::random(), peerConnectionFactory(),
                                   peerBrowserFactory()};
    environment.autoChime = options.autoChime;
    environment.autoBroadcast = options.autoBroadcast;
    environment.multicastSenders = multicastTransportSenderFactory();
    environment.wifi = WiFiMonitor::factory();
    std::unique_ptr<HeadlessStressTest> stress;
    if (options.stressTest) {
        stress = std::make_unique<HeadlessStressTest>(ConsoleStressTest::environment(loop),
                                                      *options.stressTest, options.stressReport);
        environment.stress = &stress->recorder();
    }
    ScreenPorts screen(loop);
    screen.attach(environment);
    // The release server is asked once at start unless the command line says not to (tests).
    SessionUpdater updater;
    if (options.updateCheck) {
        UpdateChecker::setMainLoop(std::shared_ptr<EventLoop>(std::shared_ptr<EventLoop>(), &loop));
        // The restart after an update ends this session the ordinary way.
        UpdateChecker::setQuitHandler([&loop] { loop.post([&loop] { loop.quit(); }); });
        UpdateChecker::setRelaunchArguments(relaunchArguments(options), options.classroomPIN);
        environment.updates = &updater;
    }
    int exitCode = 0;
    {
        TeacherViewModel session(std::move(environment));
        LogPrinter printer(session);
        UpdateInstallDriver installer(session, loop);
        session.changes().observe([&](const SessionChanges& changes) {
            if (changes.test(static_cast<std::size_t>(SessionProperty::log))) printer.printNew();
            if (options.installUpdate) installer.onChanges(changes);
        });
        if (const auto pin = ClassroomAuth::classroomPIN()) {
            if (auto warning = PINAdvice::warning(*pin)) session.appendLog(*warning);
        }
        session.appendLog(std::string("傳輸：") +
                          (ClassroomAuth::isTLSEnabled() ? "wss（由 PIN 衍生的 TLS-PSK）" : "ws"));
        session.start();
        for (const auto& target : options.connect) {
            const std::string name = target.host + ":" + std::to_string(target.port);
            session.connectDirect(target.host, target.port, name, PeerNodeRole::student);
        }
        if (stress) stress->start(session);
        // A console left broadcasting for days gives memory freed after a peak back.
        const EventLoop::TimerId trim = MemoryTrim::every(loop);
        loop.run();
        loop.cancel(trim);
        if (stress) stress->finish();
        session.appendLog("正在關閉所有連線…");
        printer.printNew();
        session.closeAll();
    }
    // A check still under way reports on its worker from now on, to nobody.
    if (options.updateCheck) {
        UpdateChecker::setMainLoop(nullptr);
        UpdateChecker::setQuitHandler({});
    }
    pthread_kill(waiter.native_handle(), SIGUSR2);
    waiter.join();
    DiagLog::log("velmora-teacher headless session ended");
    DiagLog::flush();
    return exitCode;
}

}  // namespace velmora
