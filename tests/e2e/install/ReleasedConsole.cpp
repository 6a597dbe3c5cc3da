// The console as a release build of it would be: a release key, a release host and a version
// of its own, here taken from the environment the install test gives it (a real release
// build has them compiled in). Everything else is the real console: its main() is compiled
// into this program under the name velmoraTeacherMain.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/UpdateChecker.h"

int velmoraTeacherMain(int argc, char** argv);

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

/// One line per start, "<pid> <version> <arguments…>", so the test sees which version ran.
void recordStart(int argc, char** argv) {
    const std::string path = environment("VELMORA_TEST_LAUNCH_LOG");
    if (path.empty()) return;
    std::FILE* log = std::fopen(path.c_str(), "a");
    if (!log) return;
    std::fprintf(log, "%d %s", static_cast<int>(::getpid()), VELMORA_TEST_CONSOLE_VERSION);
    for (int i = 1; i < argc; ++i) std::fprintf(log, " %s", argv[i]);
    std::fprintf(log, "\n");
    std::fclose(log);
}

}  // namespace

int main(int argc, char** argv) {
    using velmora::UpdateChecker;
    auto config = UpdateChecker::configuration();
    config.apiBase = environment("VELMORA_TEST_RELEASE_API");
    config.webBase = environment("VELMORA_TEST_RELEASE_WEB");
    config.releasePublicKey = environment("VELMORA_TEST_RELEASE_KEY");
    config.displayVersion = VELMORA_TEST_CONSOLE_VERSION;
    UpdateChecker::setConfigurationForTesting(config);
    recordStart(argc, argv);
    return velmoraTeacherMain(argc, argv);
}
