/*
 * Exercises discovery of classroom control services: readTXT turning a TXT record into a role,
 * node ID and key map, and Tracker turning add, resolve and remove calls into found, discovered
 * and lost events. The tracker counts each second argument as a separate family and reports lost
 * only when the last family goes. It reports found once, then discovered whenever the parsed
 * record changes.
 */
#include "net/PeerBrowser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ops/DiagLog.h"

namespace velmora {
namespace {

using Kind = PeerBrowser::Tracker::Event::Kind;

// Builds a discovered service of the control type in the local domain; the interface name defaults
// to lo.
PeerEndpoint service(const std::string& name, const std::string& interface = "lo") {
    return PeerEndpoint::discoveredService({name, "_classroom-ctrl._tcp", "local", interface});
}

TEST(PeerBrowserTXT, RolesIdsAndDefaults) {
    struct Case {
        std::optional<std::vector<std::string>> record;
        PeerNodeRole role;
        std::optional<std::string> id;
    };
    // Keys and role values match regardless of case, and an unknown or empty role falls back to
    // student. An empty id gives no ID, a value is split at its first '=' only, and the first of
    // two role entries wins.
    const std::vector<Case> cases{
        {std::nullopt, PeerNodeRole::student, std::nullopt},
        {std::vector<std::string>{}, PeerNodeRole::student, std::nullopt},
        {std::vector<std::string>{"role=Relay", "id=n-1"}, PeerNodeRole::relay, "n-1"},
        {std::vector<std::string>{"role=TEACHER"}, PeerNodeRole::teacher, std::nullopt},
        {std::vector<std::string>{"role=projector", "id="}, PeerNodeRole::student, std::nullopt},
        {std::vector<std::string>{"ROLE=relay", "Id=x"}, PeerNodeRole::relay, "x"},
        {std::vector<std::string>{"role", "=junk", "id=a=b"}, PeerNodeRole::student, "a=b"},
        {std::vector<std::string>{"role=relay", "role=teacher"}, PeerNodeRole::relay, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto data = PeerBrowser::readTXT(c.record);
        EXPECT_EQ(data.role, c.role);
        EXPECT_EQ(data.nodeID, c.id);
    }
    EXPECT_TRUE(PeerBrowser::readTXT(std::nullopt).txt.empty());
    // An entry without '=' becomes a key with an empty value, while one with an empty key is
    // dropped.
    const auto data = PeerBrowser::readTXT(std::vector<std::string>{"role", "=junk", "v=2"});
    EXPECT_EQ(data.txt, (std::map<std::string, std::string>{{"role", ""}, {"v", "2"}}));
}

TEST(PeerBrowserTracker, FoundThenDiscoveredOnlyOnChangeThenLost) {
    PeerBrowser::Tracker tracker;
    const auto a = service("A");
    tracker.added(a, 0);
    auto events = tracker.resolved(a, "A", 0, std::vector<std::string>{"role=student", "id=1"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::found);
    EXPECT_EQ(events[1].kind, Kind::discovered);
    EXPECT_EQ(events[1].peer.nodeID, "1");
    EXPECT_EQ(events[1].peer.endpoint, a);

    // Same record again (another family, or a re-announcement): nothing.
    tracker.added(a, 1);
    // Re-resolving under family 1 with an unchanged record yields no events, though family 1 is
    // now counted too.
    EXPECT_TRUE(
        tracker.resolved(a, "A", 1, std::vector<std::string>{"role=student", "id=1"}).empty());

    // An unrelated key changes: discovered again, never found.
    events = tracker.resolved(a, "A", 0, std::vector<std::string>{"role=student", "id=1", "v=2"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::discovered);
    EXPECT_EQ(events[0].peer.txt.at("v"), "2");

    // Role change.
    events = tracker.resolved(a, "A", 0, std::vector<std::string>{"role=relay", "id=1", "v=2"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].peer.role, PeerNodeRole::relay);

    // Lost only when the last family is gone.
    EXPECT_TRUE(tracker.removed(a, 0).empty());
    events = tracker.removed(a, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::lost);
    EXPECT_EQ(events[0].peer.endpoint, a);
    EXPECT_EQ(tracker.size(), 0u);
    // A second removal after lost finds no entry and reports nothing.
    EXPECT_TRUE(tracker.removed(a, 1).empty());
}

TEST(PeerBrowserTracker, MovedServiceIsLostBeforeFoundAgain) {
    PeerBrowser::Tracker tracker;
    const auto onLo = service("A", "lo");
    const auto onVeth = service("A", "veth0");
    tracker.resolved(onLo, "A", 0, std::nullopt);
    auto lost = tracker.removed(onLo, 0);
    auto found = tracker.resolved(onVeth, "A", 0, std::nullopt);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].peer.endpoint, onLo);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].kind, Kind::found);
    EXPECT_EQ(found[0].peer.endpoint, onVeth);
    // The interface is part of the endpoint's identity, so the same name on another interface is a
    // different peer.
    EXPECT_NE(onLo.description(), onVeth.description());
}

TEST(PeerBrowserTracker, ServiceOnAnInterfaceGoneBeforeItsRemovalIsStillLost) {
    // The adapter is unplugged: by the time the removal arrives its name cannot be looked up.
    PeerBrowser::Tracker tracker;
    const auto seen =
        PeerEndpoint::discoveredService({"A", "_classroom-ctrl._tcp", "local", "usb0", 7});
    const auto removal =
        PeerEndpoint::discoveredService({"A", "_classroom-ctrl._tcp", "local", "", 7});
    // The removal names no interface and shares only name, type, domain and the trailing 7 with
    // the entry seen on usb0, yet the tracker still matches it and reports the stored endpoint.
    tracker.resolved(seen, "A", 0, std::nullopt);
    const auto lost = tracker.removed(removal, 0);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].kind, Kind::lost);
    EXPECT_EQ(lost[0].peer.endpoint.description(), seen.description());
    EXPECT_EQ(tracker.size(), 0u);
}

TEST(PeerBrowserTracker, RemovedBeforeResolvedReportsNothing) {
    PeerBrowser::Tracker tracker;
    const auto a = service("A");
    tracker.added(a, 0);
    // Nothing was found, so nothing is lost, and the unresolved entry is still dropped.
    EXPECT_TRUE(tracker.removed(a, 0).empty());
    EXPECT_EQ(tracker.size(), 0u);
}

TEST(PeerBrowser, StartAndStopBumpTheGeneration) {
    // Without a daemon the browser writes its failure line: keep it out of the real log.
    const auto dir = std::filesystem::temp_directory_path() / "velmora-browser-unit";
    std::filesystem::create_directories(dir);
    // Set before the browser exists, so the failure line from start lands in the temporary
    // directory.
    DiagLog::setDirectoryForTesting(dir);
    PeerBrowser browser;
    const auto first = browser.generation();
    browser.start();
    browser.start();
    browser.stop();
    // Each start and stop call bumps the generation once, the repeated start included: three calls
    // give three steps.
    EXPECT_EQ(browser.generation(), first + 3);
}

}  // namespace
}  // namespace velmora
