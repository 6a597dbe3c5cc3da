#pragma once

// Internal to ops/: small RAII layer over libdbus for the keep-awake and Wi-Fi services.
// Include it only from .cpp files (and tests) so libdbus stays out of public headers.

#include <dbus/dbus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

namespace velmora::dbus {

struct ConnectionCloser {
    void operator()(DBusConnection* connection) const;
};
/// A private bus connection: closed and released together.
using Connection = std::unique_ptr<DBusConnection, ConnectionCloser>;

struct MessageReleaser {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageReleaser>;

/// Owns a DBusError so every early return frees it.
class Error {
  public:
    Error() { dbus_error_init(&error); }
    ~Error() { dbus_error_free(&error); }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    DBusError* get() { return &error; }
    bool isSet() const { return dbus_error_is_set(&error); }
    /// "name: message", for one diagnostic line.
    std::string text() const;

  private:
    DBusError error;
};

/// Calls to system services are short; a service that does not answer within this time is
/// treated as absent rather than stalling the caller.
inline constexpr std::chrono::milliseconds callTimeout{1000};

enum class BusKind { session, system };

/// The address libdbus would use, without autolaunch: $DBUS_SESSION_BUS_ADDRESS or
/// $XDG_RUNTIME_DIR/bus for the session bus; $DBUS_SYSTEM_BUS_ADDRESS or the standard socket
/// for the system bus. None when there is no session bus to talk to.
std::optional<std::string> defaultAddress(BusKind kind);

/// Opens a private connection to the bus at `address` and registers it (Hello), bounded by
/// `timeout`. Returns null and sets `error` on failure. Never exits the process on disconnect.
Connection connect(const std::string& address, std::chrono::milliseconds timeout,
                   std::string& error);

/// A method call that never starts a service through bus activation: a missing service
/// answers at once instead of launching one behind the user's back.
Message methodCall(const char* destination, const char* path, const char* interface,
                   const char* method);

/// Sends `request` and waits for its reply. Null and `error` set on an error reply or timeout.
Message call(DBusConnection* connection, DBusMessage* request, std::chrono::milliseconds timeout,
             std::string& error);

/// org.freedesktop.DBus.Properties.Get; the reply's single value is read by the helpers below.
Message getProperty(DBusConnection* connection, const char* destination, const char* path,
                    const char* interface, const char* property, std::chrono::milliseconds timeout,
                    std::string& error);

/// Readers of a Properties.Get reply ("v"); none when the value has another type.
std::optional<std::string> readStringVariant(DBusMessage* reply);                    // "s" or "o"
std::optional<std::vector<std::string>> readObjectPathsVariant(DBusMessage* reply);  // "ao"
std::optional<Bytes> readBytesVariant(DBusMessage* reply);                           // "ay"

}  // namespace velmora::dbus
