/*
 * Checks how the Wi-Fi name is read when NetworkManager is not reachable. `parseIwLinkSSID` reads
 * the SSID from the output of `iw dev <interface> link`, undoing the tool's escapes. `ssidText`
 * turns raw SSID bytes into text, escaping any byte that is not printable or not valid UTF-8.
 * `wirelessInterfaces` picks the wireless interfaces from a sysfs-style folder. The fixture builds
 * that folder and a fake `iw` shell script in a temporary directory, with an unreachable bus
 * address. This makes `fetchSSIDFromIw` and `getCurrentSSID` depend only on the fake tool,
 * including when it is missing, fails or hangs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ops/WiFiMonitor.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each case pairs iw output with the name expected from it; only a line whose field is exactly
// "SSID:" counts, and the first such line decides.
TEST(WiFiNameParse, IwLinkOutput) {
    struct Case {
        const char* label;
        std::string output;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"connected",
         "Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: Room 301\n\tfreq: 5180\n"
         "\tsignal: -41 dBm\n",
         "Room 301"},
        {"not connected", "Not connected.\n", std::nullopt},
        {"no output", "", std::nullopt},
        {"empty name", "Connected to 02:00:00:00:01:00 (on wlan0)\n\tSSID: \n", std::nullopt},
        {"hidden name", "\tSSID: <redacted>\n", std::nullopt},
        // iw escapes every byte outside printable ASCII: UTF-8 names come back whole.
        {"escaped UTF-8", "\tSSID: \\xe6\\x95\\x99\\xe5\\xae\\xa4 301\n", "教室 301"},
        // Spaces at either end and backslashes are escaped too, and kept.
        {"edge spaces", "\tSSID: \\x20lab\\x5cA\\x20\n", " lab\\A "},
        {"carriage returns", "Connected\r\n\tSSID: Lab\r\n", "Lab"},
        {"first line wins", "\tSSID: First\n\tSSID: Second\n", "First"},
        {"no trailing newline", "\tSSID: Lab", "Lab"},
        // Bytes that are not UTF-8 stay visible as escapes instead of breaking the text.
        {"not UTF-8", "\tSSID: caf\\xe9\n", "caf\\xe9"},
        {"bad escape kept", "\tSSID: a\\xZZ\n", "a\\xZZ"},
        {"only a similar word", "\tBSSID: 02:00:00:00:01:00\n", std::nullopt},
    };
    // The label is streamed with each expectation, so a failure names its case.
    for (const auto& c : cases) {
        EXPECT_EQ(WiFiMonitor::parseIwLinkSSID(c.output), c.name) << c.label;
    }
}

TEST(WiFiNameParse, SsidBytesAsText) {
    // Valid UTF-8 text, including multi-byte characters, passes through unchanged.
    EXPECT_EQ(WiFiMonitor::ssidText(asBytes("Lab")), "Lab");
    EXPECT_EQ(WiFiMonitor::ssidText(asBytes("教室")), "教室");
    // Control bytes such as NUL and newline become lowercase \xNN escapes, while printable
    // neighbours stay as they are.
    EXPECT_EQ(WiFiMonitor::ssidText(asBytes(std::string("a\0b\n", 4))), "a\\x00b\\x0a");
    // A UTF-8 surrogate, an overlong form and a truncated sequence are all rejected, and every
    // byte in them is escaped on its own.
    EXPECT_EQ(WiFiMonitor::ssidText(asBytes("\xed\xa0\x80")), "\\xed\\xa0\\x80");  // surrogate
    EXPECT_EQ(WiFiMonitor::ssidText(asBytes("\xc0\xaf")), "\\xc0\\xaf");           // overlong
    EXPECT_EQ(WiFiMonitor::ssidText(asBytes("\xe6\x95")), "\\xe6\\x95");           // cut short
}

/// A fake /sys/class/net and a fake iw in a temporary folder.
class WiFiToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the folder name keeps concurrent test runs from sharing a folder, and
        // the removal clears anything left by an earlier run.
        root = fs::temp_directory_path() / ("velmora-wifi-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "net");
        sources.sysClassNet = root / "net";
        sources.iwTool = root / "iw";
        // An unreachable bus makes the NetworkManager route fail, so only iw can supply a name.
        sources.systemBusAddress = "unix:path=/nonexistent/velmora-test-bus";
    }
    void TearDown() override { fs::remove_all(root); }

    // An interface counts as wireless when its folder holds a "wireless" entry, as the next test
    // checks.
    void addInterface(const std::string& name, bool wireless) {
        fs::create_directories(root / "net" / name);
        if (wireless) fs::create_directories(root / "net" / name / "wireless");
    }
    // Writes the fake tool as a shell script and makes it executable, replacing any earlier one.
    void writeIw(const std::string& body) {
        std::ofstream(sources.iwTool) << "#!/bin/sh\n" << body;
        ::chmod(sources.iwTool.c_str(), 0755);
    }

    fs::path root;
    WiFiSources sources;
};

TEST_F(WiFiToolTest, WirelessInterfacesAreThoseWithAWirelessEntry) {
    addInterface("wlp2s0", true);
    addInterface("eth0", false);
    addInterface("lo", false);
    addInterface("wlan0", true);
    // A name starting with '-' is left out even though it has a wireless entry.
    addInterface("-rogue", true);
    EXPECT_EQ(WiFiMonitor::wirelessInterfaces(sources.sysClassNet),
              (std::vector<std::string>{"wlan0", "wlp2s0"}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(WiFiMonitor::wirelessInterfaces(root / "missing").empty());
}

// The script exits 2 unless called exactly as "dev <name> link" under LC_ALL=C. The eth0 branch
// would answer, so a correct result also shows wired interfaces are never asked. wlan0 gives no
// usable name, wlan1 answers, and wlan2 is never reached.
TEST_F(WiFiToolTest, IwIsAskedPerWirelessInterfaceUntilOneNamesTheNetwork) {
    addInterface("eth0", false);
    addInterface("wlan0", true);
    addInterface("wlan1", true);
    addInterface("wlan2", true);
    // The arguments arrive verbatim, and in the C locale.
    writeIw(R"(
[ "$1" = dev ] && [ "$3" = link ] && [ "$#" = 3 ] && [ "$LC_ALL" = C ] || exit 2
case "$2" in
  eth0) echo "SSID: wired-must-not-be-asked" ;;
  wlan0) echo "	SSID: <redacted>" ;;
  wlan1) printf 'Connected to 02:00:00:00:01:00 (on wlan1)\n\tSSID: \\xe6\\x95\\x99\\xe5\\xae\\xa4 301\n' ;;
  wlan2) echo "	SSID: too-late" ;;
esac
)");
    EXPECT_EQ(WiFiMonitor::fetchSSIDFromIw(sources), "教室 301");
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "教室 301");
}

TEST_F(WiFiToolTest, NoWirelessDeviceFallsBackToWiFi) {
    addInterface("eth0", false);
    // The script would answer if asked, so nullopt shows that no wireless interface means iw is
    // not run at all.
    writeIw("echo '\tSSID: never'\n");
    EXPECT_EQ(WiFiMonitor::fetchSSIDFromIw(sources), std::nullopt);
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi");
}

TEST_F(WiFiToolTest, MissingFailingOrHangingToolFallsBackToWiFi) {
    addInterface("wlan0", true);
    // No script has been written yet, so the tool is missing.
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi") << "no iw installed";

    writeIw("exit 1\n");
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi");

    // A tool that never finishes is killed; its output so far is not trusted.
    writeIw("echo '\tSSID: partial'\nexec sleep 30\n");
    // The script sleeps for 30 seconds, so finishing in under 20 shows the tool was stopped early,
    // and its partial line was thrown away.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WiFiMonitor::getCurrentSSID(sources), "Wi-Fi");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The machine running the tests has no wireless device and no NetworkManager on its system
// bus: the console then shows "Wi-Fi".
TEST(WiFiNameOnThisMachine, FallsBackToWiFiWithoutAWirelessDevice) {
    // Reads the real sysfs; on a machine with a wireless interface the expected name cannot be
    // known.
    if (!WiFiMonitor::wirelessInterfaces("/sys/class/net").empty()) {
        GTEST_SKIP() << "this machine has a wireless interface";
    }
    const std::string name = WiFiMonitor::getCurrentSSID();
    // A real NetworkManager reporting a Wi-Fi name also makes the fallback the wrong expectation.
    if (name != "Wi-Fi" && WiFiMonitor::fetchSSIDFromNetworkManager({})) {
        GTEST_SKIP() << "NetworkManager reports a wireless network here";
    }
    EXPECT_EQ(name, "Wi-Fi");
}

}  // namespace
}  // namespace velmora
