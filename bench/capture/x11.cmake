# X11 screen source: per-frame cost and CPU beside ffmpeg's x11grab, on private Xvfb servers.
velmora_add_bench(velmora-bench-x11-capture
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/X11CaptureBench.cpp
        ${PROJECT_SOURCE_DIR}/tests/integration/capture/XvfbServer.cpp
        ${PROJECT_SOURCE_DIR}/tests/integration/capture/XPainter.cpp
    DEPS velmora_capture PkgConfig::VELMORA_XCB)
target_include_directories(velmora-bench-x11-capture PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/integration/capture)
