#include "ops/WiFiMonitor.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "ops/DBusSupport.h"
#include "platform/ThreadName.h"

namespace velmora {
namespace {

constexpr const char* nmService = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* nmInterface = "org.freedesktop.NetworkManager";
constexpr const char* activeInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* wirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* accessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* wirelessType = "802-11-wireless";
constexpr const char* noObject = "/";

// A machine has a handful of active connections; more than this is not a real setup.
constexpr std::size_t maxActiveConnections = 16;

// Bursts of property changes come with every join, roam or link change; one look-up after
// the burst is enough.
constexpr std::chrono::milliseconds settleDelay{200};

// Properties whose change can change the network name. Others (signal strength, scans,
// statistics) change all the time and are ignored.
constexpr std::array<std::string_view, 6> nameProperties = {
    "PrimaryConnection", "ActiveConnections", "State",
    "SpecificObject",    "ActiveAccessPoint", "Ssid"};

/// Reads NetworkManager's objects over one connection.
class NetworkManagerReader {
  public:
    explicit NetworkManagerReader(DBusConnection* bus) : connection(bus) {}

    std::optional<std::string> path(const std::string& object, const char* interface,
                                    const char* property) {
        dbus::Message reply = get(object, interface, property);
        return reply ? dbus::readStringVariant(reply.get()) : std::nullopt;
    }

    std::vector<std::string> paths(const std::string& object, const char* interface,
                                   const char* property) {
        dbus::Message reply = get(object, interface, property);
        auto list = reply ? dbus::readObjectPathsVariant(reply.get()) : std::nullopt;
        return list ? *list : std::vector<std::string>{};
    }

    /// The SSID of an access point object, when it has a usable one.
    std::optional<std::string> accessPointName(const std::optional<std::string>& accessPoint) {
        if (!accessPoint || accessPoint->empty() || *accessPoint == noObject) return std::nullopt;
        dbus::Message reply = get(*accessPoint, accessPointInterface, "Ssid");
        const auto ssid = reply ? dbus::readBytesVariant(reply.get()) : std::nullopt;
        if (!ssid || ssid->empty()) return std::nullopt;
        std::string name = WiFiMonitor::ssidText(*ssid);
        if (name == WiFiMonitor::hiddenName) return std::nullopt;
        return name;
    }

    /// The name of one active connection when it is a Wi-Fi connection.
    std::optional<std::string> connectionName(const std::string& active) {
        if (path(active, activeInterface, "Type") != wirelessType) return std::nullopt;
        if (auto name = accessPointName(path(active, activeInterface, "SpecificObject"))) {
            return name;
        }
        for (const auto& device : paths(active, activeInterface, "Devices")) {
            if (auto name = accessPointName(path(device, wirelessInterface, "ActiveAccessPoint"))) {
                return name;
            }
        }
        return std::nullopt;
    }

  private:
    dbus::Message get(const std::string& object, const char* interface, const char* property) {
        std::string ignored;
        return dbus::getProperty(connection, nmService, object.c_str(), interface, property,
                                 dbus::callTimeout, ignored);
    }

    DBusConnection* connection;
};

std::string systemBus(const WiFiSources& sources) {
    if (sources.systemBusAddress) return *sources.systemBusAddress;
    return *dbus::defaultAddress(dbus::BusKind::system);
}

/// True when a PropertiesChanged signal names a property that bears on the network name.
bool touchesName(DBusMessage* signal) {
    DBusMessageIter args;
    if (!dbus_message_iter_init(signal, &args) || !dbus_message_iter_next(&args)) return false;
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) return false;
    DBusMessageIter entry;
    dbus_message_iter_recurse(&args, &entry);
    while (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter pair;
        dbus_message_iter_recurse(&entry, &pair);
        if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_STRING) {
            const char* key = nullptr;
            dbus_message_iter_get_basic(&pair, &key);
            if (key && std::find(nameProperties.begin(), nameProperties.end(), key) !=
                           nameProperties.end()) {
                return true;
            }
        }
        dbus_message_iter_next(&entry);
    }
    return false;
}

/// The name from NetworkManager over an open bus connection; none without NetworkManager or a
/// named wireless connection.
std::optional<std::string> networkManagerName(DBusConnection* bus) {
    NetworkManagerReader reader(bus);
    // The first answer also tells whether NetworkManager runs at all.
    const auto primary = reader.path(nmPath, nmInterface, "PrimaryConnection");
    if (!primary) return std::nullopt;
    std::vector<std::string> candidates;
    if (*primary != noObject) candidates.push_back(*primary);
    for (auto& active : reader.paths(nmPath, nmInterface, "ActiveConnections")) {
        if (candidates.size() >= maxActiveConnections) break;
        if (std::find(candidates.begin(), candidates.end(), active) == candidates.end()) {
            candidates.push_back(std::move(active));
        }
    }
    for (const auto& active : candidates) {
        if (auto name = reader.connectionName(active)) return name;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> WiFiMonitor::fetchSSIDFromNetworkManager(const WiFiSources& sources) {
    std::string error;
    dbus::Connection bus = dbus::connect(systemBus(sources), dbus::callTimeout, error);
    if (!bus) return std::nullopt;
    return networkManagerName(bus.get());
}

struct WiFiMonitor::Shared {
    explicit Shared(EventLoop& loop) : mainLoop(loop) {}

    EventLoop& mainLoop;
    std::mutex lock;
    Callback onWiFiChange;  // guarded by lock
};

/// The thread that looks the name up: it listens to NetworkManager on a private system-bus
/// connection and serves refresh requests, polling the bus together with an eventfd that
/// refresh() and the destructor write to.
class WiFiMonitor::Watcher {
  public:
    Watcher(WiFiSources where, std::weak_ptr<Shared> owner)
        : sources(std::move(where))
        , shared(std::move(owner))
        , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake >= 0) thread = std::thread([this] { run(); });
    }

    ~Watcher() {
        if (thread.joinable()) {
            stopping = true;
            signal();
            thread.join();
        }
        if (wake >= 0) ::close(wake);
    }

    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    /// Any thread: a look-up soon. Requests made before the thread wakes are one look-up.
    void requestCheck() {
        refreshWanted = true;
        signal();
    }

  private:
    using Clock = std::chrono::steady_clock;

    void signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake, &one, sizeof one);
    }

    void run() {
        ThreadName::setCurrent("velmora.wifi");
        std::string error;
        bus = dbus::connect(systemBus(sources), dbus::callTimeout, error);
        int busFd = -1;
        if (bus) {
            subscribe(bus.get());
            if (!dbus_connection_get_unix_fd(bus.get(), &busFd)) busFd = -1;
        }
        while (!stopping) {
            if (bus) {
                while (dbus_connection_dispatch(bus.get()) == DBUS_DISPATCH_DATA_REMAINS) {
                }
                if (!dbus_connection_get_is_connected(bus.get())) {
                    bus.reset();  // the bus went away: refresh requests are still served
                    busFd = -1;
                }
            }
            pollfd waits[2] = {{wake, POLLIN, 0}, {busFd, POLLIN, 0}};
            const int ready = ::poll(waits, busFd >= 0 ? 2 : 1, timeoutMs());
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && waits[0].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto read = ::read(wake, &count, sizeof count);
                if (refreshWanted.exchange(false)) checkDue = Clock::now();
            }
            if (ready > 0 && busFd >= 0 && waits[1].revents) {
                dbus_connection_read_write(bus.get(), 0);
            }
            if (!stopping && checkDue && Clock::now() >= *checkDue) {
                checkDue.reset();
                check();
            }
        }
    }

    int timeoutMs() const {
        if (!checkDue) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*checkDue - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }

    void subscribe(DBusConnection* connection) {
        const std::string changed =
            "type='signal',sender='org.freedesktop.NetworkManager',"
            "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='";
        const std::string rules[] = {
            changed + nmInterface + "'",
            changed + activeInterface + "'",
            changed + wirelessInterface + "'",
            changed + accessPointInterface + "'",
            // NetworkManager starting or stopping changes where the name comes from.
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='org.freedesktop.NetworkManager'",
        };
        // Without an error argument the rules are sent without waiting for the bus's answer.
        for (const auto& rule : rules) dbus_bus_add_match(connection, rule.c_str(), nullptr);
        dbus_connection_add_filter(connection, &Watcher::filter, this, nullptr);
        dbus_connection_flush(connection);
    }

    static DBusHandlerResult filter(DBusConnection*, DBusMessage* message, void* data) {
        auto* self = static_cast<Watcher*>(data);
        const bool relevant =
            dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
            (dbus_message_is_signal(message, DBUS_INTERFACE_PROPERTIES, "PropertiesChanged") &&
             touchesName(message));
        if (relevant && !self->checkDue) self->checkDue = Clock::now() + settleDelay;
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    /// Reads the name (over the watcher's own connection when it has one, so a refresh costs
    /// no new connection) and hands it to the main loop, holding the monitor weakly.
    void check() {
        std::optional<std::string> found;
        if (bus) found = networkManagerName(bus.get());
        if (!found) found = fetchSSIDFromIw(sources);
        std::string name = found ? std::move(*found) : std::string(fallbackName);
        auto owner = shared.lock();
        if (!owner) return;
        owner->mainLoop.post([weak = shared, name = std::move(name)] {
            auto strong = weak.lock();
            if (!strong) return;
            Callback callback;
            {
                std::lock_guard guard(strong->lock);
                callback = strong->onWiFiChange;
            }
            if (callback) callback(name);
        });
    }

    const WiFiSources sources;
    const std::weak_ptr<Shared> shared;
    const int wake;
    std::atomic<bool> stopping{false};
    std::atomic<bool> refreshWanted{false};
    dbus::Connection bus;                       // watcher thread only
    std::optional<Clock::time_point> checkDue;  // watcher thread only
    std::thread thread;
};

WiFiMonitor::WiFiMonitor(EventLoop& mainLoop, WiFiSources sources)
    : shared(std::make_shared<Shared>(mainLoop))
    , watcher(std::make_unique<Watcher>(std::move(sources), shared)) {}

WiFiMonitor::~WiFiMonitor() {
    watcher.reset();  // joins the thread first: nothing is posted afterwards
}

WiFiNameSourceFactory WiFiMonitor::factory() {
    return [](EventLoop& mainLoop) { return std::make_unique<WiFiMonitor>(mainLoop); };
}

void WiFiMonitor::setOnWiFiChange(Callback callback) {
    std::lock_guard guard(shared->lock);
    shared->onWiFiChange = std::move(callback);
}

void WiFiMonitor::refresh() {
    watcher->requestCheck();
}

}  // namespace velmora
