/*
 * Base fixture that builds a TeacherViewModel on a virtual event loop wired to the fakes, plus
 * helpers that bring machines in by discovery and greeting. Each helper runs the loop until idle
 * after acting, so tests see the session after every posted event has run.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "SessionFakes.h"
#include "platform/Clock.h"
#include "platform/IdSource.h"
#include "platform/Settings.h"
#include "session/TeacherViewModel.h"

namespace velmora::testing {

using namespace std::chrono_literals;

/// A view model on a virtual loop with fake links, discovery, broadcaster and stress test.
class SessionTest : public ::testing::Test {
  protected:
    // Rebuilds the session from the same fakes; the sender list is cleared first so its indices
    // count only this session's senders. Running the loop after start lets the work posted during
    // start finish before the test acts.
    void makeSession(bool autoChime = false) {
        multicastSenders.clear();
        SessionEnvironment environment{loop, settings, ids, network.factory(), discovery.factory()};
        environment.broadcaster = &broadcaster;
        environment.stress = &stress;
        environment.keepAwake = &keepAwake;
        // Each sender the session asks for gets a fresh record appended here, readable after the
        // session destroys the sender.
        environment.multicastSenders = [this] {
            multicastSenders.push_back(std::make_shared<FakeMulticastSender::Record>());
            return std::make_unique<FakeMulticastSender>(multicastSenders.back());
        };
        environment.autoChime = autoChime;
        environment.wallClock = &wall;
        environment.wifi = wifi.factory();
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        session->start();
        loop.runUntilIdle();
    }
    void SetUp() override { makeSession(); }

    static PeerEndpoint endpointOf(int n) {
        return PeerEndpoint::hostPort("10.0.0." + std::to_string(n), 4477);
    }
    /// Discovery finds machine n; returns its link.
    std::shared_ptr<LinkRecord> discover(int n, const std::string& name,
                                         PeerNodeRole role = PeerNodeRole::student) {
        discovery.discover({endpointOf(n), name, role, std::nullopt, {}});
        loop.runUntilIdle();
        // Null if the session opened no link to that endpoint.
        return network.latest(endpointOf(n));
    }
    /// The student answers the console's hello with its own hello.
    void greet(const std::shared_ptr<LinkRecord>& link, const std::string& name,
               PeerNodeRole role = PeerNodeRole::student) {
        // The node id is the name with "node-" in front, so distinct names keep ids distinct.
        link->receive(CommandMessage::hello(role, "node-" + name, name));
        loop.runUntilIdle();
    }
    std::shared_ptr<LinkRecord> discoverAndGreet(int n, const std::string& name,
                                                 PeerNodeRole role = PeerNodeRole::student) {
        auto link = discover(n, name, role);
        greet(link, name, role);
        return link;
    }
    /// Relays A, B, … then students S1, S2, …, all greeted and selected.
    void makeRoom(int relays, int students) {
        for (int r = 0; r < relays; ++r) {
            const std::string name(1, static_cast<char>('A' + r));
            links[name] = discoverAndGreet(100 + r, name, PeerNodeRole::relay);
        }
        for (int s = 1; s <= students; ++s) {
            const std::string name = "S" + std::to_string(s);
            links[name] = discoverAndGreet(s, name);
            // Selection takes the id the session assigned during greeting, found here by name.
            session->setSelected(idOf(name), true);
        }
        loop.runUntilIdle();
    }
    std::string idOf(const std::string& name) const {
        for (const auto& peer : session->peers()) {
            if (peer.name == name) return peer.id;
        }
        // An empty id when no peer has that name.
        return {};
    }
    const StudentPeer& peer(const std::string& name) const {
        const auto& peers = session->peers();
        // The name must be among the peers, since the found iterator is dereferenced without a
        // check.
        return *std::find_if(peers.begin(), peers.end(), [&](auto& p) { return p.name == name; });
    }
    bool logged(const std::string& line) const {
        const auto& log = session->log();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    std::vector<std::string> logLinesStartingWith(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const auto& line : session->log()) {
            // rfind starting at position 0 matches only at the start, making this a prefix test.
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    VirtualEventLoop loop;
    MemorySettingsStore settings;
    SequentialIdSource ids{"peer-"};
    FakeNetwork network;
    FakeDiscovery discovery;
    FakeBroadcaster broadcaster;
    FakeStress stress;
    FakeKeepAwake keepAwake;
    FakeWiFi wifi;
    /// The senders the session made, in order: video, then sound.
    std::vector<std::shared_ptr<FakeMulticastSender::Record>> multicastSenders;
    FixedWallClock wall{Clock::unixFromReference(800'000'000.0)};
    std::unique_ptr<TeacherViewModel> session;
    /// The links of makeRoom's machines by name.
    std::map<std::string, std::shared_ptr<LinkRecord>> links;
};

}  // namespace velmora::testing
