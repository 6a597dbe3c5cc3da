/*
 * Takes a keep-awake inhibition from the desktop through one of three facilities: ScreenSaver
 * Inhibit on the session bus, a logind idle inhibitor on the system bus, or the X11
 * MIT-SCREEN-SAVER suspend. Each facility returns an activity that owns the thing keeping the
 * inhibition alive: a bus connection plus cookie, a descriptor, or an X client connection. Every
 * activity's end() gives the inhibition back once by moving its handle out, and its destructor
 * calls end(). DesktopKeepAwakeBackend tries the facilities in a fixed order, returns the first
 * success, and otherwise joins every failure into one message.
 */
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>

#include "ops/DBusSupport.h"
#include "ops/KeepAwakeBackend.h"

namespace velmora {
namespace {

// Sent as the application in ScreenSaver Inhibit and as the "who" in logind Inhibit.
constexpr const char* applicationName = "Velmora";

// org.freedesktop.ScreenSaver: Inhibit(application, reason) -> cookie, UnInhibit(cookie).
// Desktops also drop an inhibition when its caller leaves the bus, so the connection stays
// open for as long as the activity is held.
constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
// Used for both Inhibit and UnInhibit; the service name doubles as the interface name in those
// calls.
constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";

// logind: Inhibit(what, who, why, mode) -> descriptor; the inhibitor lives until every copy
// of the descriptor is closed.
constexpr const char* logindService = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
// The interface on logindPath that carries Inhibit.
constexpr const char* logindManager = "org.freedesktop.login1.Manager";

// Owns the session-bus connection that made the Inhibit call, together with the cookie it
// returned; UnInhibit must go out on that same connection.
class ScreenSaverActivity final : public KeepAwakeActivity {
  public:
    ScreenSaverActivity(dbus::Connection bus, std::uint32_t held)
        : connection(std::move(bus)), cookie(held) {}
    ~ScreenSaverActivity() override { end(); }

    std::optional<std::string> end() override {
        // Moving the connection out makes a second end() (for example from the destructor) return
        // at once. The connection itself closes when `bus` leaves scope, after UnInhibit.
        dbus::Connection bus = std::move(connection);
        if (!bus) return std::nullopt;
        dbus::Message request =
            dbus::methodCall(screenSaverService, screenSaverPath, screenSaverService, "UnInhibit");
        // Preset because call() overwrites it only when the call fails; if building the request
        // fails, this text stays.
        std::string error = "out of memory";
        if (request &&
            dbus_message_append_args(request.get(), DBUS_TYPE_UINT32, &cookie, DBUS_TYPE_INVALID) &&
            dbus::call(bus.get(), request.get(), dbus::callTimeout, error)) {
            return std::nullopt;
        }
        return "org.freedesktop.ScreenSaver.UnInhibit: " + error;
    }

  private:
    dbus::Connection connection;
    std::uint32_t cookie;
};

// An explicit address overrides the default session bus.
KeepAwakeAttempt inhibitScreenSaver(const std::optional<std::string>& address,
                                    const std::string& reason) {
    const auto busAddress = address ? address : dbus::defaultAddress(dbus::BusKind::session);
    if (!busAddress) return {nullptr, "no session bus"};
    std::string error;
    dbus::Connection bus = dbus::connect(*busAddress, dbus::callTimeout, error);
    if (!bus) return {nullptr, error};

    dbus::Message request =
        dbus::methodCall(screenSaverService, screenSaverPath, screenSaverService, "Inhibit");
    const char* application = applicationName;
    const char* why = reason.c_str();
    if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &application,
                                              DBUS_TYPE_STRING, &why, DBUS_TYPE_INVALID)) {
        return {nullptr, "out of memory"};
    }
    dbus::Message reply = dbus::call(bus.get(), request.get(), dbus::callTimeout, error);
    if (!reply) return {nullptr, error};
    // The reply must hold exactly one uint32 cookie; anything else is reported with libdbus's
    // text.
    dbus_uint32_t cookie = 0;
    dbus::Error bad;
    if (!dbus_message_get_args(reply.get(), bad.get(), DBUS_TYPE_UINT32, &cookie,
                               DBUS_TYPE_INVALID)) {
        return {nullptr, "unexpected reply: " + bad.text()};
    }
    // The bus moves into the activity, so the connection stays open while the inhibition is held.
    return {std::make_unique<ScreenSaverActivity>(std::move(bus), cookie), {}};
}

// Owns the inhibitor descriptor; end() closes it and sets it to -1, so later calls do nothing and
// always report success.
class LogindActivity final : public KeepAwakeActivity {
  public:
    explicit LogindActivity(int descriptor) : fd(descriptor) {}
    ~LogindActivity() override { end(); }

    std::optional<std::string> end() override {
        if (fd >= 0) ::close(fd);
        fd = -1;
        return std::nullopt;
    }

  private:
    int fd;
};

KeepAwakeAttempt inhibitLogind(const std::optional<std::string>& address,
                               const std::string& reason) {
    // For the system bus, defaultAddress always returns a value, so the dereference below has an
    // address even when none was given.
    const auto busAddress = address ? address : dbus::defaultAddress(dbus::BusKind::system);
    std::string error;
    dbus::Connection bus = dbus::connect(*busAddress, dbus::callTimeout, error);
    if (!bus) return {nullptr, error};

    dbus::Message request = dbus::methodCall(logindService, logindPath, logindManager, "Inhibit");
    // The "idle" kind with "block" mode holds back idle handling until the descriptor is closed.
    const char* what = "idle";
    const char* who = applicationName;
    const char* why = reason.c_str();
    const char* mode = "block";
    if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &what,
                                              DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why,
                                              DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID)) {
        return {nullptr, "out of memory"};
    }
    dbus::Message reply = dbus::call(bus.get(), request.get(), dbus::callTimeout, error);
    if (!reply) return {nullptr, error};
    int fd = -1;  // a duplicate that we own
    dbus::Error bad;
    if (!dbus_message_get_args(reply.get(), bad.get(), DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
        return {nullptr, "unexpected reply: " + bad.text()};
    }
    // The descriptor from the reply goes straight to the activity, which closes it on end().
    return {std::make_unique<LogindActivity>(fd), {}};
}

// Lets unique_ptr end an X client connection with xcb_disconnect.
struct XcbDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

/// True when the request was accepted by the server.
bool succeeded(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
    // xcb_request_check waits for the server's verdict on a checked request. The error it returns
    // is freed here, and only the pointer's null-ness is used afterwards.
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    std::free(error);
    return error == nullptr;
}

// The screen saver's suspension is tied to our client: the server lifts it when we disconnect,
// so the connection is the token. DPMS is a server-wide setting and is put back by hand.
class X11Activity final : public KeepAwakeActivity {
  public:
    // dpmsWasOn records whether this activity switched DPMS off and so must switch it back on.
    X11Activity(XcbConnection client, bool dpmsWasOn)
        : connection(std::move(client)), restoreDpms(dpmsWasOn) {}
    ~X11Activity() override { end(); }

    std::optional<std::string> end() override {
        // Moving the client out makes end() run once. DPMS is restored and the suspension lifted
        // before `client` disconnects at return.
        XcbConnection client = std::move(connection);
        if (!client) return std::nullopt;
        std::string failures;
        if (restoreDpms && !succeeded(client.get(), xcb_dpms_enable_checked(client.get()))) {
            failures = "DPMS could not be switched back on";
        }
        if (!succeeded(client.get(), xcb_screensaver_suspend_checked(client.get(), 0))) {
            // When both steps fail the result is "X11: DPMS could not be switched back on; screen
            // saver not resumed".
            failures += std::string(failures.empty() ? "" : "; ") + "screen saver not resumed";
        }
        if (failures.empty()) return std::nullopt;
        return "X11: " + failures;
    }

  private:
    XcbConnection connection;
    bool restoreDpms;
};

// xcb_get_extension_data returns the cached query reply, or null when the connection has failed.
bool hasExtension(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data && data->present;
}

/// Switches DPMS off when it is on; true when it was on (and so must be switched back on).
bool switchOffDpms(xcb_connection_t* connection) {
    // Without the DPMS extension nothing is switched off, so nothing will be restored.
    if (!hasExtension(connection, &xcb_dpms_id)) return false;
    xcb_dpms_info_reply_t* info =
        xcb_dpms_info_reply(connection, xcb_dpms_info(connection), nullptr);
    // A failed info request counts as DPMS being off.
    const bool wasOn = info && info->state;
    std::free(info);
    // True only when DPMS was on and the server accepted disabling it; if the disable is refused,
    // end() will not try to enable it.
    return wasOn && succeeded(connection, xcb_dpms_disable_checked(connection));
}

// An explicit display beats $DISPLAY; an empty name from either source gives "no display".
KeepAwakeAttempt suspendX11ScreenSaver(const std::optional<std::string>& display) {
    std::string name;
    if (display) {
        name = *display;
    } else if (const char* env = std::getenv("DISPLAY")) {
        name = env;
    }
    if (name.empty()) return {nullptr, "no display"};
    // xcb_connect returns a connection object even when it fails, so the error state is checked
    // next.
    XcbConnection connection(xcb_connect(name.c_str(), nullptr));
    if (xcb_connection_has_error(connection.get())) return {nullptr, "cannot open display " + name};
    if (!hasExtension(connection.get(), &xcb_screensaver_id)) {
        return {nullptr, "no MIT-SCREEN-SAVER extension"};
    }
    // Suspend needs version 1.1 of the extension.
    xcb_screensaver_query_version_reply_t* version = xcb_screensaver_query_version_reply(
        connection.get(), xcb_screensaver_query_version(connection.get(), 1, 1), nullptr);
    // Server version 1.0 is refused; 1.1 or 2.0 is accepted. A failed query yields null and is
    // refused too.
    const bool canSuspend =
        version && (version->server_major_version > 1 ||
                    (version->server_major_version == 1 && version->server_minor_version >= 1));
    std::free(version);
    if (!canSuspend) return {nullptr, "MIT-SCREEN-SAVER older than 1.1"};
    // Argument 1 suspends the screen saver; end() sends 0 to resume it.
    if (!succeeded(connection.get(), xcb_screensaver_suspend_checked(connection.get(), 1))) {
        return {nullptr, "screen saver suspend refused"};
    }
    // DPMS is touched only after the suspend succeeded, and failing to switch it off does not fail
    // the attempt.
    const bool dpmsWasOn = switchOffDpms(connection.get());
    return {std::make_unique<X11Activity>(std::move(connection), dpmsWasOn), {}};
}

class DesktopKeepAwakeBackend final : public KeepAwakeBackend {
  public:
    explicit DesktopKeepAwakeBackend(KeepAwakeFacilities where) : facilities(std::move(where)) {}

    // The lambdas capture `reason` and the facilities by reference; they run only inside this
    // call.
    KeepAwakeAttempt beginActivity(const std::string& reason) override {
        using Facility = std::function<KeepAwakeAttempt()>;
        const std::pair<const char*, Facility> order[] = {
            {"ScreenSaver",
             [&] { return inhibitScreenSaver(facilities.sessionBusAddress, reason); }},
            {"logind", [&] { return inhibitLogind(facilities.systemBusAddress, reason); }},
            {"X11", [&] { return suspendX11ScreenSaver(facilities.x11Display); }},
        };
        std::string failures;
        for (const auto& [name, begin] : order) {
            KeepAwakeAttempt attempt = begin();
            // The first facility that holds wins, and later facilities are not tried.
            if (attempt.activity) return attempt;
            if (!failures.empty()) failures += "; ";
            // If all three fail the message reads like "ScreenSaver: no session bus; logind: …;
            // X11: no display".
            failures += std::string(name) + ": " + attempt.error;
        }
        return {nullptr, failures};
    }

  private:
    const KeepAwakeFacilities facilities;
};

}  // namespace

// The facilities are copied into the backend, and every beginActivity call uses them.
std::unique_ptr<KeepAwakeBackend> makeDesktopKeepAwakeBackend(KeepAwakeFacilities facilities) {
    return std::make_unique<DesktopKeepAwakeBackend>(std::move(facilities));
}

}  // namespace velmora
