# The Wayland screen source: xdg-desktop-portal's ScreenCast over libdbus (ops/DBusSupport),
# the PipeWire stream it opens, and the choice between it and the X11 source.
pkg_check_modules(VELMORA_PIPEWIRE REQUIRED IMPORTED_TARGET GLOBAL libpipewire-0.3)
pkg_check_modules(VELMORA_PORTAL_DBUS REQUIRED IMPORTED_TARGET dbus-1)

target_sources(velmora_capture PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/DisplaySourceChoice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PipeWireReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PortalCaptureStream.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PortalDisplaySource.cpp
    ${CMAKE_CURRENT_LIST_DIR}/PortalSession.cpp)
target_link_libraries(velmora_capture PRIVATE PkgConfig::VELMORA_PIPEWIRE
    PkgConfig::VELMORA_PORTAL_DBUS Velmora::yuv)
