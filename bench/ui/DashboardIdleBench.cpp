// velmora-dashboard-idle-bench: the console's window with 50 connected reference students
// (one process, 50 loopback listeners, reported directly), idle while the 3 s pings go on.
//
// Prints: the GUI thread's CPU while idle (target ≤ 2 % of a core; baseline: the target itself),
// and per ping round (one pong burst of every student) the dashboard's refreshes and the
// window's paint passes (target: one of each).
//
//   velmora-dashboard-idle-bench [--students N] [--idle-seconds S]
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM or a DISPLAY says otherwise.
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "StudentPeer.h"
#include "app/ConsoleStressTest.h"
#include "app/QtEventLoop.h"
#include "app/TeacherWindow.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "net/PeerTransport.h"
#include "ops/DiagLog.h"
#include "ops/WiFiMonitor.h"
#include "platform/IdSource.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "session/TeacherViewModel.h"
#include "support/DirectDiscovery.h"
#include "support/ThreadCpu.h"
#include "ui/DashboardActions.h"
#include "ui/DeltaStudioView.h"
#include "ui/VelmoraAppState.h"

using namespace velmora;
using velmora::bench::DirectDiscovery;
using Steady = std::chrono::steady_clock;

namespace {

/// Counts the window's paint passes: one UpdateRequest per repaint of the window.
struct PaintCounter : QObject {
    QWidget* window = nullptr;
    std::uint64_t passes = 0;
    bool eventFilter(QObject* target, QEvent* event) override {
        if (target == window && event->type() == QEvent::UpdateRequest) ++passes;
        return false;
    }
};

/// Runs Qt's own loop (blocking, as the application does) for `span` or until `done`.
void runFor(std::chrono::milliseconds span, const std::function<bool()>& done = {}) {
    QEventLoop wait;
    QTimer::singleShot(span, &wait, &QEventLoop::quit);
    QTimer check;
    if (done) {
        QObject::connect(&check, &QTimer::timeout, &wait, [&] {
            if (done()) wait.quit();
        });
        check.start(100);
    }
    wait.exec();
}

}  // namespace

int main(int argc, char** argv) {
    int count = 50;
    int idleSeconds = 15;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--students") && i + 1 < argc) count = std::atoi(argv[++i]);
        if (!std::strcmp(argv[i], "--idle-seconds") && i + 1 < argc)
            idleSeconds = std::atoi(argv[++i]);
    }
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    auto settings = std::make_shared<MemorySettingsStore>();
    Settings::setShared(settings);
    const auto logFolder = std::filesystem::temp_directory_path() /
                           ("velmora-dashboard-bench-" + std::to_string(::getpid()));
    DiagLog::setDirectoryForTesting(logFolder);

    SerialQueue studentQueue("velmora.bench.students");
    std::vector<std::unique_ptr<reference::StudentPeer>> students;
    std::vector<PeerBrowser::DiscoveredPeer> peers;
    for (int i = 0; i < count; ++i) {
        StudentConfig config;
        config.bindAddress = "127.0.0.1";
        config.port = 0;
        config.name = "學生-" + std::to_string(i + 1);
        config.id = "bench-" + std::to_string(i);
        config.parameters = PeerTransport::webSocketParameters();
        students.push_back(std::make_unique<reference::StudentPeer>(config, studentQueue));
        std::string error;
        if (!students.back()->start(&error)) {
            std::fprintf(stderr, "student %d: %s\n", i, error.c_str());
            return 1;
        }
        peers.push_back({PeerEndpoint::hostPort("127.0.0.1", students.back()->listenPort()),
                         config.name,
                         PeerNodeRole::student,
                         config.id,
                         {}});
    }

    QtEventLoop loop;
    SessionEnvironment environment{loop, *settings, IdSource::random(), peerConnectionFactory(),
                                   [&](EventLoop& l) -> std::unique_ptr<DiscoverySource> {
                                       return std::make_unique<DirectDiscovery>(l, peers);
                                   }};
    // As the application has them: the stress test (idle) and the Wi-Fi name's 3 s refresh.
    ConsoleStressTest stress(loop);
    environment.stress = &stress.recorder();
    environment.wifi = WiFiMonitor::factory();
    TeacherViewModel session(std::move(environment));
    stress.attach(session);
    DashboardActions actions(session, *settings, stress.manager());
    VelmoraAppState appState;
    TeacherWindow window(actions, appState);
    PaintCounter paints;
    paints.window = &window;
    app.installEventFilter(&paints);
    window.show();
    session.start();
    runFor(std::chrono::seconds(60),
           [&] { return actions.onlineCount() == static_cast<std::size_t>(count); });
    if (actions.onlineCount() < static_cast<std::size_t>(count)) {
        std::printf("only %zu of %d students online within 60 s\n", actions.onlineCount(), count);
        return 1;
    }
    runFor(std::chrono::seconds(4));  // greetings settle, a first ping round passes

    // Idle: pings every 3 s to every student, their pongs, the dashboard following them.
    const auto refreshesBefore = window.dashboard().refreshCount();
    const auto paintsBefore = paints.passes;
    const auto turnsBefore = loop.turns();
    const double cpuBefore = bench::threadCpuSeconds();
    const auto idleStart = Steady::now();
    runFor(std::chrono::seconds(idleSeconds));
    const double wall = std::chrono::duration<double>(Steady::now() - idleStart).count();
    const double cpu = bench::threadCpuSeconds() - cpuBefore;
    const double percent = cpu / wall * 100.0;
    const double rounds = wall / 3.0;
    const auto refreshes = window.dashboard().refreshCount() - refreshesBefore;
    const auto passes = paints.passes - paintsBefore;

    std::printf("platform:                 %s, %d students online\n",
                QGuiApplication::platformName().toUtf8().constData(), count);
    std::printf(
        "idle GUI thread:          %.3f %% of a core over %.1f s, %llu loop turns "
        "(target ≤ 2 %%, ratio %.2f)\n",
        percent, wall, static_cast<unsigned long long>(loop.turns() - turnsBefore), percent / 2.0);
    std::printf(
        "per ping round (3 s):     %.2f dashboard refreshes, %.2f window paint passes "
        "(target 1 each; %llu and %llu over %.1f rounds)\n",
        refreshes / rounds, passes / rounds, static_cast<unsigned long long>(refreshes),
        static_cast<unsigned long long>(passes), rounds);
    session.closeAll();
    stress.detach();
    for (auto& student : students) student->stop();
    studentQueue.drain();
    DiagLog::flush();
    std::error_code ignored;
    std::filesystem::remove_all(logFolder, ignored);
    return 0;
}
