// The dashboard's own logic, driven through its widgets over a session with fake students.
#include <QComboBox>
#include <QTest>

#include "DashboardFixture.h"
#include "multicast/MulticastTransport.h"
#include "protocol/ClassroomAuth.h"
#include "session/DeviceLimit.h"
#include "ui/SettingsTab.h"
#include "ui/StudentSidebar.h"
#include "ui/ToolsTab.h"

namespace velmora::testing {
namespace {

// Fifty is the largest room the toggle accepts: all fifty are selected and no limit message shows.
TEST_F(DashboardTest, AllStudentsSelectsARoomOfFiftyAndRefusesALargerOne) {
    addStudents(50);
    auto* toggle = find<QCheckBox>("allStudentsToggle");
    toggle->click();
    loop.runUntilIdle();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(session->selectedIDs().size(), 50u);
    EXPECT_TRUE(find<QLabel>("limitMsg")->text().isEmpty());

    // Off again clears the selection; the roster never holds a 51st machine, so the larger
    // room is counted through the same rule the toggle uses.
    toggle->click();
    // Turning the toggle off empties the selection.
    loop.runUntilIdle();
    EXPECT_TRUE(session->selectedIDs().empty());
    // The explicit count of 51 goes through the same limit check. The refusal text must match
    // DeviceLimit::check(51), and the selection must stay empty afterwards.
    const auto refused = actions->setAllSelected(true, 51);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, *DeviceLimit::check(51));
    loop.runUntilIdle();
    EXPECT_TRUE(session->selectedIDs().empty());
}

TEST_F(DashboardTest, TheSidebarListsStudentsAsPlainTextAndARowClickFlipsOneSelection) {
    addStudents(2);
    // A peer-chosen name with markup shows as typed.
    auto link = network.latest(PeerEndpoint::hostPort("10.0.1.2", 4477));
    // A second hello on student 2's link renames that peer rather than adding one, so the list
    // still holds two names.
    link->receive(CommandMessage::hello(PeerNodeRole::student, "node-x", "<b>x</b>"));
    loop.runUntilIdle();
    const auto names = view->sidebar().shownNames();
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "student-1");
    EXPECT_EQ(names[1], "<b>x</b>");
    // Every sidebar label must use plain text, so markup in a peer's name is shown literally and
    // never rendered.
    for (auto* label : view->sidebar().findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    // Toggling one peer's id selects just that peer.
    actions->toggleSelected(session->peers()[0].id);
    loop.runUntilIdle();
    EXPECT_EQ(session->selectedIDs(), std::vector<std::string>{session->peers()[0].id});
}

TEST_F(DashboardTest, TheMulticastGroupFormStoresOnlyMulticastAddresses) {
    view->showSettingsPage(SettingsSubTab::transport);
    auto* field = find<QLineEdit>("multicastGroupInput");
    auto* apply = find<QPushButton>("applyGroupButton");
    auto* status = find<QLabel>("multicastStatus");
    EXPECT_EQ(field->text(), "239.255.42.99");
    const std::string warning =
        "⚠️ 請輸入有效的 IPv4 組播位址（224.x.x.x – 239.x.x.x）";
    struct Case {
        const char* typed;
        std::optional<std::string> stored;
    };
    // Surrounding spaces are trimmed. 224 and 239 are the accepted first-octet bounds, and 223 and
    // 240 just fall outside them. Words and three-part addresses are refused.
    const Case cases[] = {{" 239.255.42.99 ", "239.255.42.99"}, {"224.0.0.1", "224.0.0.1"},
                          {"223.1.1.1", std::nullopt},          {"240.0.0.1", std::nullopt},
                          {"classroom", std::nullopt},          {"239.1.1", std::nullopt}};
    for (const auto& c : cases) {
        // The key is cleared before each case so a refused input reads as absent, not as the
        // previous case's value.
        settings->remove(MulticastTransport::groupSettingKey);
        field->setText(c.typed);
        QTest::mouseClick(apply, Qt::LeftButton);
        EXPECT_EQ(settings->string(MulticastTransport::groupSettingKey), c.stored) << c.typed;
        if (c.stored) {
            EXPECT_EQ(status->text().toStdString(),
                      "✓ 已套用組播群組：" + *c.stored + "（重啟廣播後生效）");
            EXPECT_TRUE(logged("組播群組已更新為 " + *c.stored));
        } else {
            EXPECT_EQ(status->text().toStdString(), warning) << c.typed;
        }
    }
    // Reset removes the stored key rather than storing the default, and the field shows the
    // default again.
    settings->set(MulticastTransport::groupSettingKey, std::string("239.1.2.3"));
    QTest::mouseClick(find<QPushButton>("resetGroupButton"), Qt::LeftButton);
    EXPECT_FALSE(settings->string(MulticastTransport::groupSettingKey));
    EXPECT_EQ(field->text(), "239.255.42.99");
    EXPECT_EQ(status->text(), "✓ 已恢復預設群組 239.255.42.99");
}

TEST_F(DashboardTest, PINFormAppliesClearsAndAnEmptyPINAlsoTurnsTLSOff) {
    view->showSettingsPage(SettingsSubTab::security);
    auto* pin = find<QLineEdit>("classroomPINInput");
    auto* apply = find<QPushButton>("applyPinButton");
    auto* status = find<QLabel>("networkSecurityStatus");
    // The PIN is stored trimmed of surrounding spaces.
    pin->setText("  8302-5517 ");
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_EQ(ClassroomAuth::classroomPIN(), "8302-5517");
    EXPECT_EQ(status->text(), "✓ 已套用教室 PIN（重新連線後全面生效）");
    auto* tls = find<QCheckBox>("tlsToggle");
    EXPECT_TRUE(tls->isChecked());  // with a PIN and no stored choice TLS is on
    tls->click();
    EXPECT_FALSE(ClassroomAuth::isTLSEnabled());
    EXPECT_EQ(status->text(), "✓ 已關閉 TLS 傳輸加密");
    tls->click();
    EXPECT_TRUE(ClassroomAuth::isTLSEnabled());
    EXPECT_EQ(status->text(), "✓ 已啟用 TLS-PSK 傳輸加密（新連線自動升級 wss://）");

    // Blank input counts as no PIN. It clears the PIN, stores TLS as explicitly false and unticks
    // the toggle.
    pin->setText("   ");
    QTest::mouseClick(apply, Qt::LeftButton);
    EXPECT_FALSE(ClassroomAuth::classroomPIN());
    EXPECT_EQ(settings->boolean(ClassroomAuth::tlsSettingKey), false);
    EXPECT_EQ(status->text(), "✓ 已清除教室 PIN，切回相容模式");
    EXPECT_FALSE(find<QCheckBox>("tlsToggle")->isChecked());
    EXPECT_TRUE(logged("✓ 已清除教室 PIN，切回相容模式"));

    // The clear button removes both the PIN and the field's text, with its own status line.
    pin->setText("4812-7730");
    QTest::mouseClick(apply, Qt::LeftButton);
    QTest::mouseClick(find<QPushButton>("clearPinButton"), Qt::LeftButton);
    EXPECT_TRUE(pin->text().isEmpty());
    EXPECT_FALSE(ClassroomAuth::classroomPIN());
    EXPECT_EQ(status->text(), "✓ 已關閉教室 PIN 與 TLS 加密");
}

TEST_F(DashboardTest, AFiveCharacterAdminPasswordIsRefusedAndNothingIsSent) {
    addStudents(1);
    view->showSettingsPage(SettingsSubTab::security);
    auto* field = find<QLineEdit>("newQuitPass");
    auto* button = find<QPushButton>("setQuitPassButton");
    // The button stays disabled below five characters. At five it is enabled, but the click is
    // refused with the eight-character rule and nothing is stored or sent.
    field->setText("abc");
    EXPECT_FALSE(button->isEnabled());
    field->setText("abcde");
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    loop.runUntilIdle();
    EXPECT_EQ(find<QLabel>("quitPassError")->text(), "密碼至少需要 8 個字元");
    EXPECT_FALSE(QuitGuard::hasPassword());
    EXPECT_EQ(sentOfType(CommandType::setAdminPassword), 0u);

    // Eight characters are stored; a change then needs the old password.
    field->setText("classroom");
    QTest::mouseClick(button, Qt::LeftButton);
    loop.runUntilIdle();
    EXPECT_TRUE(QuitGuard::hasPassword());
    EXPECT_TRUE(logged("已成功更新並廣播管理員密碼"));
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_EQ(button->text(), "變更並即時下發");
    field->setText("newpassword");
    // With a wrong old password the change is refused and the stored password still verifies.
    find<QLineEdit>("oldQuitPass")->setText("wrong-one");
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(find<QLabel>("quitPassError")->text(), "舊密碼不正確");
    EXPECT_TRUE(QuitGuard::verify("classroom"));
}

TEST_F(DashboardTest, ProbeFieldsFallBackToTwoSixteenAndEight) {
    // The three strings fill the first, second and fourth fields. Empty, non-numeric or
    // unit-suffixed input falls back to 2, 16 and 8, while spaces are trimmed and fractions
    // accepted. The third field is 2 in every case.
    EXPECT_EQ(DashboardActions::probeRequest("", "", ""), (ProbeRequest{2, 16, 2, 8}));
    EXPECT_EQ(DashboardActions::probeRequest("x", "20 Mbps", " "), (ProbeRequest{2, 16, 2, 8}));
    EXPECT_EQ(DashboardActions::probeRequest("4", " 24.5 ", "3"), (ProbeRequest{4, 24.5, 2, 3}));
}

TEST_F(DashboardTest, ChoosingTheStoredTransportModeDoesNothing) {
    view->showSettingsPage(SettingsSubTab::transport);
    const auto linesBefore = session->logLinesAppended();
    // With nothing stored, websocket is already the mode, so choosing it returns false, logs
    // nothing and stores no key.
    EXPECT_FALSE(actions->chooseTransportMode(TransportMode::websocket));
    EXPECT_EQ(session->logLinesAppended(), linesBefore);
    EXPECT_FALSE(settings->string(DeviceLimit::transportKey));

    auto* picker = find<QComboBox>("transportPicker");
    picker->setCurrentIndex(1);
    // activated is emitted by hand because setCurrentIndex alone does not raise it.
    emit picker->activated(1);
    EXPECT_EQ(DeviceLimit::transportMode(*settings), TransportMode::udp);
    EXPECT_TRUE(logged("傳輸方式切換為「UDP 組播」"));
    EXPECT_TRUE(broadcaster.starts.empty());  // no broadcast runs: nothing restarts
}

TEST_F(DashboardTest, TheWipeSheetConfirmsOnlyForDELETE) {
    addStudents(1);
    bool shown = false;
    // The callback runs while the sheet is open. Only exact, upper-case DELETE with no extra
    // spaces enables confirm, and the callback then clicks it.
    view->tools().onWipeSheetShown = [&](WipeConfirmSheet& sheet) {
        shown = true;
        auto* confirm = sheet.confirmButton();
        EXPECT_TRUE(confirm->isDefault());
        for (const char* typed : {"", "delete", "DELETE ", "DELET"}) {
            sheet.field()->setText(typed);
            EXPECT_FALSE(confirm->isEnabled()) << typed;
        }
        sheet.field()->setText("DELETE");
        EXPECT_TRUE(confirm->isEnabled());
        QTest::mouseClick(confirm, Qt::LeftButton);
    };
    view->showTab(DeltaStudioTab::tools);
    for (auto* button : view->tools().findChildren<QPushButton*>()) {
        // The wipe button is found by its label text, since the search does not use an object
        // name.
        if (button->text() == "清空學生端文件目錄") QTest::mouseClick(button, Qt::LeftButton);
    }
    EXPECT_TRUE(shown);
    EXPECT_TRUE(logged("已下發清空文件指令（Documents + Downloads）"));
}

TEST_F(DashboardTest, ThePowerButtonsAskFirst) {
    addStudents(1);
    std::vector<QString> asked;
    bool answer = false;
    // The stub replaces the confirmation dialog and records each title. Returning false cancels
    // shutdown, so no shutdown command is sent.
    view->tools().setPowerConfirmation([&](const QString& title, const QString&, const QString&) {
        asked.push_back(title);
        return answer;
    });
    const auto click = [&](const char* text) {
        for (auto* button : view->tools().findChildren<QPushButton*>()) {
            if (button->text() == text) QTest::mouseClick(button, Qt::LeftButton);
        }
        loop.runUntilIdle();
    };
    const auto sentBefore = sentOfType(CommandType::shutdown);
    click("遠端關機");
    EXPECT_EQ(sentOfType(CommandType::shutdown), sentBefore);  // cancelled
    answer = true;
    click("遠端重新啟動");
    EXPECT_EQ(asked, (std::vector<QString>{"確認遠端關機", "確認遠端重新啟動"}));
}

TEST_F(DashboardTest, APongBurstOfFiftyStudentsIsOneRefresh) {
    auto links = addStudents(50);
    // Three seconds of loop time give one ping round. The wall clock then moves 20 ms so each pong
    // has a measurable latency.
    loop.advance(3s);  // one ping round
    const auto before = view->refreshCount();
    wall.advance(0.02);
    for (auto& link : links) {
        const auto pings = link->sentOfType(CommandType::ping);
        ASSERT_FALSE(pings.empty());
        // Each pong echoes its link's last ping payload.
        link->receive(CommandMessage(CommandType::pong, {}, {}, pings.back().payload));
    }
    // 100 ms lets the deferred refresh run. Fifty pongs must yield fifty latencies and exactly one
    // refresh.
    loop.advance(100ms);
    EXPECT_EQ(session->latencies().size(), 50u);
    EXPECT_EQ(view->refreshCount() - before, 1u);
}

TEST_F(DashboardTest, TheMenusAdvancedRequestOpensTheSettingsTab) {
    EXPECT_EQ(view->selectedTab(), DeltaStudioTab::studio);
    // An advanced-tab request switches the view to Settings and puts the shared state back to
    // home.
    appState.setTab(VelmoraTab::advanced);
    EXPECT_EQ(view->selectedTab(), DeltaStudioTab::settings);
    EXPECT_EQ(appState.tab(), VelmoraTab::home);
}

}  // namespace
}  // namespace velmora::testing
