/*
 * Opens an xcb connection to the X server, picks the screen named by the display string,
 * negotiates the MIT-SHM, XFIXES, DAMAGE and RandR versions, and records what is usable in
 * Extensions. Connection then lists monitors (RandR 1.5 monitors, else the whole X screen), checks
 * the root pixel layout and reads the cursor picture. Grabber reads root-window pixels for a
 * rectangle, preferring a memfd shared-memory segment and switching for good to GetImage once a
 * copy succeeds where the shared read failed. The errors functions build user-facing CaptureError
 * values and log a diagnostic line through logFailure, which drops repeats. Grabber keeps a
 * reference to its Connection, so the connection must outlive it.
 */
#include "capture/X11Connection.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <cstring>
#include <mutex>

#include "ops/DiagLog.h"

namespace velmora::x11 {
namespace {

constexpr const char* logPrefix = "X11 screen source: ";

// A failing display server makes every preview tick fail the same way; one line per change
// of failure keeps the log readable.
void logFailure(const std::string& line) {
    // Shared by every caller on every thread; only the compare-and-store is locked, and the log
    // write happens outside the lock.
    static std::mutex mutex;
    static std::string last;
    {
        std::lock_guard lock(mutex);
        // Only an immediate repeat is dropped: the sequence A, A, B, A logs A, B, A.
        if (line == last) return;
        last = line;
    }
    DiagLog::log(logPrefix + line);
}

// Turns a nonzero xcb_connection_has_error code into English text for the diagnostic log only;
// unknown codes fall to the default.
const char* connectionErrorName(int error) {
    switch (error) {
        case XCB_CONN_ERROR:
            return "socket error or server refused the connection";
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "extension not supported";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "out of memory";
        case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
            return "request too long";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "invalid display name";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "no such screen";
        case XCB_CONN_CLOSED_FDPASSING_FAILED:
            return "file descriptor passing failed";
        default:
            return "unknown error";
    }
}

// With an empty name, xcb_connect uses $DISPLAY, so that value is what gets reported; when DISPLAY
// is unset the result is an empty string.
std::string shownName(const std::string& displayName) {
    if (!displayName.empty()) return displayName;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

}  // namespace

namespace errors {

CaptureError noXDisplay(const std::string& displayName, int xcbError) {
    std::string name = shownName(displayName);
    logFailure("cannot connect to the X display \"" + name + "\" (" +
               connectionErrorName(xcbError) + ")");
    // An empty shown name means neither an explicit name nor DISPLAY was given, which gets its own
    // message.
    if (name.empty()) {
        return {CaptureError::Code::noXDisplay, "未設定 DISPLAY，無法連接 X 顯示伺服器。"};
    }
    return {CaptureError::Code::noXDisplay, "無法連接 X 顯示伺服器（DISPLAY=" + name + "）。"};
}

CaptureError connectionLost(const std::string& displayName) {
    std::string name = shownName(displayName);
    logFailure("the connection to the X display \"" + name + "\" was lost");
    return {CaptureError::Code::connectionLost,
            "與 X 顯示伺服器（DISPLAY=" + name + "）的連線已中斷。"};
}

CaptureError noDisplays() {
    logFailure("the X server lists no display");
    return {CaptureError::Code::noDisplays, "未找到可廣播的顯示器。"};
}

CaptureError displayNotFound(std::uint32_t id) {
    logFailure("display " + std::to_string(id) + " is not listed");
    return {CaptureError::Code::displayNotFound,
            "找不到顯示器（ID " + std::to_string(id) + "），它可能已中斷連接。"};
}

CaptureError displayGone(std::uint32_t id) {
    logFailure("display " + std::to_string(id) + " disappeared while capturing");
    return {CaptureError::Code::displayGone,
            "顯示器（ID " + std::to_string(id) + "）已中斷連接，擷取已停止。"};
}

CaptureError unsupportedFormat(int depth, int bitsPerPixel) {
    logFailure("unsupported pixel format: depth " + std::to_string(depth) + ", " +
               std::to_string(bitsPerPixel) + " bits per pixel");
    return {CaptureError::Code::unsupportedFormat,
            "不支援此屏幕的像素格式（色深 " + std::to_string(depth) + " 位元）。"};
}

CaptureError grabFailed(int xError) {
    logFailure("the X server refused the screen pixels (X error " + std::to_string(xError) + ")");
    return {CaptureError::Code::grabFailed, "無法讀取屏幕畫面。"};
}

CaptureError invalidConfiguration(const std::string& detail) {
    logFailure("invalid capture configuration: " + detail);
    return {CaptureError::Code::invalidConfiguration, "擷取設定無效：" + detail};
}

// Unlike the other builders, writes no diagnostic line.
CaptureError stopped() {
    return {CaptureError::Code::stopped, "擷取已停止。"};
}

}  // namespace errors

Connection::Connection(std::unique_ptr<xcb_connection_t, ConnectionDeleter> c, xcb_screen_t* s,
                       std::string displayName)
    : connection(std::move(c)), screen(s), name(std::move(displayName)) {}

// xcb_connect sets screenNumber from the screen part of the display string.
CaptureResult<std::unique_ptr<Connection>> Connection::open(const std::string& displayName) {
    int screenNumber = 0;
    std::unique_ptr<xcb_connection_t, ConnectionDeleter> c(
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber));
    // xcb_connect returns a connection object even on failure; the unique_ptr still disconnects it
    // when this early return destroys it.
    if (int error = xcb_connection_has_error(c.get())) {
        return errors::noXDisplay(displayName, error);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    // Steps through the root screens up to screenNumber; asking for screen 2 when the server has
    // two leaves rem at 0, reported as no such screen.
    for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return errors::noXDisplay(displayName, XCB_CONN_CLOSED_INVALID_SCREEN);
    std::unique_ptr<Connection> result(new Connection(std::move(c), it.data, displayName));
    // The version handshakes are round trips; a connection that broke during them is reported as
    // lost rather than returned.
    result->queryExtensions();
    if (result->broken()) return errors::connectionLost(displayName);
    return result;
}

// Sends the four QueryExtension requests before reading any reply, so xcb_get_extension_data waits
// on them together instead of one round trip each.
void Connection::queryExtensions() {
    xcb_connection_t* c = connection.get();
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_damage_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    xcb_prefetch_extension_data(c, &xcb_randr_id);
    auto present = [c](xcb_extension_t* id) {
        const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, id);
        // Yields the reply only when the server says the extension is present, else nullptr, which
        // skips that extension below.
        return data && data->present ? data : nullptr;
    };
    const auto* shm = present(&xcb_shm_id);
    const auto* damage = present(&xcb_damage_id);
    const auto* xfixes = present(&xcb_xfixes_id);
    const auto* randr = present(&xcb_randr_id);

    // Version handshakes are required before an extension's other requests; send them all,
    // then collect the replies.
    xcb_shm_query_version_cookie_t shmCookie{};
    xcb_xfixes_query_version_cookie_t xfixesCookie{};
    xcb_randr_query_version_cookie_t randrCookie{};
    if (shm) shmCookie = xcb_shm_query_version(c);
    // DAMAGE builds on XFIXES regions, so XFIXES is negotiated first.
    if (xfixes) xfixesCookie = xcb_xfixes_query_version(c, 5, 0);
    // RandR monitors need 1.5; the reply carries the version the server agrees to, checked below.
    if (randr) randrCookie = xcb_randr_query_version(c, 1, 5);

    if (shm) {
        Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, shmCookie, nullptr));
        // File-descriptor segments need MIT-SHM 1.2 or later, so a server answering 1.1 gets
        // sharedMemory false and the grabber uses GetImage.
        available.sharedMemory =
            v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2));
    }
    if (xfixes) {
        Reply<xcb_xfixes_query_version_reply_t> v(
            xcb_xfixes_query_version_reply(c, xfixesCookie, nullptr));
        available.xfixes = v && v->major_version >= 2;
        // The event base lets watchers recognise XFIXES events among the core ones.
        available.xfixesEventBase = xfixes->first_event;
    }
    // DAMAGE is negotiated only after XFIXES 2+ was accepted, in its own round trip; any reply
    // counts as available.
    if (damage && available.xfixes) {
        Reply<xcb_damage_query_version_reply_t> v(
            xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
        available.damage = v != nullptr;
        available.damageEventBase = damage->first_event;
    }
    if (randr) {
        Reply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c, randrCookie, nullptr));
        available.randrMonitors =
            v && (v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 5));
    }
}

CaptureStatus Connection::checkPixelFormat() const {
    const xcb_setup_t* setup = xcb_get_setup(connection.get());
    int depth = screen->root_depth;
    int bitsPerPixel = 0;
    // Finds the bits per pixel the server uses for the root depth; the last matching format wins,
    // and 0 remains when none matches.
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it)) {
        if (it.data->depth == depth) bitsPerPixel = it.data->bits_per_pixel;
    }
    const xcb_visualtype_t* visual = nullptr;
    // Searches every allowed depth for the visual of the root window, since its masks decide the
    // channel order.
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
            if (v.data->visual_id == screen->root_visual) visual = v.data;
        }
    }
    // Only 24- or 32-bit depth stored in 32 bits, TrueColor with red, green and blue masks
    // 0xFF0000, 0x00FF00, 0x0000FF and LSB-first byte order gives bytes B, G, R, X in memory; a
    // 16-bit screen fails here.
    bool supported = (depth == 24 || depth == 32) && bitsPerPixel == 32 && visual &&
                     visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR &&
                     visual->red_mask == 0xFF0000 && visual->green_mask == 0x00FF00 &&
                     visual->blue_mask == 0x0000FF &&
                     setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    if (!supported) return errors::unsupportedFormat(depth, bitsPerPixel);
    return {};
}

// Reads the RESOURCE_MANAGER string on the root window and leaves the parsing to
// CaptureGeometry::scaleFromResources.
double Connection::resourceScale() {
    xcb_connection_t* c = connection.get();
    // The length is counted in 32-bit units, so 65536 units are 256 KiB.
    constexpr std::uint32_t maximumWords = 1 << 16;  // 256 KiB of resources is plenty
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, screen->root, XCB_ATOM_RESOURCE_MANAGER,
                                                XCB_ATOM_STRING, 0, maximumWords),
                               nullptr));
    // A missing property, or one not made of 8-bit units, means scale 1.0.
    if (!reply || reply->format != 8) return 1.0;
    std::string_view text(static_cast<const char*>(xcb_get_property_value(reply.get())),
                          static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    return CaptureGeometry::scaleFromResources(text);
}

CaptureResult<std::vector<CaptureDisplay>> Connection::displays() {
    xcb_connection_t* c = connection.get();
    double scale = resourceScale();
    std::vector<CaptureDisplay> list;
    if (available.randrMonitors) {
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, screen->root, 1), nullptr));
        // A missing reply on a healthy connection is not an error: the list stays empty and the
        // whole-screen fallback below applies.
        if (!reply) {
            if (broken()) return errors::connectionLost(name);
        } else {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                // Zero-sized monitors are skipped before a name request is queued, so list[i] and
                // names[i] stay paired.
                if (m->width == 0 || m->height == 0) continue;
                list.push_back(
                    {m->name, {}, m->x, m->y, m->width, m->height, m->primary != 0, scale});
                // Every name request is sent first and the replies are collected in a second loop,
                // one wait instead of one per monitor.
                names.push_back(xcb_get_atom_name(c, m->name));
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                Reply<xcb_get_atom_name_reply_t> atom(
                    xcb_get_atom_name_reply(c, names[i], nullptr));
                // When the name lookup fails the display keeps an empty name, while its id remains
                // the monitor's name atom.
                if (atom) {
                    list[i].name.assign(xcb_get_atom_name_name(atom.get()),
                                        xcb_get_atom_name_name_length(atom.get()));
                }
            }
        }
    }
    // Checked after the name replies too, since a break there leaves names unset and the list
    // unreliable.
    if (broken()) return errors::connectionLost(name);
    if (list.empty()) {
        // Without RandR monitors the X screen is the one display; the root window's id
        // serves as its identifier.
        PixelRect whole = screenRect();
        if (whole.empty()) return errors::noDisplays();
        // The fallback is the only entry, marked primary, with the screen's full size at the
        // origin.
        list.push_back({screen->root, "screen", 0, 0, whole.width, whole.height, true, scale});
    }
    CaptureGeometry::sortDisplays(list);
    return list;
}

// Each call reads the full list again from the server; a listing error passes through unchanged.
CaptureResult<CaptureDisplay> Connection::display(std::uint32_t id) {
    auto list = displays();
    if (!list) return list.error();
    for (const auto& d : list.value()) {
        if (d.id == id) return d;
    }
    return errors::displayNotFound(id);
}

std::optional<Connection::PointerCursor> Connection::cursor() {
    // Without XFIXES there is no cursor picture, not an error.
    if (!available.xfixes) return std::nullopt;
    xcb_connection_t* c = connection.get();
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) return std::nullopt;
    PointerCursor result;
    result.x = reply->x;
    result.y = reply->y;
    result.image.width = reply->width;
    result.image.height = reply->height;
    result.image.xhot = reply->xhot;
    result.image.yhot = reply->yhot;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    int count = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    // A reply holding fewer pixels than width times height is rejected: a 24 by 24 cursor needs at
    // least 576 values.
    if (count < reply->width * reply->height) return std::nullopt;
    result.image.pixels.assign(pixels, pixels + count);
    return result;
}

Grabber::Grabber(Connection& c, bool allowSharedMemory)
    : connection(c), sharedMemory(allowSharedMemory && c.extensions().sharedMemory) {
    if (allowSharedMemory && !sharedMemory) {
        logFailure("MIT-SHM with file descriptors is unavailable, using GetImage");
    }
}

Grabber::~Grabber() {
    releaseSegment();
}

void Grabber::releaseSegment() {
    // Detach is sent only over a working connection; the local state below is cleared either way,
    // so a second call does nothing more.
    if (segment != 0 && !connection.broken()) {
        xcb_shm_detach(connection.get(), segment);
        xcb_flush(connection.get());
    }
    segment = 0;
    if (mapping) munmap(mapping, mappingSize);
    mapping = nullptr;
    mappingSize = 0;
}

bool Grabber::ensureSegment(std::size_t bytes) {
    // Segments only grow: a mapping at least as big as the request is reused, so smaller areas
    // after a large one need no new attach.
    if (mapping && mappingSize >= bytes) return true;
    releaseSegment();
    long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages: with 4096-byte pages, a 1000 by 1 area of 4000 bytes maps 4096.
    std::size_t size = (bytes + page - 1) / page * page;
    // A memfd handed to the server over the socket: private to the two processes, unlike
    // a System V segment, which any local user with the right mode bits can attach.
    int fd = memfd_create("velmora-screen", MFD_CLOEXEC);
    // Any failure here returns false with no segment attached, and grabShared then reports no
    // result.
    if (fd < 0) return false;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return false;
    }
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) {
        close(fd);
        return false;
    }
    xcb_connection_t* c = connection.get();
    std::uint32_t id = xcb_generate_id(c);
    // xcb closes the descriptor once it is sent.
    Reply<xcb_generic_error_t> error(xcb_request_check(c, xcb_shm_attach_fd_checked(c, id, fd, 0)));
    // On a refusal the descriptor is already gone, so only the local mapping is undone; segment
    // stays 0.
    if (error || connection.broken()) {
        munmap(memory, size);
        return false;
    }
    segment = id;
    mapping = memory;
    mappingSize = size;
    return true;
}

CaptureResult<BgraView> Grabber::grab(const PixelRect& area) {
    // An empty rectangle is refused without asking the server, reported with error code 0.
    if (area.empty()) return errors::grabFailed(0);
    if (sharedMemory) {
        if (auto shared = grabShared(area)) return *shared;
        // A broken connection is reported as lost instead of trying the copy path.
        if (connection.broken()) return errors::connectionLost(connection.displayName());
        // The server cannot use our segment (another host, another sandbox): copy through
        // the socket from now on. When the area itself is refused, the copy fails too and the
        // segment stays for the next attempt.
        auto copiedView = grabCopied(area);
        if (copiedView) {
            logFailure("MIT-SHM grab failed, falling back to GetImage");
            // From here on every grab goes through GetImage and the segment is given up.
            sharedMemory = false;
            releaseSegment();
        }
        return copiedView;
    }
    return grabCopied(area);
}

std::optional<BgraView> Grabber::grabShared(const PixelRect& area) {
    // Four bytes per pixel, matching the 32-bit layout checkPixelFormat requires.
    std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
    if (!ensureSegment(bytes)) return std::nullopt;
    xcb_connection_t* c = connection.get();
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, connection.root(), static_cast<std::int16_t>(area.x),
                          static_cast<std::int16_t>(area.y), static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment, 0),
        nullptr));  // an error is freed by xcb when no pointer is given
    // A refused request or a reply shorter than the area gives no view, letting grab decide
    // whether to fall back.
    if (!reply || reply->size < bytes) return std::nullopt;
    // The view points into the shared mapping with stride width times 4, and the next grab
    // overwrites it.
    return BgraView{static_cast<std::uint8_t*>(mapping), area.width, area.height, area.width * 4};
}

CaptureResult<BgraView> Grabber::grabCopied(const PixelRect& area) {
    xcb_connection_t* c = connection.get();
    xcb_generic_error_t* rawError = nullptr;
    // The error pointer is collected so its X error code can be reported; ownership passes to the
    // Reply below.
    copied.reset(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(),
                      static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
                      static_cast<std::uint16_t>(area.width),
                      static_cast<std::uint16_t>(area.height), ~0u),
        &rawError));
    Reply<xcb_generic_error_t> error(rawError);
    std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
    // A reply too short for the area is a failure as well; copied is cleared so no stale image
    // backs a later view.
    if (!copied || static_cast<std::size_t>(xcb_get_image_data_length(copied.get())) < bytes) {
        copied.reset();
        if (connection.broken()) return errors::connectionLost(connection.displayName());
        // With no error object, as after a short reply, the reported code is 0.
        return errors::grabFailed(error ? error->error_code : 0);
    }
    // The view points into the reply buffer held in copied, which stays alive until the next grab
    // replaces it.
    return BgraView{xcb_get_image_data(copied.get()), area.width, area.height, area.width * 4};
}

}  // namespace velmora::x11
