# The whole screen broadcaster on private Xvfb servers with sound playing, beside ffmpeg.
pkg_check_modules(VELMORA_BENCH_PULSE REQUIRED IMPORTED_TARGET libpulse-simple libpulse)
velmora_add_bench(velmora-bench-screen-broadcaster
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/ScreenBroadcasterBench.cpp
        ${CMAKE_CURRENT_LIST_DIR}/ScreenLikeClip.cpp
        ${PROJECT_SOURCE_DIR}/tests/integration/capture/XvfbServer.cpp
    DEPS velmora_capture PkgConfig::VELMORA_XCB PkgConfig::VELMORA_BENCH_PULSE)
target_include_directories(velmora-bench-screen-broadcaster PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/integration/capture ${PROJECT_SOURCE_DIR}/tests)
