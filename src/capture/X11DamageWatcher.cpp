#include "capture/X11DamageWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/damage.h>

#include <cstdint>
#include <utility>

#include "ops/DiagLog.h"
#include "platform/ThreadName.h"

namespace velmora::x11 {
namespace {

/// Waits until the server has handled every request sent so far.
void sync(xcb_connection_t* c) {
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

std::unique_ptr<DamageWatcher> DamageWatcher::start(const std::string& displayName, PixelRect area,
                                                    Wake wake) {
    auto opened = Connection::open(displayName);
    if (!opened) return nullptr;
    std::unique_ptr<Connection> connection = std::move(opened).value();
    if (!connection->extensions().damage) return nullptr;
    UniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopFd) {
        DiagLog::log("X11 screen source: no eventfd for the damage watcher");
        return nullptr;
    }
    xcb_connection_t* c = connection->get();
    // Delta rectangles say where the screen changed, so changes on another monitor of the
    // same X screen do not wake the capture of this one.
    std::uint32_t damage = xcb_generate_id(c);
    xcb_damage_create(c, damage, connection->root(), XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    // A new damage object reports the whole root window as damaged once. The capture takes
    // its first frame anyway, so that report is dropped; the region is empty before the
    // first grab is asked for.
    sync(c);
    while (xcb_generic_event_t* queued = xcb_poll_for_queued_event(c)) std::free(queued);
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    sync(c);
    if (connection->broken()) return nullptr;
    return std::unique_ptr<DamageWatcher>(
        new DamageWatcher(std::move(connection), damage, std::move(stopFd), area, std::move(wake)));
}

DamageWatcher::DamageWatcher(std::unique_ptr<Connection> c, std::uint32_t damage, UniqueFd fd,
                             PixelRect watched, Wake w)
    : connection(std::move(c))
    , damageID(damage)
    , stopFd(std::move(fd))
    , wake(std::move(w))
    , area(watched) {}

void DamageWatcher::begin() {
    thread = std::thread([this] { run(); });
    ThreadName::set(thread, "velmora.screen.damage");
}

DamageWatcher::~DamageWatcher() {
    stop();
}

void DamageWatcher::setArea(PixelRect next) {
    std::lock_guard lock(mutex);
    area = next;
}

void DamageWatcher::stop() {
    if (stopping.exchange(true)) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stopFd.get(), &one, sizeof one);
    if (thread.joinable()) thread.join();
}

void DamageWatcher::run() {
    while (!stopping && !connection->broken()) {
        if (readEvents() && !pending.exchange(true)) wake();
        waitForInput();
    }
}

bool DamageWatcher::readEvents() {
    const std::uint8_t notifyType = connection->extensions().damageEventBase + XCB_DAMAGE_NOTIFY;
    PixelRect watched;
    {
        std::lock_guard lock(mutex);
        watched = area;
    }
    bool inArea = false;
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection->get())) {
        Reply<xcb_generic_event_t> event(raw);
        if ((event->response_type & 0x7F) != notifyType) continue;  // errors included
        auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event.get());
        PixelRect changed{notify->area.x, notify->area.y, notify->area.width, notify->area.height};
        if (changed.intersects(watched)) inArea = true;
    }
    return inArea;
}

void DamageWatcher::waitForInput() {
    // xcb_poll_for_event has emptied xcb's own queue and this thread sends no requests, so
    // the socket is readable exactly when the server has sent more.
    pollfd fds[2] = {{xcb_get_file_descriptor(connection->get()), POLLIN, 0},
                     {stopFd.get(), POLLIN, 0}};
    ::poll(fds, 2, -1);
}

}  // namespace velmora::x11
