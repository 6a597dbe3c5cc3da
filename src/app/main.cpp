// velmora-teacher: the teacher's console.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/BuildInfo.h"
#include "app/ConsoleArguments.h"
#include "app/HeadlessConsole.h"
#include "app/SingleInstance.h"
#ifdef VELMORA_WITH_WINDOW
#include "app/TeacherApp.h"
#endif
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"
#include "session/PINAdvice.h"

using namespace velmora;

namespace {

// Prints where the settings file and the diagnostic log live, whether a classroom PIN is set (and
// whether it came from the command line), the transport in use, and the multicast group only when
// one is stored; it is reached only on the non-headless path, after the shared settings are
// installed.
void printSettings(const ConsoleOptions& options) {
    auto settings = Settings::shared();
    std::printf("settings:        %s\n", FileSettingsStore::defaultPath().c_str());
    std::printf("diagnostic log:  %s\n", DiagLog::logPath().c_str());
    if (!ClassroomAuth::isEnabled()) {
        std::printf("classroom PIN:   not set (high-risk commands are refused)\n");
    } else {
        std::printf("classroom PIN:   set%s\n",
                    options.classroomPIN ? " (from the command line)" : "");
    }
    std::printf("transport:       %s\n",
                ClassroomAuth::isTLSEnabled() ? "wss (TLS-PSK from the PIN)" : "ws");
    if (auto group = settings->string("velmora.multicast.group")) {
        std::printf("multicast group: %s\n", group->c_str());
    }
}

/// SIGINT and SIGTERM are taken by the headless session's waiter: block them (and its own
/// wake-up) before any thread starts, so no other thread receives them.
void blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR2);
    // Threads created later inherit this mask, which is why it must run on the main thread before
    // any other thread exists; ignoring SIGPIPE makes a write to a closed socket fail with an
    // error instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    // Copied before blankPINs is handed argv, so the parser still sees the text as it was given.
    const std::vector<std::string> arguments(argv, argv + argc);
    ConsoleArguments::blankPINs(argc, argv);
    auto parsed = ConsoleArguments::parse(arguments);
    // An empty string from takePIN means success, so its result only replaces the parse error when
    // options were parsed.
    if (parsed.options) parsed.error = ConsoleArguments::takePIN(*parsed.options);
    // Either failure prints the error, then the usage text, to stderr.
    if (!parsed.options || !parsed.error.empty()) {
        std::fprintf(stderr, "velmora-teacher: %s\n%s", parsed.error.c_str(),
                     ConsoleArguments::usage().c_str());
        return ConsoleArguments::usageExitCode;
    }
    const ConsoleOptions& options = *parsed.options;
    if (options.help) {
        std::printf("%s", ConsoleArguments::usage().c_str());
        return 0;
    }
    blockStopSignals();
    ProcessArgs::set(options.normalized);
    // Installed before the banner so that printSettings and anything else reading
    // Settings::shared() later find the file store.
    Settings::setShared(std::make_shared<FileSettingsStore>(FileSettingsStore::defaultPath()));
    std::printf("Velmora teacher console %s (%s)\n", BuildInfo::version().c_str(),
                BuildInfo::gitHash().c_str());
    // --version exits only after the banner has printed the version and hash.
    if (options.version) return 0;
    // The warning is printed only when a PIN is configured and PINAdvice returns one.
    if (const auto pin = ClassroomAuth::classroomPIN()) {
        if (auto warning = PINAdvice::consoleWarning(*pin))
            std::fprintf(stderr, "velmora-teacher: %s\n", warning->c_str());
    }
    DiagLog::log("velmora-teacher " + BuildInfo::version() + " started");
    // Only the headless session checks for another running instance here; a refusal exits with
    // status 1.
    if (options.headless) {
        SingleInstance instance;
        if (!instance.acquired()) {
            std::fprintf(stderr, "velmora-teacher: %s\n", instance.refusalMessage().c_str());
            return 1;
        }
        return HeadlessConsole::run(options);
    }
    printSettings(options);
#ifdef VELMORA_WITH_WINDOW
    return TeacherApp::run(options, argc, argv);
#else
    // The log is flushed before returning 0, because this build has no window loop to run.
    std::fprintf(stderr, "velmora-teacher: built without the window; run it with --headless\n");
    DiagLog::flush();
    return 0;
#endif
}
