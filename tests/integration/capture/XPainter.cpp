/*
 * Gives tests a single X client on the display: it creates one graphics context on the first
 * screen's root window, then fills rectangles and warps the pointer there, ending each change with
 * a round trip. Monitors are declared and removed by running the xrandr tool against the same
 * display name, and a declared monitor is resolved to the atom of its name over this connection.
 */
#include "XPainter.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <vector>

extern char** environ;

namespace velmora::testing {

std::unique_ptr<XPainter> XPainter::open(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect hands back a connection object even when it fails, so it is disconnected here
    // before returning null.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::unique_ptr<XPainter>(new XPainter(connection, display));
}

XPainter::XPainter(xcb_connection_t* c, std::string name)
    : connection(c)
    , display(std::move(name))
    , screen(xcb_setup_roots_iterator(xcb_get_setup(c)).data) {
    gc = xcb_generate_id(connection);
    // The starting foreground of 0 is replaced on every fill.
    std::uint32_t values[] = {0};
    xcb_create_gc(connection, gc, screen->root, XCB_GC_FOREGROUND, values);
}

XPainter::~XPainter() {
    xcb_disconnect(connection);
}

void XPainter::sync() {
    // GetInputFocus has a reply, and the server answers requests in order, so waiting for this
    // reply means every earlier request has been processed; the reply is freed unread.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

void XPainter::fill(const PixelRect& area, std::uint32_t rgb) {
    std::uint32_t values[] = {rgb};
    xcb_change_gc(connection, gc, XCB_GC_FOREGROUND, values);
    // The coordinates are narrowed to X's 16-bit fields, so values outside int16/uint16 wrap.
    xcb_rectangle_t rect{static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                         static_cast<std::uint16_t>(area.width),
                         static_cast<std::uint16_t>(area.height)};
    xcb_poly_fill_rectangle(connection, screen->root, gc, 1, &rect);
    sync();
}

void XPainter::movePointer(int x, int y) {
    xcb_warp_pointer(connection, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                     static_cast<std::int16_t>(y));
    sync();
}

// The physical size given to xrandr is a quarter of the pixel size; for example, 1920x1080 at 0,0
// gives "1920/480x1080/270+0+0".
std::uint32_t XPainter::declareMonitor(const std::string& name, const PixelRect& area,
                                       bool primary) {
    // Through the xrandr tool: libxcb's SetMonitor request drops the connection on some
    // servers, and the tool is what an administrator would use anyway.
    std::string geometry = std::to_string(area.width) + "/" + std::to_string(area.width / 4) + "x" +
                           std::to_string(area.height) + "/" + std::to_string(area.height / 4) +
                           "+" + std::to_string(area.x) + "+" + std::to_string(area.y);
    // A leading "*" on the name asks xrandr to make the monitor primary, and "none" attaches no
    // output to it.
    if (!runXrandr({"--setmonitor", (primary ? "*" : "") + name, geometry, "none"})) return 0;
    auto* atom = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr);
    std::uint32_t id = atom ? atom->atom : 0;
    std::free(atom);
    return id;
}

void XPainter::removeMonitor(const std::string& name) {
    // Whether xrandr succeeds is ignored here.
    runXrandr({"--delmonitor", name});
}

bool XPainter::runXrandr(const std::vector<std::string>& arguments) {
    // "-d display" points the tool at the same server this connection uses.
    std::vector<std::string> args = {"xrandr", "-d", display};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp looks xrandr up on PATH; if the spawn fails, nothing waits and false is
    // returned.
    if (posix_spawnp(&pid, "xrandr", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    sync();
    // Only a normal exit with status 0 counts as success; a tool killed by a signal gives false.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velmora::testing
