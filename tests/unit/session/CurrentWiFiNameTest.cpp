// The Wi-Fi name the session publishes: asked for at start and every 3 s, changed (and
// announced) only when the source reports another name.
#include "SessionFixture.h"

namespace velmora::testing {
namespace {

TEST_F(SessionTest, WiFiNameIsAskedForAtStartAndEveryThreeSeconds) {
    EXPECT_EQ(session->currentWiFiName(), "Wi-Fi");
    EXPECT_EQ(wifi.refreshes(), 1);
    loop.advance(TeacherViewModel::wifiRefreshInterval * 3);
    EXPECT_EQ(wifi.refreshes(), 4);

    session->closeAll();
    loop.advance(TeacherViewModel::wifiRefreshInterval * 3);
    EXPECT_EQ(wifi.refreshes(), 4) << "no refresh after the console closed";
}

TEST_F(SessionTest, WiFiNameChangesOnlyWhenTheSourceReportsAnotherName) {
    std::vector<std::string> shown;
    session->changes().observe([&](const SessionChanges& changes) {
        if (changes.test(static_cast<std::size_t>(SessionProperty::wifiName))) {
            shown.push_back(session->currentWiFiName());
        }
    });
    // A join reported between two ticks shows at once; the same name again is no change; an
    // empty report (never sent by the real source) keeps the fallback text.
    for (const char* name : {"教室 301", "教室 301", "Lab", "", "Wi-Fi"}) {
        wifi.report(name);
        loop.runUntilIdle();
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"教室 301", "Lab", "Wi-Fi"}));
}

TEST(SessionWithoutWiFiSource, ShowsTheFallbackName) {
    VirtualEventLoop loop;
    MemorySettingsStore settings;
    SequentialIdSource ids{"peer-"};
    FakeNetwork network;
    TeacherViewModel session(SessionEnvironment{loop, settings, ids, network.factory()});
    session.start();
    loop.advance(TeacherViewModel::wifiRefreshInterval * 2);
    EXPECT_EQ(session.currentWiFiName(), "Wi-Fi");
}

}  // namespace
}  // namespace velmora::testing
