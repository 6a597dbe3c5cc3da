// The throughput probe end to end: the session floods the probe group on loopback with the real
// multicast sender while three velmora-student processes count and report per stage. Prints the
// pacing the send loop reached in each stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "StudentSessionFixture.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerLink.h"
#include "platform/IdSource.h"
#include "session/TeacherViewModel.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The same loopback address is used for the sender's interface, the students' multicast interface
// and the direct connections.
constexpr const char* loopback = "127.0.0.1";

/// The real multicast sender kept on loopback, with the send time of each stage's first and
/// last datagram (the probe thread writes, the test reads after the run).
class LoopbackProbeSender final : public MulticastSender {
  public:
    // Per-stage tally kept by the sender; `first` and `last` only mean something once `datagrams`
    // is above zero.
    struct Stage {
        std::uint64_t datagrams = 0;
        std::chrono::steady_clock::time_point first;
        std::chrono::steady_clock::time_point last;
    };

    std::optional<std::string> start(std::uint16_t port, const std::string& group) override {
        // The transport's start result is discarded and no error is ever returned, so the session
        // always treats the sender as started.
        static_cast<void>(transport.startSender(port, group, std::string(loopback)));
        return std::nullopt;
    }
    void send(ByteSpan datagram) override {
        // The time is taken before parsing so the stamp is as close to the send as possible. Only
        // datagrams that parse as probe packets are tallied; all datagrams are still forwarded.
        const auto now = std::chrono::steady_clock::now();
        if (auto parsed = MulticastProbeStats::parseProbePacket(datagram)) {
            // The probe thread writes here while the test reads through measured(), hence the
            // mutex.
            std::lock_guard lock(mutex);
            Stage& stage = stages[parsed->stage];
            // The post-increment makes the first datagram of a stage also set its `first` time.
            if (stage.datagrams++ == 0) stage.first = now;
            stage.last = now;
        }
        transport.send(datagram);
    }
    void stop() override { transport.stop(); }

    std::map<std::uint16_t, Stage> measured() const {
        std::lock_guard lock(mutex);
        // A copy taken under the lock, so the caller can iterate without holding it.
        return stages;
    }

  private:
    MulticastTransport transport;
    mutable std::mutex mutex;
    std::map<std::uint16_t, Stage> stages;
};

class ProbeIntegrationTest : public StudentSessionFixture<> {
  protected:
    ProbeIntegrationTest() : StudentSessionFixture("probe") {}

    void addStudent(const std::string& name) {
        StudentSessionFixture::addStudent(name,
                                          {"--no-advertise", "--multicast-interface", loopback});
    }

    // Set by the factory when the session makes its sender. The session owns the object; the test
    // reads it only after the probe has finished.
    LoopbackProbeSender* sender = nullptr;
};

TEST_F(ProbeIntegrationTest, ThreeStudentsReportEachStageAndThePacingHoldsTheRates) {
    for (const char* name : {"p1", "p2", "p3"}) addStudent(name);
    std::mutex reportsMutex;
    // Holds each student's successive result texts, with consecutive repeats dropped by the
    // observer.
    std::map<std::string, std::vector<std::string>> reports;  // per student, in order
    run([&] {
        SessionEnvironment environment{mainLoop, *store, IdSource::random(),
                                       peerConnectionFactory()};
        environment.multicastSenders = [this] {
            auto made = std::make_unique<LoopbackProbeSender>();
            sender = made.get();
            return made;
        };
        session = std::make_unique<TeacherViewModel>(std::move(environment));
        session->start();
        session->changes().observe([&](const SessionChanges& changes) {
            // Only change sets that include the probeResults bit are looked at. A text is appended
            // only when it differs from the last one kept for that student.
            if (!changes.test(static_cast<std::size_t>(SessionProperty::probeResults))) return;
            std::lock_guard lock(reportsMutex);
            for (const auto& [name, text] : session->probeResults()) {
                auto& list = reports[name];
                if (list.empty() || list.back() != text) list.push_back(text);
            }
        });
        for (const auto& s : students)
            session->connectDirect(loopback, s->port, s->name, PeerNodeRole::student, true);
        return 0;
    });
    // The test waits until every student peer is online and the log has at least three lines, the
    // last of them carrying the marker text.
    ASSERT_TRUE(waitUntil(
        [&] {
            return run([&] {
                std::size_t online = 0;
                for (const auto& peer : session->peers()) online += peer.isOnline;
                return online == students.size() && session->log().size() >= 3 &&
                       session->log().back().find("上線") != std::string::npos;
            });
        },
        30s));

    // Stages of 4, 8, 12 and 16 Mbit/s, 2 s each.
    run([&] {
        // The arguments run from 4 to 16 Mbit/s in steps of 4, for 2 s each: four stages, which
        // the size check below relies on.
        session->startMulticastProbe(4, 16, 4, 2);
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return run([&] { return !session->probeRunning(); }); }, 60s));
    // The probe sequence is taken as the number of datagrams sent; the closing log line must quote
    // exactly this number.
    const std::uint32_t sent = run([&] { return session->probeSeq(); });
    EXPECT_TRUE(run([&] {
        return session->log().back() ==
               "組播探測結束（教師端已發送 " + std::to_string(sent) + " 包）";
    }));

    for (const auto& [stage, measured] : sender->measured()) {
        const double seconds =
            std::chrono::duration<double>(measured.last - measured.first).count();
        // There are datagrams − 1 intervals between the first and last send, each 1472 bytes or
        // 11776 bits. For example, at 8 Mbit/s about 1359 datagrams in 2.0 s give 1358 × 11776 /
        // 2.0 / 1e6 ≈ 7.996 Mbit/s.
        const double mbps = static_cast<double>(measured.datagrams - 1) * 1472 * 8 / seconds / 1e6;
        std::printf(
            "probe pacing: stage %u Mbit/s: %llu datagrams in %.3f s = %.3f Mbit/s (%+.2f %%)\n",
            stage, static_cast<unsigned long long>(measured.datagrams), seconds, mbps,
            (mbps / stage - 1) * 100);
        // Pacing must hold each stage's rate within 5 %.
        EXPECT_NEAR(mbps, stage, stage * 0.05) << "stage " << stage;
    }
    EXPECT_EQ(sender->measured().size(), 4u);

    // Each student reports once per stage and a last time when its plan is over.
    for (const auto& s : students) {
        ASSERT_TRUE(waitUntil(
            [&] {
                const json probe = s->probeStatus();
                // Five reports are expected: one per stage plus a final one when the student's
                // plan ends.
                return probe.is_object() && !probe["running"].get<bool>() &&
                       probe["reportsSent"].get<int>() >= 5;
            },
            30s))
            << s->probeStatus().dump();
        const json probe = s->probeStatus();
        const auto received = probe["packets"].get<std::int64_t>();
        std::printf("probe: %s received %lld of %u datagrams, %d reports\n", s->name.c_str(),
                    static_cast<long long>(received), sent, probe["reportsSent"].get<int>());
        // Loopback multicast may drop some datagrams, so receiving more than half is enough. No
        // student may count more than were sent.
        EXPECT_GT(received, sent / 2) << s->name;
        EXPECT_LE(received, static_cast<std::int64_t>(sent)) << s->name;
    }
    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(reportsMutex);
            for (const auto& s : students) {
                const auto& list = reports[s->name];
                // rfind at position 0 is a prefix test: the last text the teacher holds for each
                // student must be its closing report.
                if (list.size() < 5 || list.back().rfind("結束 · ", 0) != 0) return false;
            }
            return true;
        },
        30s));
    std::lock_guard lock(reportsMutex);
    for (const auto& s : students) {
        // The closing report must name the last stage, 16 Mbps.
        EXPECT_NE(reports[s->name].back().find("檔位 16 Mbps"), std::string::npos)
            << reports[s->name].back();
    }
}

}  // namespace
}  // namespace velmora::testing
