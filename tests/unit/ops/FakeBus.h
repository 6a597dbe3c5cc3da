#pragma once

// A private D-Bus daemon per test and small fake services on it (ScreenSaver, logind,
// NetworkManager), so the bus code is tested against a real bus without touching the
// machine's own buses.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include "ops/DBusSupport.h"

namespace velmora::testing {

/// A dbus-daemon child with a permissive configuration, stopped on destruction.
class PrivateBus {
  public:
    /// Null (and `why` set) when dbus-daemon is missing or does not start.
    static std::unique_ptr<PrivateBus> start(std::string& why);
    ~PrivateBus();

    const std::string& address() const { return busAddress; }

  private:
    PrivateBus() = default;
    pid_t pid = -1;
    std::string busAddress;
    std::filesystem::path folder;
};

struct ObjectPath {
    std::string value;
};
using PropertyValue =
    std::variant<std::string, ObjectPath, std::vector<ObjectPath>, std::vector<std::uint8_t>>;

/// One connection that owns a well-known name and answers calls on its own thread.
class FakeBusService {
  public:
    /// Answers one method call; return null to answer with an error.
    using Handler = std::function<dbus::Message(DBusMessage* call)>;

    FakeBusService(std::string address, std::string busName);
    ~FakeBusService();

    /// Registers a method before start().
    void onMethod(const std::string& interface, const std::string& member, Handler handler);
    /// Served through org.freedesktop.DBus.Properties.Get; callable at any time.
    void setProperty(const std::string& path, const std::string& interface, const std::string& name,
                     PropertyValue value);
    /// Sends PropertiesChanged for one property with its current value (from the service thread).
    void emitPropertiesChanged(const std::string& path, const std::string& interface,
                               const std::string& name);
    /// Connects, takes the name and starts serving; false when any of it fails.
    bool start();

  private:
    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data);
    dbus::Message answer(DBusMessage* call);
    dbus::Message getProperty(DBusMessage* call);
    void run();

    const std::string address;
    const std::string name;
    dbus::Connection connection;
    std::map<std::pair<std::string, std::string>, Handler> handlers;  // set before start()

    std::mutex lock;
    std::map<std::tuple<std::string, std::string, std::string>, PropertyValue> properties;
    std::vector<std::function<void()>> tasks;  // run on the service thread
    std::atomic<bool> stopping{false};
    std::thread thread;
};

/// Appends a property value to a message as a variant.
void appendVariant(DBusMessageIter* iter, const PropertyValue& value);

}  // namespace velmora::testing
