// velmora-teacher: the teacher's console.
#include <cstdio>
#include <string>

#include "app/BuildInfo.h"
#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"

using namespace velmora;

namespace {

void printSettings() {
    auto settings = Settings::shared();
    const bool pinStored = settings->string("velmora.classroom.pin").has_value();
    std::printf("settings:        %s\n", FileSettingsStore::defaultPath().c_str());
    std::printf("diagnostic log:  %s\n", DiagLog::logPath().c_str());
    std::printf("classroom PIN:   %s\n", pinStored ? "set" : "not set");
    if (auto tls = settings->boolean("velmora.transport.tls")) {
        std::printf("transport TLS:   %s\n", *tls ? "on" : "off");
    }
    if (auto group = settings->string("velmora.multicast.group")) {
        std::printf("multicast group: %s\n", group->c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    ProcessArgs::capture(argc, argv);
    std::printf("Velmora teacher console %s (%s)\n", BuildInfo::version().c_str(),
                BuildInfo::gitHash().c_str());
    if (ProcessArgs::contains("--version")) return 0;
    printSettings();
    DiagLog::log("velmora-teacher " + BuildInfo::version() + " started");
    DiagLog::flush();
    return 0;
}
