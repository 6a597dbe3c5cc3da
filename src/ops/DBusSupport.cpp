/*
 * Wraps libdbus in owning handles and bounded, blocking calls. defaultAddress picks a bus address.
 * connect opens a private connection and registers it by sending Hello through call. methodCall
 * builds requests that never trigger bus activation, and getProperty uses it to build and send a
 * Properties.Get. The read*Variant helpers then unpack that reply's single variant. Failures come
 * back as a null Connection or Message, with readable text written into the caller's error string.
 */
#include "ops/DBusSupport.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace velmora::dbus {
namespace {

// libdbus takes its timeout as an int count of milliseconds: 1000 ms becomes 1000.
int millis(std::chrono::milliseconds timeout) {
    return static_cast<int>(timeout.count());
}

// libdbus needs its thread support set up before the first connection; call_once runs it once even
// when several threads call connect at the same time.
void initThreads() {
    static std::once_flag once;
    std::call_once(once, [] { dbus_threads_init_default(); });
}

/// Steps into the variant of a Properties.Get reply; false when the reply has no variant.
bool enterVariant(DBusMessage* reply, DBusMessageIter& value) {
    DBusMessageIter args;
    // A reply with no arguments at all yields false here.
    if (!dbus_message_iter_init(reply, &args)) return false;
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) return false;
    // `value` now points inside the variant, so callers check the contained type next.
    dbus_message_iter_recurse(&args, &value);
    return true;
}

}  // namespace

// A private connection has to be closed by its owner before its last reference goes, so close
// comes first.
void ConnectionCloser::operator()(DBusConnection* connection) const {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

// With name "a.b.Failed" and message "gone" the result is "a.b.Failed: gone"; with no name it is
// just "gone".
std::string Error::text() const {
    if (!isSet()) return "unknown D-Bus error";
    std::string out = error.name ? error.name : "";
    if (error.message && *error.message)
        out += std::string(out.empty() ? "" : ": ") + error.message;
    return out;
}

// An environment variable that is set but empty counts as unset and falls through.
std::optional<std::string> defaultAddress(BusKind kind) {
    if (kind == BusKind::system) {
        if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); env && *env) return env;
        return std::string("unix:path=/run/dbus/system_bus_socket");
    }
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
    // The user bus of systemd-based sessions; libdbus would otherwise try X11 autolaunch,
    // which starts a new bus daemon rather than finding the desktop's services.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        // With XDG_RUNTIME_DIR=/run/user/1000 this checks /run/user/1000/bus.
        const std::string socket = std::string(runtime) + "/bus";
        struct stat info {};
        // Only a socket counts; a missing path or a regular file falls through to none.
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
            return "unix:path=" + socket;
        }
    }
    // The system branch always returns an address, so none can only mean the session bus.
    return std::nullopt;
}

Connection connect(const std::string& address, std::chrono::milliseconds timeout,
                   std::string& error) {
    initThreads();
    Error failure;
    // The connection is private, so closing it in ConnectionCloser touches no connection shared
    // with other code; on failure `failure` holds the reason.
    Connection connection(dbus_connection_open_private(address.c_str(), failure.get()));
    if (!connection) {
        error = failure.text();
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection.get(), FALSE);
    // Registered by hand rather than with dbus_bus_register(), whose Hello waits up to the
    // library's 25 s default when the bus daemon hangs.
    Message hello = methodCall(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "Hello");
    // The Hello reply is only checked for success and then dropped. Returning null here destroys
    // the local connection, so ConnectionCloser closes it.
    if (!hello || !call(connection.get(), hello.get(), timeout, error)) return nullptr;
    return connection;
}

Message methodCall(const char* destination, const char* path, const char* interface,
                   const char* method) {
    Message message(dbus_message_new_method_call(destination, path, interface, method));
    // With auto-start off, a call to a service that is not running fails at once.
    if (message) dbus_message_set_auto_start(message.get(), FALSE);
    return message;
}

Message call(DBusConnection* connection, DBusMessage* request, std::chrono::milliseconds timeout,
             std::string& error) {
    Error failure;
    // Blocks for at most `timeout`; both an error reply and a timeout arrive as a null reply with
    // `failure` set.
    Message reply(dbus_connection_send_with_reply_and_block(connection, request, millis(timeout),
                                                            failure.get()));
    if (!reply) {
        error = failure.text();
        return nullptr;
    }
    return reply;
}

Message getProperty(DBusConnection* connection, const char* destination, const char* path,
                    const char* interface, const char* property, std::chrono::milliseconds timeout,
                    std::string& error) {
    // The call goes to the Properties interface; the interface that owns the property travels as
    // the first string argument.
    Message request = methodCall(destination, path, DBUS_INTERFACE_PROPERTIES, "Get");
    // append_args takes the addresses of the string pointers and fails only when memory runs out.
    if (!request || !dbus_message_append_args(request.get(), DBUS_TYPE_STRING, &interface,
                                              DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID)) {
        error = "out of memory";
        return nullptr;
    }
    return call(connection, request.get(), timeout, error);
}

std::optional<std::string> readStringVariant(DBusMessage* reply) {
    DBusMessageIter value;
    if (!enterVariant(reply, value)) return std::nullopt;
    const int type = dbus_message_iter_get_arg_type(&value);
    // An object path is accepted as well and returned as its plain string.
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* text = nullptr;
    dbus_message_iter_get_basic(&value, &text);
    return std::string(text ? text : "");
}

std::optional<std::vector<std::string>> readObjectPathsVariant(DBusMessage* reply) {
    DBusMessageIter value;
    if (!enterVariant(reply, value)) return std::nullopt;
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&value) != DBUS_TYPE_OBJECT_PATH) {
        return std::nullopt;
    }
    std::vector<std::string> paths;
    DBusMessageIter element;
    dbus_message_iter_recurse(&value, &element);
    // The loop ends when the iterator reaches the array's end and reports an invalid type.
    while (dbus_message_iter_get_arg_type(&element) == DBUS_TYPE_OBJECT_PATH) {
        const char* path = nullptr;
        dbus_message_iter_get_basic(&element, &path);
        paths.emplace_back(path ? path : "");
        dbus_message_iter_next(&element);
    }
    return paths;
}

std::optional<Bytes> readBytesVariant(DBusMessage* reply) {
    DBusMessageIter value;
    if (!enterVariant(reply, value)) return std::nullopt;
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&value) != DBUS_TYPE_BYTE) {
        return std::nullopt;
    }
    DBusMessageIter element;
    dbus_message_iter_recurse(&value, &element);
    const std::uint8_t* data = nullptr;
    int length = 0;
    // `data` points into the message itself, so the bytes are copied out before the reply is
    // freed.
    dbus_message_iter_get_fixed_array(&element, &data, &length);
    // An empty array gives empty Bytes rather than none, so callers can tell "no value" from
    // "empty value".
    if (length <= 0 || !data) return Bytes{};
    return Bytes(data, data + length);
}

}  // namespace velmora::dbus
