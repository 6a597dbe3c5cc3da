/*
 * Drives the xdg-desktop-portal ScreenCast handshake over libdbus on its own session-bus
 * connection: CreateSession, SelectSources, Start and OpenPipeWireRemote, in that order. Each
 * request-style call returns a request object path, and State::request waits on the connection for
 * the Response signal on that path, then parses its code and results. Start yields the streams and
 * the next restore token, and OpenPipeWireRemote yields the file descriptor the reader takes.
 * Closed signals, seen while waiting or polled by closedByPortal, mark the session as ended by the
 * portal; otherwise the destructor closes it.
 */
#include "capture/PortalSession.h"

#include <unistd.h>

#include <atomic>
#include <utility>
#include <variant>

#include "ops/DBusSupport.h"
#include "ops/DiagLog.h"

namespace velmora::portal {
namespace {

constexpr const char* portalService = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCastInterface = "org.freedesktop.portal.ScreenCast";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
// Bounds each method call and each response wait, except Start's, which uses the request's
// answerTimeout.
constexpr std::chrono::milliseconds callTimeout{10000};

// Values from the ScreenCast interface: the monitor source type, the hidden and embedded cursor
// modes as bits of AvailableCursorModes, the persist mode kept until revoked, and the cancelled
// response code.
constexpr std::uint32_t sourceMonitor = 1;
constexpr std::uint32_t cursorHidden = 1;
constexpr std::uint32_t cursorEmbedded = 2;
constexpr std::uint32_t persistUntilRevoked = 2;
constexpr std::uint32_t responseCancelled = 1;

using OptionValue = std::variant<std::string, std::uint32_t, bool>;
using Options = std::vector<std::pair<std::string, OptionValue>>;

// Tokens are unique within the process through the pid and an atomic counter; for example, pid
// 1234 and the seventh call give "velmora1234_7".
std::string nextToken() {
    static std::atomic<unsigned> counter{0};
    return "velmora" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// D-Bus booleans are 32-bit, hence the conversion to dbus_bool_t. Each branch opens a variant with
// the matching one-character signature.
void appendVariant(DBusMessageIter* dict, const OptionValue& value) {
    DBusMessageIter variant;
    if (const auto* text = std::get_if<std::string>(&value)) {
        const char* raw = text->c_str();
        dbus_message_iter_open_container(dict, DBUS_TYPE_VARIANT, "s", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &raw);
    } else if (const auto* number = std::get_if<std::uint32_t>(&value)) {
        dbus_message_iter_open_container(dict, DBUS_TYPE_VARIANT, "u", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, number);
    } else {
        dbus_bool_t flag = std::get<bool>(value) ? TRUE : FALSE;
        dbus_message_iter_open_container(dict, DBUS_TYPE_VARIANT, "b", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &flag);
    }
    dbus_message_iter_close_container(dict, &variant);
}

// Builds the a{sv} dictionary that the portal methods take as their options; an empty list yields
// an empty array.
void appendOptions(DBusMessageIter* args, const Options& options) {
    DBusMessageIter array;
    dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "{sv}", &array);
    for (const auto& [key, value] : options) {
        DBusMessageIter entry;
        const char* name = key.c_str();
        dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
        appendVariant(&entry, value);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(args, &array);
}

/// A call to the portal; unlike dbus::methodCall it may start the portal on demand, as a
/// desktop session expects.
dbus::Message portalCall(const char* method) {
    return dbus::Message(
        dbus_message_new_method_call(portalService, portalPath, screenCastInterface, method));
}

// Used for the session handle, which is the first argument of SelectSources, Start and
// OpenPipeWireRemote.
void appendPath(DBusMessage* message, const std::string& path) {
    const char* raw = path.c_str();
    dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH, &raw, DBUS_TYPE_INVALID);
}

// The path points into the reply, so it is copied into a string before the reply is freed.
std::optional<std::string> readObjectPath(DBusMessage* reply) {
    const char* path = nullptr;
    if (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        return std::nullopt;
    }
    return std::string(path);
}

bool readInt(DBusMessageIter* iter, int& out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_INT32) return false;
    dbus_int32_t value = 0;
    dbus_message_iter_get_basic(iter, &value);
    out = value;
    return true;
}

/// "(ii)" inside a variant.
void readPair(DBusMessageIter* variant, int& first, int& second) {
    // On any other shape the outputs keep their values, so a missing or malformed field leaves the
    // stream's defaults.
    if (dbus_message_iter_get_arg_type(variant) != DBUS_TYPE_STRUCT) return;
    DBusMessageIter fields;
    dbus_message_iter_recurse(variant, &fields);
    if (!readInt(&fields, first) || !dbus_message_iter_next(&fields)) return;
    readInt(&fields, second);
}

/// One "(ua{sv})" element of the "streams" result.
PortalStream readStream(DBusMessageIter* element) {
    PortalStream stream;
    DBusMessageIter fields;
    dbus_message_iter_recurse(element, &fields);
    // Without a leading node id, the stream is returned as default-constructed; properties other
    // than position and size are skipped.
    if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_UINT32) return stream;
    dbus_message_iter_get_basic(&fields, &stream.nodeID);
    if (!dbus_message_iter_next(&fields) ||
        dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_ARRAY)
        return stream;
    DBusMessageIter properties;
    for (dbus_message_iter_recurse(&fields, &properties);
         dbus_message_iter_get_arg_type(&properties) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&properties)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&properties, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        std::string name = key ? key : "";
        if (name == "position") readPair(&value, stream.x, stream.y);
        if (name == "size") readPair(&value, stream.width, stream.height);
    }
    return stream;
}

/// What a Response signal carried: the code and the results this source reads.
struct Response {
    // Non-zero by default, so a signal without a readable code never counts as success.
    std::uint32_t code = 2;
    std::optional<std::string> sessionHandle;
    std::optional<std::string> restoreToken;
    std::vector<PortalStream> streams;
};

// Keys other than these three, or values of unexpected types, are ignored.
void readResult(const std::string& key, DBusMessageIter* value, Response& response) {
    if ((key == "session_handle" || key == "restore_token") &&
        dbus_message_iter_get_arg_type(value) == DBUS_TYPE_STRING) {
        const char* text = nullptr;
        dbus_message_iter_get_basic(value, &text);
        (key == "session_handle" ? response.sessionHandle : response.restoreToken) =
            text ? text : "";
    } else if (key == "streams" && dbus_message_iter_get_arg_type(value) == DBUS_TYPE_ARRAY) {
        DBusMessageIter element;
        for (dbus_message_iter_recurse(value, &element);
             dbus_message_iter_get_arg_type(&element) == DBUS_TYPE_STRUCT;
             dbus_message_iter_next(&element)) {
            response.streams.push_back(readStream(&element));
        }
    }
}

// Reads the signal's (ua{sv}) body: the response code, then the results dictionary. A body that is
// cut short leaves the defaults.
Response readResponse(DBusMessage* signal) {
    Response response;
    DBusMessageIter args;
    if (!dbus_message_iter_init(signal, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_UINT32) {
        return response;
    }
    dbus_message_iter_get_basic(&args, &response.code);
    if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY)
        return response;
    DBusMessageIter results;
    for (dbus_message_iter_recurse(&args, &results);
         dbus_message_iter_get_arg_type(&results) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&results)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&results, &entry);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        readResult(key ? key : "", &value, response);
    }
    return response;
}

// Every protocol failure is logged and reported as connectionLost; the refusals a user can act on
// are built as grabFailed by the callers.
CaptureError failure(const std::string& what) {
    DiagLog::log("portal screen source: " + what);
    return CaptureError{CaptureError::Code::connectionLost, "無法使用桌面的螢幕分享服務：" + what};
}

}  // namespace

struct PortalSession::State {
    dbus::Connection connection;
    std::string sessionHandle;
    std::vector<PortalStream> streams;
    std::string restoreToken;
    int pipeWireFD = -1;
    bool closed = false;

    /// Sends a request-style call and waits for its Response signal.
    CaptureResult<Response> request(dbus::Message message, std::chrono::milliseconds timeout);
    std::optional<Response> awaitResponse(const std::string& handle,
                                          std::chrono::milliseconds timeout);
    void noteSignal(DBusMessage* message);
    std::optional<std::uint32_t> cursorModes();

    // The steps of open(), in order.
    CaptureStatus connect(const std::string& busAddress);
    CaptureStatus createSession();
    CaptureStatus selectSources(const SessionRequest& wanted, const std::string& refusedText);
    CaptureStatus start(const SessionRequest& wanted, const std::string& refusedText);
    CaptureStatus openRemote();
};

// The method reply only names the request object. The result arrives later as a Response signal on
// that path, which is awaited for up to `timeout`.
CaptureResult<Response> PortalSession::State::request(dbus::Message message,
                                                      std::chrono::milliseconds timeout) {
    std::string error;
    const char* method = dbus_message_get_member(message.get());
    dbus::Message reply = dbus::call(connection.get(), message.get(), callTimeout, error);
    if (!reply) return failure(std::string(method) + ": " + error);
    auto handle = readObjectPath(reply.get());
    if (!handle) return failure(std::string(method) + ": no request object");
    auto response = awaitResponse(*handle, timeout);
    if (!response) return failure(std::string(method) + ": no answer from the portal");
    return *response;
}

// Only a Closed signal for this session's own path counts, and only once the session handle is
// known.
void PortalSession::State::noteSignal(DBusMessage* message) {
    if (!sessionHandle.empty() && dbus_message_is_signal(message, sessionInterface, "Closed") &&
        sessionHandle == (dbus_message_get_path(message) ? dbus_message_get_path(message) : "")) {
        closed = true;
    }
}

// Drains queued messages first, then blocks for up to 200 ms for more, until the deadline.
// Messages other than the awaited Response go to noteSignal, so a Closed arriving meanwhile is
// recorded; the rest are dropped. read_write returning false means the connection is gone.
std::optional<Response> PortalSession::State::awaitResponse(const std::string& handle,
                                                            std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        while (DBusMessage* raw = dbus_connection_pop_message(connection.get())) {
            dbus::Message message(raw);
            if (dbus_message_is_signal(raw, requestInterface, "Response") &&
                handle == (dbus_message_get_path(raw) ? dbus_message_get_path(raw) : "")) {
                return readResponse(raw);
            }
            noteSignal(raw);
        }
        if (!dbus_connection_read_write(connection.get(), 200)) return std::nullopt;
    }
    return std::nullopt;
}

// A bitmask of cursor modes. It is nullopt when the property cannot be read, and selectSources
// then asks for its mode anyway.
std::optional<std::uint32_t> PortalSession::State::cursorModes() {
    std::string error;
    dbus::Message reply =
        dbus::getProperty(connection.get(), portalService, portalPath, screenCastInterface,
                          "AvailableCursorModes", callTimeout, error);
    if (!reply) return std::nullopt;
    DBusMessageIter args, value;
    if (!dbus_message_iter_init(reply.get(), &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) {
        return std::nullopt;
    }
    dbus_message_iter_recurse(&args, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32) return std::nullopt;
    std::uint32_t modes = 0;
    dbus_message_iter_get_basic(&value, &modes);
    return modes;
}

// An empty address falls back to the session bus named by the environment.
CaptureStatus PortalSession::State::connect(const std::string& busAddress) {
    std::string address = busAddress;
    if (address.empty()) {
        auto found = dbus::defaultAddress(dbus::BusKind::session);
        if (!found) return failure("no session bus (DBUS_SESSION_BUS_ADDRESS)");
        address = *found;
    }
    std::string error;
    connection = dbus::connect(address, callTimeout, error);
    if (!connection) return failure("session bus: " + error);
    // The Response match is added before any request, so a Response sent right after a call is
    // already routed here. Only this match's failure is checked; Closed is added without error
    // reporting.
    dbus::Error matchError;
    // Responses go to this connection alone; Closed tells that the grant was taken back.
    dbus_bus_add_match(connection.get(),
                       "type='signal',interface='org.freedesktop.portal.Request',member='Response'",
                       matchError.get());
    dbus_bus_add_match(connection.get(),
                       "type='signal',interface='org.freedesktop.portal.Session',member='Closed'",
                       nullptr);
    if (matchError.isSet()) return failure("AddMatch: " + matchError.text());
    return {};
}

// Both tokens are fresh for each call. A reply with code 0 but no session handle also counts as a
// refusal.
CaptureStatus PortalSession::State::createSession() {
    dbus::Message create = portalCall("CreateSession");
    DBusMessageIter args;
    dbus_message_iter_init_append(create.get(), &args);
    appendOptions(&args,
                  Options{{"handle_token", nextToken()}, {"session_handle_token", nextToken()}});
    auto created = request(std::move(create), callTimeout);
    if (!created) return created.error();
    if (created.value().code != 0 || !created.value().sessionHandle) {
        return failure("CreateSession refused (" + std::to_string(created.value().code) + ")");
    }
    sessionHandle = *created.value().sessionHandle;
    return {};
}

CaptureStatus PortalSession::State::selectSources(const SessionRequest& wanted,
                                                  const std::string& refusedText) {
    // A cursor mode the portal does not offer is dropped so the portal's default applies; for
    // example, with showsCursor set and modes 1, the check 1 & 2 gives 0.
    std::uint32_t cursor = wanted.showsCursor ? cursorEmbedded : cursorHidden;
    if (auto modes = cursorModes(); modes && !(*modes & cursor)) cursor = 0;
    // Asks for one monitor, persisted until revoked, so Start returns a restore token for the next
    // start.
    Options select{{"handle_token", nextToken()},
                   {"types", sourceMonitor},
                   {"multiple", false},
                   {"persist_mode", persistUntilRevoked}};
    if (cursor != 0) select.emplace_back("cursor_mode", cursor);
    if (wanted.restoreToken) select.emplace_back("restore_token", *wanted.restoreToken);
    dbus::Message call = portalCall("SelectSources");
    appendPath(call.get(), sessionHandle);
    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    appendOptions(&args, select);
    auto selected = request(std::move(call), callTimeout);
    // A portal that rejects the kept grant outright (malformed, from another portal) has
    // not accepted it: that is a grant to ask for again, not a broken desktop.
    if (!selected && wanted.restoreToken &&
        selected.error().description.find("InvalidArgument") != std::string::npos) {
        return CaptureError{CaptureError::Code::grabFailed, refusedText};
    }
    if (!selected) return selected.error();
    if (selected.value().code != 0) {
        return failure("SelectSources refused (" + std::to_string(selected.value().code) + ")");
    }
    return {};
}

CaptureStatus PortalSession::State::start(const SessionRequest& wanted,
                                          const std::string& refusedText) {
    // The empty parent window string gives the dialog no parent. The wait uses answerTimeout,
    // which PortalDisplaySource shortens for a kept grant.
    dbus::Message call = portalCall("Start");
    appendPath(call.get(), sessionHandle);
    const char* parentWindow = "";
    dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &parentWindow, DBUS_TYPE_INVALID);
    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    appendOptions(&args, Options{{"handle_token", nextToken()}});
    auto started = request(std::move(call), wanted.answerTimeout);
    if (!started) return started.error();
    // Declined (or nothing chosen) is the user's answer; some back ends report a declined
    // dialog as a failure. A failure with a kept grant is the desktop's and leaves it alone.
    const std::uint32_t code = started.value().code;
    // For example: code 1 is declined; code 0 with no streams is declined; code 2 without a kept
    // grant is declined. Code 2 with a kept grant becomes a connectionLost failure, which
    // PortalDisplaySource does not take as a reason to forget the token.
    if (code == responseCancelled || (code == 0 && started.value().streams.empty()) ||
        (code != 0 && !wanted.restoreToken)) {
        DiagLog::log("portal screen source: screen sharing declined");
        return CaptureError{CaptureError::Code::grabFailed, refusedText};
    }
    if (code != 0) return failure("Start failed (" + std::to_string(code) + ")");
    streams = std::move(started.value().streams);
    // An empty token means the portal gave none, and PortalDisplaySource then keeps the stored
    // one.
    restoreToken = started.value().restoreToken.value_or("");
    return {};
}

// Not request-style: the method reply itself carries the descriptor, which this session owns until
// it is taken.
CaptureStatus PortalSession::State::openRemote() {
    dbus::Message call = portalCall("OpenPipeWireRemote");
    appendPath(call.get(), sessionHandle);
    DBusMessageIter args;
    dbus_message_iter_init_append(call.get(), &args);
    appendOptions(&args, Options{});
    std::string error;
    dbus::Message reply = dbus::call(connection.get(), call.get(), callTimeout, error);
    if (!reply) return failure("OpenPipeWireRemote: " + error);
    int fd = -1;
    if (!dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
        return failure("OpenPipeWireRemote: no file descriptor");
    }
    pipeWireFD = fd;
    return {};
}

CaptureResult<std::unique_ptr<PortalSession>> PortalSession::open(const SessionRequest& request,
                                                                  const std::string& refusedText) {
    SessionRequest wanted = request;
    // An empty restore token is treated as none. The steps run in order and stop at the first
    // failure.
    if (wanted.restoreToken && wanted.restoreToken->empty()) wanted.restoreToken.reset();
    auto state = std::make_unique<State>();
    // A failure before the session exists leaves no session to close; the state and its connection
    // are simply destroyed.
    if (auto connected = state->connect(wanted.busAddress); !connected) return connected.error();
    if (auto created = state->createSession(); !created) return created.error();
    // From here on the session exists: the object closes it on every way out.
    std::unique_ptr<PortalSession> session(new PortalSession(std::move(state)));
    State& s = *session->state;
    if (auto selected = s.selectSources(wanted, refusedText); !selected) return selected.error();
    if (auto started = s.start(wanted, refusedText); !started) return started.error();
    if (auto remote = s.openRemote(); !remote) return remote.error();
    return session;
}

PortalSession::PortalSession(std::unique_ptr<State> s) : state(std::move(s)) {}

PortalSession::~PortalSession() {
    // Closes a descriptor nobody took, and asks the portal to close the session unless the portal
    // already did; the reply to Close and any error are ignored.
    if (state->pipeWireFD >= 0) ::close(state->pipeWireFD);
    if (!state->closed && !state->sessionHandle.empty()) {
        dbus::Message close(dbus_message_new_method_call(
            portalService, state->sessionHandle.c_str(), sessionInterface, "Close"));
        std::string ignored;
        if (close) dbus::call(state->connection.get(), close.get(), callTimeout, ignored);
    }
}

const std::vector<PortalStream>& PortalSession::streams() const {
    return state->streams;
}

const std::string& PortalSession::restoreToken() const {
    return state->restoreToken;
}

int PortalSession::takePipeWireFD() {
    // Ownership of the descriptor passes to the caller, and later calls return -1.
    return std::exchange(state->pipeWireFD, -1);
}

bool PortalSession::closedByPortal() {
    // Polls without blocking: each read_write with timeout 0 moves pending data, then one queued
    // message is checked for Closed. This repeats until no message is left or the connection is
    // gone.
    while (dbus_connection_read_write(state->connection.get(), 0)) {
        DBusMessage* raw = dbus_connection_pop_message(state->connection.get());
        if (!raw) break;
        dbus::Message message(raw);
        state->noteSignal(raw);
    }
    return state->closed;
}

}  // namespace velmora::portal
