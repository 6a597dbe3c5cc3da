/*
 * Builds the stress-test environment for a main loop, with the process-wide keep-awake hold
 * attached.
 */
#include "app/ConsoleStressTest.h"

#include "ops/KeepAwakeHold.h"

namespace velmora {

StressTestEnvironment ConsoleStressTest::environment(EventLoop& mainLoop) {
    StressTestEnvironment made(mainLoop);
    made.keepAwake = &sharedKeepAwakeHold();
    return made;
}

}  // namespace velmora
