/*
 * Checks how the LAN interface chooser ranks candidates, that an explicit address overrides
 * probing, that probed candidates are usable, and that the multicast group setting is trimmed and
 * validated. Candidates are built from text addresses through inet_addr, so expected values are in
 * the same network byte order the chooser is given.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "multicast/InterfaceSelection.h"
#include "multicast/MulticastTransport.h"
#include "platform/Settings.h"

namespace velmora {
namespace {

std::uint32_t ip(const char* text) {
    return inet_addr(text);
}

// Arguments map in order onto the aggregate: name, address, wired, primary, active.
LANInterfaceCandidate candidate(const char* name, const char* addr, bool wired, bool primary,
                                bool active) {
    return {name, ip(addr), wired, primary, active};
}

// One table row: a label for SCOPED_TRACE, candidates in listing order, and the expected address
// text.
struct SelectionCase {
    const char* what;
    std::vector<LANInterfaceCandidate> candidates;
    const char* expected;  // nullptr: no interface
};

TEST(InterfaceSelection, RulesPickTheExpectedInterface) {
    // Read together, the rows expect active above inactive, wired above primary, primary above the
    // rest, wlan0 over wlan1 even when listed later, and listing order for full ties, after
    // non-LAN names, link-local, zero and broadcast addresses are dropped.
    const std::vector<SelectionCase> cases = {
        {"wired active port beats primary Wi-Fi",
         {candidate("wlan0", "192.168.1.10", false, true, true),
          candidate("eth5", "10.0.0.5", true, false, true)},
         "10.0.0.5"},
        {"self-assigned cable address loses to Wi-Fi",
         {candidate("eth0", "169.254.3.4", true, true, true),
          candidate("wlan0", "192.168.1.10", false, false, true)},
         "192.168.1.10"},
        {"no LAN-named interface",
         {candidate("docker0", "172.17.0.1", true, true, true),
          candidate("tun0", "10.8.0.2", false, false, true)},
         nullptr},
        {"empty list", {}, nullptr},
        {"wired active primary first",
         {candidate("eth1", "10.0.0.1", true, false, true),
          candidate("eth2", "10.0.0.2", true, true, true)},
         "10.0.0.2"},
        {"active primary Wi-Fi beats inactive cable",
         {candidate("eth0", "10.0.0.1", true, false, false),
          candidate("wlp2s0", "10.0.0.2", false, true, true)},
         "10.0.0.2"},
        {"active first LAN name beats other active",
         {candidate("wlan1", "10.0.0.1", false, false, true),
          candidate("wlan0", "10.0.0.2", false, false, true)},
         "10.0.0.2"},
        {"inactive wired beats inactive wireless",
         {candidate("wlan0", "10.0.0.1", false, true, false),
          candidate("enp3s0", "10.0.0.2", true, false, false)},
         "10.0.0.2"},
        {"zero and broadcast dropped",
         {candidate("eth0", "0.0.0.0", true, true, true),
          candidate("eth1", "255.255.255.255", true, true, true),
          candidate("eth2", "10.1.1.1", false, false, false)},
         "10.1.1.1"},
        {"listing order breaks ties",
         {candidate("eth3", "10.0.0.3", true, false, true),
          candidate("eth4", "10.0.0.4", true, false, true)},
         "10.0.0.3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null expectation maps to 0, what the chooser is expected to return when nothing
        // qualifies, including for an empty list.
        EXPECT_EQ(InterfaceSelection::selectBestLANInterfaceAddr(c.candidates),
                  c.expected ? ip(c.expected) : 0u);
    }
}

TEST(InterfaceSelection, ExplicitAddressWinsAndUnparsableFallsBack) {
    EXPECT_EQ(InterfaceSelection::resolveLANInterfaceAddr("127.0.0.1"), ip("127.0.0.1"));
    // Not parsable: whatever the machine offers, never the garbage.
    const auto fallback = InterfaceSelection::resolveLANInterfaceAddr("not-an-address");
    // The fallback is compared with a fresh probe, so this assumes the machine's interfaces do not
    // change between the two calls.
    EXPECT_EQ(fallback, InterfaceSelection::selectBestLANInterfaceAddr(
                            InterfaceSelection::probeLANInterfaces()));
}

TEST(InterfaceSelection, ProbedCandidatesAreUsableLANAddresses) {
    // Runs against the real machine; with no LAN interfaces the loop body never runs and the test
    // passes.
    for (const auto& c : InterfaceSelection::probeLANInterfaces()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(InterfaceSelection::isLANName(c.name));
        EXPECT_NE(c.addr, 0u);
        // The top 16 bits in host order must not be 169.254, the link-local range.
        EXPECT_NE(ntohl(c.addr) & 0xFFFF0000u, 0xA9FE0000u);
    }
}

// Swaps the process-wide settings store for an in-memory one and restores it at the end; EXPECT
// failures do not return early, so the restore always runs.
TEST(MulticastGroup, SettingIsTrimmedAndValidated) {
    auto store = std::make_shared<MemorySettingsStore>();
    const auto previous = Settings::shared();
    Settings::setShared(store);
    // With nothing stored, the default group is returned.
    EXPECT_EQ(MulticastTransport::group(), "239.255.42.99");
    store->set("velmora.multicast.group", std::string("  239.1.2.3 \n"));
    EXPECT_EQ(MulticastTransport::group(), "239.1.2.3");
    // Empty, whitespace-only, three-part, non-numeric and broadcast values each fall back to the
    // default.
    for (const char* bad : {"", "  \n", "239.1.2", "group", "255.255.255.255"}) {
        store->set("velmora.multicast.group", std::string(bad));
        EXPECT_EQ(MulticastTransport::group(), "239.255.42.99") << bad;
    }
    Settings::setShared(previous);
}

}  // namespace
}  // namespace velmora
