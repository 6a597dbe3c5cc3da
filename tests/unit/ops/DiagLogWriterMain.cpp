// The other process of the diagnostic log's shared-file test: waits until its standard input
// closes (so every writer starts together), then logs numbered lines into the given folder.
// Arguments: folder, writer name, line count, rotation threshold in bytes.
#include <unistd.h>

#include <string>

#include "ops/DiagLog.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    velmora::DiagLog::setDirectoryForTesting(argv[1]);
    velmora::DiagLog::setRotationThresholdForTesting(std::stoull(argv[4]));
    char start = 0;
    while (::read(0, &start, 1) > 0) {
    }
    const std::string name = argv[2];
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
        velmora::DiagLog::log(name + " line " + std::to_string(i) + " " + std::string(80, 'x'));
    }
    velmora::DiagLog::flush();
    return 0;
}
