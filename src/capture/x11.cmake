# The X11 screen source: xcb (RandR monitors, MIT-SHM, XFIXES cursor, DAMAGE) and libyuv.
pkg_check_modules(VELMORA_XCB REQUIRED IMPORTED_TARGET GLOBAL
    xcb xcb-randr xcb-shm xcb-xfixes xcb-damage)

# Debian's libyuv-dev ships no pkg-config file.
if(NOT TARGET Velmora::yuv)
    find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
    find_library(LIBYUV_LIBRARY yuv REQUIRED)
    add_library(Velmora::yuv UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Velmora::yuv PROPERTIES
        IMPORTED_LOCATION ${LIBYUV_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${LIBYUV_INCLUDE_DIR})
endif()

target_sources(velmora_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/CaptureGeometry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ContentFilter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/FrameConverter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11CaptureStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11Connection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11DamageWatcher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/X11DisplaySource.cpp)
target_link_libraries(velmora_capture PRIVATE PkgConfig::VELMORA_XCB Velmora::yuv)
