# The portal screen source beside the X11 one at 1080p30: CPU per frame and latency, on the
# tests' headless Wayland desktop and a private Xvfb.
# The Wayland desktop and its test ScreenCast back end come with the tests.
if(NOT TARGET velmora_test_screencast_backend)
    return()
endif()
find_package(ZLIB REQUIRED)
velmora_add_bench(velmora-bench-portal-capture
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/PortalCaptureBench.cpp
        ${PROJECT_SOURCE_DIR}/tests/integration/capture/WaylandStack.cpp
        ${PROJECT_SOURCE_DIR}/tests/integration/capture/XvfbServer.cpp
        ${PROJECT_SOURCE_DIR}/tests/integration/capture/XPainter.cpp
    DEPS velmora_capture PkgConfig::VELMORA_XCB ZLIB::ZLIB)
target_include_directories(velmora-bench-portal-capture PRIVATE
    ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/tests/integration/capture)
target_compile_definitions(velmora-bench-portal-capture PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_TEST_SCREENCAST_BACKEND="$<TARGET_FILE:velmora_test_screencast_backend>")
add_dependencies(velmora-bench-portal-capture velmora_test_screencast_backend)
