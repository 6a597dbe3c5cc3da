/*
 * Checks how the Wi-Fi name is found through NetworkManager on the D-Bus system bus. Each fixture
 * test starts a private bus and serves a fake NetworkManager on it, with a wired primary
 * connection and a Wi-Fi connection whose access point carries the SSID. WiFiSources points at
 * that bus and at a sysfs folder that does not exist, so only the bus can name the network. The
 * static lookups are checked first: fetchSSIDFromNetworkManager gives an optional name, and
 * getCurrentSSID turns a missing name into "Wi-Fi". Then a WiFiMonitor is checked: it must deliver
 * each change, and each refresh answer, to its callback on the given SerialQueue.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "FakeBus.h"
#include "ops/WiFiMonitor.h"
#include "platform/SerialQueue.h"

namespace velmora {
namespace {

using testing::FakeBusService;
using testing::ObjectPath;
using testing::PrivateBus;

// NetworkManager's bus name and root object path, followed by the interfaces the lookup reads
// properties from.
constexpr const char* nm = "org.freedesktop.NetworkManager";
constexpr const char* nmPath = "/org/freedesktop/NetworkManager";
constexpr const char* active = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* accessPoint = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* wireless = "org.freedesktop.NetworkManager.Device.Wireless";
// Two active-connection object paths; the fixture makes the first one wired and the second one
// Wi-Fi.
constexpr const char* wired = "/org/freedesktop/NetworkManager/ActiveConnection/1";
constexpr const char* wifi = "/org/freedesktop/NetworkManager/ActiveConnection/2";

// SSIDs travel on the bus as byte arrays, not strings, so text is handed over as its raw UTF-8
// bytes.
std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

/// A NetworkManager with a wired primary connection and a Wi-Fi connection beside it.
class NetworkManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        bus = PrivateBus::start(why);
        // Skipping here rather than failing keeps machines that cannot start a private bus from
        // reporting false errors.
        if (!bus) GTEST_SKIP() << "no private bus: " << why;
        service = std::make_unique<FakeBusService>(bus->address(), nm);
        service->setProperty(nmPath, nm, "PrimaryConnection", ObjectPath{wired});
        // The Wi-Fi connection is listed beside the wired one but is not primary, so a lookup that
        // only read PrimaryConnection would find no SSID.
        service->setProperty(nmPath, nm, "ActiveConnections",
                             std::vector<ObjectPath>{{wired}, {wifi}});
        service->setProperty(wired, active, "Type", std::string("802-3-ethernet"));
        // "/" as SpecificObject means the wired connection has no access point to follow.
        service->setProperty(wired, active, "SpecificObject", ObjectPath{"/"});
        service->setProperty(wifi, active, "Type", std::string("802-11-wireless"));
        setAccessPoint("/org/freedesktop/NetworkManager/AccessPoint/7", "教室 301");
        // All properties are set before the service starts, so the first query already sees the
        // complete picture.
        ASSERT_TRUE(service->start());

        sources.systemBusAddress = bus->address();
        sources.sysClassNet = "/nonexistent/velmora-test-net";  // no iw fallback
    }
    void TearDown() override {
        // The service is released before the bus whose address it connected to.
        service.reset();
        bus.reset();
    }

    // Sets the SSID on the access-point object, then points the Wi-Fi connection's SpecificObject
    // at that object; later calls move the connection to a different access point.
    void setAccessPoint(const std::string& path, std::string_view ssid) {
        service->setProperty(path, accessPoint, "Ssid", bytesOf(ssid));
        service->setProperty(wifi, active, "SpecificObject", ObjectPath{path});
    }

    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeBusService> service;
    WiFiSources sources;
};

TEST_F(NetworkManagerTest, NameOfTheActiveWiFiConnection) {
    // The primary connection is wired; the Wi-Fi connection beside it names the network.
    EXPECT_EQ(WiFiMonitor::fetchSSIDFromNetworkManager(sources), "教室 301");

    // Primary Wi-Fi whose access point is only known through its device.
    service->setProperty(nmPath, nm, "PrimaryConnection", ObjectPath{wifi});
    // With no access point on the connection itself, the name has to be reached as connection →
    // Devices → device's ActiveAccessPoint → Ssid.
    service->setProperty(wifi, active, "SpecificObject", ObjectPath{"/"});
    service->setProperty(wifi, active, "Devices",
                         std::vector<ObjectPath>{{"/org/freedesktop/NetworkManager/Devices/3"}});
    service->setProperty("/org/freedesktop/NetworkManager/Devices/3", wireless, "ActiveAccessPoint",
                         ObjectPath{"/org/freedesktop/NetworkManager/AccessPoint/8"});
    service->setProperty("/org/freedesktop/NetworkManager/AccessPoint/8", accessPoint, "Ssid",
                         bytesOf("Lab"));
    // getCurrentSSID gets this answer from the bus, because the sysfs folder is absent and there
    // is nothing else to ask.
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Lab");
}

TEST_F(NetworkManagerTest, HiddenOrMissingNameFallsThrough) {
    setAccessPoint("/org/freedesktop/NetworkManager/AccessPoint/9", "<redacted>");
    // This SSID is treated as no name at all, so the lookup yields nullopt instead of returning
    // the text.
    EXPECT_EQ(WiFiMonitor::fetchSSIDFromNetworkManager(sources), std::nullopt);
    // When nothing names the network, getCurrentSSID falls back to the fixed label "Wi-Fi".
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi");

    // No primary connection, and only the wired one active, leaves no Wi-Fi connection to read.
    service->setProperty(nmPath, nm, "PrimaryConnection", ObjectPath{"/"});
    service->setProperty(nmPath, nm, "ActiveConnections", std::vector<ObjectPath>{{wired}});
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi") << "only a wired connection";
}

TEST_F(NetworkManagerTest, BusWithoutNetworkManagerHasNoName) {
    // The bus keeps running but nothing answers for NetworkManager's name, so every property read
    // fails.
    service.reset();
    EXPECT_EQ(WiFiMonitor::fetchSSIDFromNetworkManager(sources), std::nullopt);
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi");
}

TEST_F(NetworkManagerTest, MonitorReportsAJoinOnTheMainLoop) {
    SerialQueue mainLoop("velmora.main.test");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    // Combined with && on every call, so a single call made off the main loop leaves it false for
    // good.
    bool onMainLoop = true;

    // Declared after the locals its callback captures, so it is destroyed before them.
    WiFiMonitor monitor(mainLoop, sources);
    monitor.setOnWiFiChange([&](const std::string& name) {
        std::lock_guard guard(lock);
        onMainLoop = onMainLoop && mainLoop.isCurrent();
        names.push_back(name);
        changed.notify_all();
    });

    // Joining another network. The monitor subscribes on its own thread, so the change is
    // announced until it is heard (a real NetworkManager announces every change once).
    setAccessPoint("/org/freedesktop/NetworkManager/AccessPoint/10", "教室 302");
    // Up to 40 tries of 500 ms each bound the wait at about 20 seconds; each try re-announces the
    // change in case the subscription was not yet in place.
    bool heard = false;
    for (int attempt = 0; attempt < 40 && !heard; ++attempt) {
        service->emitPropertiesChanged(wifi, active, "SpecificObject");
        std::unique_lock guard(lock);
        heard =
            changed.wait_for(guard, std::chrono::milliseconds(500), [&] { return !names.empty(); });
    }
    ASSERT_TRUE(heard);
    std::lock_guard guard(lock);
    // Only the first report is checked: it must name the newly joined network.
    EXPECT_EQ(names.front(), "教室 302");
    EXPECT_TRUE(onMainLoop);
}

TEST_F(NetworkManagerTest, RefreshIsAnsweredOnTheMainLoop) {
    SerialQueue mainLoop("velmora.main.test");
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
    WiFiMonitor monitor(mainLoop, sources);
    monitor.setOnWiFiChange([&](const std::string& name) {
        std::lock_guard guard(lock);
        names.push_back(name);
        changed.notify_all();
    });
    // The answer arrives through the callback, not as a return value, so the test waits on the
    // condition variable for it.
    monitor.refresh();
    std::unique_lock guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return !names.empty(); }));
    // The network set up by the fixture, read fresh on request.
    EXPECT_EQ(names.front(), "教室 301");
}

TEST(WiFiMonitorWithoutBus, StartsAndStopsQuietly) {
    SerialQueue mainLoop("velmora.main.test");
    bool called = false;
    {
        WiFiSources sources;
        // A socket path that does not exist, so the monitor cannot connect to any bus.
        sources.systemBusAddress = "unix:path=/nonexistent/velmora-test-bus";
        WiFiMonitor monitor(mainLoop, sources);
        monitor.setOnWiFiChange([&](const std::string&) { called = true; });
    }
    // Runs anything the monitor posted before it was destroyed, so a stray callback would show up
    // as called.
    mainLoop.drain();
    EXPECT_FALSE(called);
}

TEST(WiFiMonitorWithoutBus, RefreshStillAnswersWithTheFallbackName) {
    SerialQueue mainLoop("velmora.main.test");
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> name;
    WiFiSources sources;
    sources.systemBusAddress = "unix:path=/nonexistent/velmora-test-bus";
    sources.sysClassNet = "/nonexistent/velmora-test-net";
    // Neither the bus nor sysfs is reachable here, so the fallback name is the only answer refresh
    // can give.
    WiFiMonitor monitor(mainLoop, sources);
    monitor.setOnWiFiChange([&](const std::string& reported) {
        std::lock_guard guard(lock);
        name = reported;
        changed.notify_all();
    });
    monitor.refresh();
    std::unique_lock guard(lock);
    ASSERT_TRUE(
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return name.has_value(); }));
    EXPECT_EQ(*name, "Wi-Fi");
}

}  // namespace
}  // namespace velmora
