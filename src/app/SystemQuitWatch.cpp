/*
 * Gathers the ways the system can end the session and funnels each into systemEnds. These are
 * SIGTERM and SIGINT read through a signalfd, logind's PrepareForShutdown on the system D-Bus, and
 * the Qt session manager's commitDataRequest. systemEnds logs the reason, notes a system power-off
 * in QuitGuard and then calls onQuit.
 */
#include "app/SystemQuitWatch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <string>

#include "app/QuitGuard.h"
#include "ops/DiagLog.h"

namespace velmora {

SystemQuitWatch::SystemQuitWatch(std::function<void()> onQuit, QObject* parent)
    : QObject(parent), onQuit(std::move(onQuit)) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGINT);
    // A signalfd only receives signals that are blocked; unblocked ones take their default action
    // and never reach this descriptor.
    signalFd = ::signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signalFd >= 0) {
        notifier = new QSocketNotifier(signalFd, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this] { readSignal(); });
    }
    const bool logind = QDBusConnection::systemBus().connect(
        "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "PrepareForShutdown", this, SLOT(prepareForShutdown(bool)));
    // Without the system bus, the signals and the session manager still reach systemEnds.
    if (!logind) DiagLog::log("QuitGuard: logind shutdown signal not available");
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(gui, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager&) { systemEnds("session manager log-out"); });
    }
}

SystemQuitWatch::~SystemQuitWatch() {
    if (signalFd >= 0) ::close(signalFd);
}

void SystemQuitWatch::prepareForShutdown(bool starting) {
    if (starting) systemEnds("system shutdown");
}

void SystemQuitWatch::readSignal() {
    signalfd_siginfo info{};
    // The descriptor is non-blocking, so each notification drains every queued signal; the loop
    // stops once read returns less than a whole siginfo.
    while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        systemEnds(info.ssi_signo == SIGTERM ? "SIGTERM" : "SIGINT");
    }
}

void SystemQuitWatch::systemEnds(const char* why) {
    DiagLog::log(std::string("QuitGuard: quit allowed by ") + why);
    QuitGuard::noteSystemPowerOff();
    if (onQuit) onQuit();
}

}  // namespace velmora
