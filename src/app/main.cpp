// velmora-teacher: the teacher's console.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "app/BuildInfo.h"
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"

using namespace velmora;

namespace {

/// The PIN's value was captured with the arguments; blank it in argv so other local users
/// cannot read it from the process list (/proc/PID/cmdline).
void hidePINArgument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == ClassroomAuth::pinArgument) {
            std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
            return;
        }
    }
}

void printSettings() {
    auto settings = Settings::shared();
    const bool pinOnCommandLine = ProcessArgs::contains(ClassroomAuth::pinArgument);
    std::printf("settings:        %s\n", FileSettingsStore::defaultPath().c_str());
    std::printf("diagnostic log:  %s\n", DiagLog::logPath().c_str());
    if (!ClassroomAuth::isEnabled()) {
        std::printf("classroom PIN:   not set (high-risk commands are refused)\n");
    } else {
        std::printf("classroom PIN:   set%s\n", pinOnCommandLine ? " (from the command line)" : "");
    }
    std::printf("transport:       %s\n",
                ClassroomAuth::isTLSEnabled() ? "wss (TLS-PSK from the PIN)" : "ws");
    if (auto group = settings->string("velmora.multicast.group")) {
        std::printf("multicast group: %s\n", group->c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ProcessArgs::capture(argc, argv);
    hidePINArgument(argc, argv);
    std::printf("Velmora teacher console %s (%s)\n", BuildInfo::version().c_str(),
                BuildInfo::gitHash().c_str());
    if (ProcessArgs::contains("--version")) return 0;
    printSettings();
    DiagLog::log("velmora-teacher " + BuildInfo::version() + " started");
    DiagLog::flush();
    return 0;
}
