/*
 * Test helpers for D-Bus. PrivateBus starts a private session dbus-daemon in a new temporary
 * folder and keeps the address it prints. FakeBusService owns a name on such a bus and answers
 * method calls from registered handlers and a property table. Its thread takes turns running tasks
 * queued by other threads, such as PropertiesChanged signals, and dispatching incoming traffic for
 * up to 10 ms. The static filter sends Properties.Get to the table and other calls to handlers.
 * The property table and the task list are guarded by the lock; the handler map is not.
 */
#include "FakeBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace velmora::testing {
namespace {

constexpr const char* daemonPath = "/usr/bin/dbus-daemon";

// A session bus listening on a socket directory inside the folder, using EXTERNAL authentication.
// Its policy lets any client own any name, send anywhere and eavesdrop.
std::string configText(const std::filesystem::path& folder) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
           folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

/// Reads the first line the daemon prints (its address), waiting up to ten seconds.
std::string readAddress(int fd) {
    // Only timed-out polls of 100 ms are counted, so 100 of them make the ten seconds. End of file
    // or a read error stops early, and text with no newline gives an empty address.
    std::string text;
    for (int waited = 0; waited < 100 && text.find('\n') == std::string::npos;) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 100) == 0) {
            ++waited;
            continue;
        }
        char buffer[256];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const auto end = text.find('\n');
    return end == std::string::npos ? std::string{} : text.substr(0, end);
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& why) {
    // Checked first, so a machine without the daemon gets a reason instead of a failed spawn.
    if (::access(daemonPath, X_OK) != 0) {
        why = "dbus-daemon is not installed";
        return nullptr;
    }
    // Created before the folder and the process, so any early return destroys it and cleans up
    // whatever was already made.
    std::unique_ptr<PrivateBus> bus(new PrivateBus);
    // mkdtemp fills in the X's in place, inside the string's own buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bus-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        why = "no temporary folder";
        return nullptr;
    }
    bus->folder = pattern;
    const auto config = bus->folder / "bus.conf";
    std::ofstream(config) << configText(bus->folder);

    int ends[2];
    // Close-on-exec keeps both ends out of the daemon. The dup2 gives it the write end as its
    // standard output only.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    // Its complaints about resource limits it may not raise here are noise.
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // --nofork keeps pid pointing at the daemon itself, so the destructor can stop it.
    // --print-address=1 sends the address to descriptor 1, which is the pipe.
    const std::string configArg = "--config-file=" + config.string();
    char* argv[] = {const_cast<char*>(daemonPath), const_cast<char*>(configArg.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
    const int spawned = ::posix_spawn(&bus->pid, daemonPath, &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        // Keeps the destructor from signalling or waiting on a process that never started.
        bus->pid = -1;
        why = "dbus-daemon did not start";
        return nullptr;
    }
    bus->busAddress = readAddress(ends[0]);
    ::close(ends[0]);
    // Returning null destroys the bus, which stops the daemon and removes the folder.
    if (bus->busAddress.empty()) {
        why = "dbus-daemon printed no address";
        return nullptr;
    }
    return bus;
}

PrivateBus::~PrivateBus() {
    // SIGTERM, then waitpid, so the daemon has exited and been reaped before its folder is
    // removed.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::error_code ignored;
    // The error_code overload means a failed removal does not throw from the destructor.
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

// Writes one property value as a D-Bus variant: a string as "s", an ObjectPath as "o", a path list
// as "ao", and a byte vector as "ay".
void appendVariant(DBusMessageIter* iter, const PropertyValue& value) {
    DBusMessageIter variant;
    if (const auto* text = std::get_if<std::string>(&value)) {
        // libdbus appends a string from the address of its const char* pointer, not from the
        // characters directly.
        const char* data = text->c_str();
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "s", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &data);
    } else if (const auto* path = std::get_if<ObjectPath>(&value)) {
        const char* data = path->value.c_str();
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "o", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_OBJECT_PATH, &data);
    } else if (const auto* paths = std::get_if<std::vector<ObjectPath>>(&value)) {
        DBusMessageIter array;
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "ao", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "o", &array);
        for (const auto& each : *paths) {
            const char* data = each.value.c_str();
            dbus_message_iter_append_basic(&array, DBUS_TYPE_OBJECT_PATH, &data);
        }
        dbus_message_iter_close_container(&variant, &array);
    } else {
        const auto& bytes = std::get<std::vector<std::uint8_t>>(value);
        const std::uint8_t* data = bytes.data();
        DBusMessageIter array;
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "ay", &variant);
        dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &array);
        // The byte array is appended in one call, from a pointer to the data pointer and an int
        // count.
        dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data,
                                             static_cast<int>(bytes.size()));
        dbus_message_iter_close_container(&variant, &array);
    }
    dbus_message_iter_close_container(iter, &variant);
}

FakeBusService::FakeBusService(std::string busAddress, std::string busName)
    : address(std::move(busAddress)), name(std::move(busName)) {}

FakeBusService::~FakeBusService() {
    // run checks this flag between dispatches, and each dispatch waits at most 10 ms, so the join
    // returns soon after.
    stopping = true;
    if (thread.joinable()) thread.join();
}

void FakeBusService::onMethod(const std::string& interface, const std::string& member,
                              Handler handler) {
    // A second handler for the same interface and member replaces the first.
    handlers[{interface, member}] = std::move(handler);
}

void FakeBusService::setProperty(const std::string& path, const std::string& interface,
                                 const std::string& property, PropertyValue value) {
    std::lock_guard guard(lock);
    properties[{path, interface, property}] = std::move(value);
}

void FakeBusService::emitPropertiesChanged(const std::string& path, const std::string& interface,
                                           const std::string& property) {
    std::lock_guard guard(lock);
    // The signal is queued rather than sent here, so only the service thread uses the connection.
    // The value is read when the task runs, so a setProperty made before then is the one emitted.
    tasks.push_back([this, path, interface, property] {
        PropertyValue value;
        {
            // run has released the lock before running tasks, so taking it again here does not
            // deadlock.
            std::lock_guard inner(lock);
            // at() throws if this property was never set.
            value = properties.at({path, interface, property});
        }
        dbus::Message signal(
            dbus_message_new_signal(path.c_str(), DBUS_INTERFACE_PROPERTIES, "PropertiesChanged"));
        DBusMessageIter args;
        DBusMessageIter dict;
        DBusMessageIter entry;
        DBusMessageIter invalidated;
        const char* iface = interface.c_str();
        const char* key = property.c_str();
        dbus_message_iter_init_append(signal.get(), &args);
        dbus_message_iter_append_basic(&args, DBUS_TYPE_STRING, &iface);
        // Body: the interface name, an a{sv} with this one property, and an empty list of
        // invalidated properties.
        dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
        appendVariant(&entry, value);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&args, &dict);
        dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "s", &invalidated);
        dbus_message_iter_close_container(&args, &invalidated);
        dbus_connection_send(connection.get(), signal.get(), nullptr);
        // Flushed so the signal is written before the loop blocks in its next dispatch.
        dbus_connection_flush(connection.get());
    });
}

bool FakeBusService::start() {
    std::string error;
    connection = dbus::connect(address, std::chrono::seconds(10), error);
    if (!connection) return false;
    dbus::Error failure;
    // DO_NOT_QUEUE makes the request fail at once if another connection owns the name, instead of
    // waiting in line. start then returns false.
    const int owned = dbus_bus_request_name(connection.get(), name.c_str(),
                                            DBUS_NAME_FLAG_DO_NOT_QUEUE, failure.get());
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return false;
    // Installed before the thread starts, so the first dispatch already routes calls to this
    // object.
    dbus_connection_add_filter(connection.get(), &FakeBusService::filter, this, nullptr);
    thread = std::thread([this] { run(); });
    return true;
}

void FakeBusService::run() {
    while (!stopping) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard guard(lock);
            // Swapped out under the lock so tasks run without holding it. Tasks queued meanwhile
            // run on the next pass.
            due.swap(tasks);
        }
        for (auto& task : due) task();
        // Returns false once the connection is closed, which ends the thread.
        if (!dbus_connection_read_write_dispatch(connection.get(), 10)) break;
    }
}

DBusHandlerResult FakeBusService::filter(DBusConnection*, DBusMessage* message, void* data) {
    // Signals, replies and errors are left for other handlers.
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    auto* self = static_cast<FakeBusService*>(data);
    dbus::Message reply = self->answer(message);
    // A null answer, from a missing interface or member, bad Get arguments or a handler returning
    // null, becomes a generic failure. Every method call therefore gets a reply.
    if (!reply) {
        reply.reset(dbus_message_new_error(message, DBUS_ERROR_FAILED, "refused by the fake"));
    }
    dbus_connection_send(self->connection.get(), reply.get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
}

dbus::Message FakeBusService::answer(DBusMessage* call) {
    const char* interface = dbus_message_get_interface(call);
    const char* member = dbus_message_get_member(call);
    if (!interface || !member) return nullptr;
    if (std::string(interface) == DBUS_INTERFACE_PROPERTIES && std::string(member) == "Get") {
        return getProperty(call);
    }
    const auto handler = handlers.find({interface, member});
    if (handler == handlers.end()) {
        // The error names the member that has no handler.
        return dbus::Message(dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_METHOD, member));
    }
    return handler->second(call);
}

dbus::Message FakeBusService::getProperty(DBusMessage* call) {
    const char* interface = nullptr;
    const char* property = nullptr;
    // Get takes two strings, the interface and the property name. Any other arguments give null,
    // which the filter turns into a failure.
    if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING,
                               &property, DBUS_TYPE_INVALID)) {
        return nullptr;
    }
    PropertyValue value;
    {
        std::lock_guard guard(lock);
        // Properties are keyed by the call's object path as well, so the same property name can
        // hold different values on different objects.
        const auto found = properties.find({dbus_message_get_path(call), interface, property});
        if (found == properties.end()) {
            return dbus::Message(
                dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, property));
        }
        // Copied under the lock; the reply is built after the lock is released.
        value = found->second;
    }
    dbus::Message reply(dbus_message_new_method_return(call));
    DBusMessageIter args;
    dbus_message_iter_init_append(reply.get(), &args);
    appendVariant(&args, value);
    return reply;
}

}  // namespace velmora::testing
