# The updater's and start-at-login tests. The updater tests run a loopback HTTP server and
# start detached scripts: they need bash, sleep and setsid, and tar, gzip and openssl for
# the release script.
find_package(LibArchive REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

velmora_add_test(updater_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ArchiveExtractorTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/LoopbackHttpServer.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ReleaseScriptTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/UpdateCheckerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/UpdateInstallerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/UpdateRestartTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/UpdaterFixtures.cpp
    DEPS velmora_app LibArchive::LibArchive OpenSSL::Crypto nlohmann_json::nlohmann_json
    TIMEOUT 240)
# The release script test runs scripts/release from the source tree.
target_compile_definitions(updater_test PRIVATE VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

velmora_add_test(login_start_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/LoginStartManagerTest.cpp
        ${CMAKE_CURRENT_LIST_DIR}/UpdaterFixtures.cpp
    DEPS velmora_app LibArchive::LibArchive OpenSSL::Crypto
    TIMEOUT 60)
