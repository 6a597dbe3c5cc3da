# The console's command line and PIN advice.
velmora_add_test(console_arguments_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleArgumentsTest.cpp
    DEPS velmora_console
    TIMEOUT 60)

# The session's update actions against the real updater and a loopback release host.
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
velmora_add_test(session_update_actions_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/SessionUpdateActionsTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/LoopbackHttpServer.cpp
        ${CMAKE_CURRENT_LIST_DIR}/UpdaterFixtures.cpp
    DEPS velmora_console velmora_app LibArchive::LibArchive OpenSSL::Crypto nlohmann_json::nlohmann_json
    TIMEOUT 240)

# The headless console's stress test: its report at completion and at the console's end.
velmora_add_test(headless_stress_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/HeadlessStressTestTest.cpp
    DEPS velmora_console
    TIMEOUT 60)
