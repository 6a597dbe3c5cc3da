/*
 * Starts the console with its window. It checks for a display, takes the per-user lock, or hands
 * off to a running console over a local socket and exits. It then styles the application, points
 * UpdateChecker at a Qt-backed event loop, builds the session environment and view model, and runs
 * Qt until quit. Everything that refers to the session lives in an inner scope, so it is destroyed
 * before the updater is detached from the loop and the log is flushed.
 */
#include "app/TeacherApp.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPalette>
#include <QStyleFactory>
#include <cstdio>

#include "app/ConsoleStressTest.h"
#include "app/QtEventLoop.h"
#include "app/QuitGuard.h"
#include "app/SessionUpdater.h"
#include "app/SingleInstance.h"
#include "app/SystemQuitWatch.h"
#include "app/TeacherWindow.h"
#include "app/UiTestHook.h"
#include "app/UpdateChecker.h"
#include "net/DiscoverySource.h"
#include "net/PeerLink.h"
#include "ops/DiagLog.h"
#include "ops/WiFiMonitor.h"
#include "platform/IdSource.h"
#include "platform/MemoryTrim.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"
#include "session/MulticastTransportSender.h"
#include "session/PINAdvice.h"
#include "session/ScreenPorts.h"
#include "session/TeacherViewModel.h"
#include "ui/DashboardActions.h"
#include "ui/VelmoraAppState.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

namespace {

// With Fusion, widgets take the colours set in this palette rather than the desktop's; the style
// sheet is set last, over the palette and font.
void applyStudioLook(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, VelmoraTheme::studioCanvas());
    palette.setColor(QPalette::WindowText, VelmoraTheme::studioTextPrimary());
    palette.setColor(QPalette::Base, VelmoraTheme::studioSidebar());
    palette.setColor(QPalette::Text, VelmoraTheme::studioTextPrimary());
    palette.setColor(QPalette::Button, VelmoraTheme::studioCard());
    palette.setColor(QPalette::ButtonText, VelmoraTheme::studioTextPrimary());
    palette.setColor(QPalette::Highlight, VelmoraTheme::accent());
    app.setPalette(palette);
    QFont font(VelmoraTheme::fontFamily);
    font.setStyleHint(QFont::SansSerif);
    app.setFont(font);
    app.setStyleSheet(VelmoraTheme::styleSheet());
}

/// A second start reaches the running window through this socket; true when one answered.
bool bringRunningWindowForward() {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(SingleInstance::windowSocketName()));
    // No answer within 2 s means the lock holder has no listening window; the caller then prints
    // the refusal message instead.
    if (!socket.waitForConnected(2000)) return false;
    socket.write("show\n");
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    return true;
}

void listenForSecondStarts(QLocalServer& server, TeacherWindow& window) {
    const QString name = QString::fromStdString(SingleInstance::windowSocketName());
    QLocalServer::removeServer(name);  // a stale socket of a console that crashed
    server.setSocketOptions(QLocalServer::UserAccessOption);
    // Without the socket this console keeps running, but a second start finds no one to answer and
    // exits with the refusal message.
    if (!server.listen(name)) {
        DiagLog::log("velmora-teacher: cannot listen on " + name.toStdString());
        return;
    }
    QObject::connect(&server, &QLocalServer::newConnection, &window, [&server, &window] {
        // A connection only raises the window; its bytes are never read, and each socket deletes
        // itself when the client disconnects.
        while (QLocalSocket* client = server.nextPendingConnection()) {
            QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            window.showMainWindow();
        }
    });
}

}  // namespace

int TeacherApp::run(const ConsoleOptions& options, int argc, char** argv) {
    // Checked before QApplication is built, since Qt cannot start a GUI without a platform; a set
    // QT_QPA_PLATFORM counts as having one.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "velmora-teacher: no display to open the window on (DISPLAY is not "
                     "set); run the console without a window with --headless\n");
        return 1;
    }
    QApplication app(argc, argv);
    // The lock is held until run returns and the instance is destroyed.
    SingleInstance instance;
    if (!instance.acquired()) {
        if (bringRunningWindowForward()) {
            std::printf(
                "velmora-teacher: the console is already running; its window was "
                "brought forward\n");
            return 0;
        }
        std::fprintf(stderr, "velmora-teacher: %s\n", instance.refusalMessage().c_str());
        return 1;
    }
    app.setApplicationName("velmora-teacher");
    app.setApplicationDisplayName("Velmora 教師端");
    // Matches the launcher entry, so docks and Wayland compositors group the window with it.
    app.setDesktopFileName("velmora-teacher");
    app.setWindowIcon(QIcon::fromTheme("velmora-teacher"));
    // Quitting happens through QuitGuard's paths, not by the last window closing.
    app.setQuitOnLastWindowClosed(false);
    applyStudioLook(app);

    auto loop = std::make_shared<QtEventLoop>();
    UpdateChecker::setMainLoop(loop);
    // The updater's restart authorizes the quit first, so the quit guard lets it through.
    UpdateChecker::setQuitHandler([] {
        QuitGuard::authorizeQuit();
        QApplication::quit();
    });
    auto settings = Settings::shared();
    SessionUpdater updater;
    ConsoleStressTest stress(*loop);
    SessionEnvironment environment{*loop, *settings, IdSource::random(), peerConnectionFactory(),
                                   peerBrowserFactory()};
    environment.autoChime = options.autoChime;
    environment.autoBroadcast = options.autoBroadcast;
    environment.multicastSenders = multicastTransportSenderFactory();
    environment.wifi = WiFiMonitor::factory();
    environment.stress = &stress.recorder();
    // When options.updateCheck is false, environment.updates keeps its default and the session
    // never reaches the updater.
    if (options.updateCheck) environment.updates = &updater;
    ScreenPorts screen(*loop);
    screen.attach(environment);
    int exitCode = 0;
    {
        // The environment is moved into the session and must not be used after this line.
        TeacherViewModel session(std::move(environment));
        stress.attach(session);
        DashboardActions actions(session, *settings, stress.manager());
        if (const auto pin = ClassroomAuth::classroomPIN()) {
            if (auto warning = PINAdvice::warning(*pin)) session.appendLog(*warning);
        }
        TeacherWindow window(actions, VelmoraAppState::shared());
        // A system-driven end only stops the Qt loop; QuitGuard has already been told of the
        // power-off.
        SystemQuitWatch systemQuit([] { QApplication::quit(); });
        QLocalServer server;
        listenForSecondStarts(server, window);
        // Menus and the test hook wait until the window is on screen; the flush makes the start-up
        // time appear at once in a redirected log.
        window.onFirstShown = [&window, &actions] {
            const auto shown = sinceProcessStart();
            std::printf("velmora-teacher: window shown %lld ms after start\n",
                        static_cast<long long>(shown.count()));
            std::fflush(stdout);
            window.installMenus();
            installUiTestHook(window, actions, shown);
        };
        window.show();
        session.start();
        for (const auto& target : options.connect) {
            session.connectDirect(target.host, target.port,
                                  target.host + ":" + std::to_string(target.port),
                                  PeerNodeRole::student);
        }
        // A console left broadcasting for days gives memory freed after a peak back.
        const EventLoop::TimerId trim = MemoryTrim::every(*loop);
        exitCode = app.exec();
        // After the loop ends, the trim timer is cancelled, every connection is closed and stress
        // is detached, before the scope destroys the window, actions and session in reverse order.
        loop->cancel(trim);
        session.closeAll();
        stress.detach();
    }
    // Clears the handler so its lambda no longer calls into a QApplication that is about to end.
    UpdateChecker::setQuitHandler({});
    UpdateChecker::setMainLoop(nullptr);  // the loop's Qt objects must go before the application
    DiagLog::log("velmora-teacher window session ended");
    DiagLog::flush();
    return exitCode;
}

}  // namespace velmora
