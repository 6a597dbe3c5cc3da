/*
 * Builds the teacher console's settings widget: a row of checkable sub-tab buttons and a save
 * button above a stacked widget of six pages. The pages are added in the same order as the
 * SettingsSubTab enumerators, so one integer is both a button's id in the group and its page's
 * index in the stack. Each form calls DashboardActions directly and shows the returned outcome in
 * its own label. refresh(changes) reruns only the sections whose SessionProperty bits are set. The
 * constructor opens the about page and then refreshes with every bit set, so every label starts
 * filled.
 */
#include "ui/SettingsTab.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "session/DeviceLimit.h"
#include "ui/DashboardActions.h"
#include "ui/StressTestPage.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

// Maps each sub-tab to its button caption; the return after the switch only runs for a value
// outside the six enumerators.
const char* label(SettingsSubTab tab) {
    switch (tab) {
        case SettingsSubTab::general:
            return "通用";
        case SettingsSubTab::transport:
            return "傳輸模式";
        case SettingsSubTab::stressTest:
            return "壓力測試";
        case SettingsSubTab::security:
            return "管理密碼";
        case SettingsSubTab::probe:
            return "組播探測";
        case SettingsSubTab::about:
            return "關於";
    }
    return "";
}

SettingsTab::SettingsTab(DashboardActions& actions, QWidget* parent)
    : QWidget(parent), actions(actions) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 16);
    auto* row = new QHBoxLayout;
    subTabButtons = new QButtonGroup(this);
    // Each button's group id is the enum's integer value; showSubTab later finds the button by
    // that same id.
    for (SettingsSubTab tab : allSettingsSubTabs) {
        auto* button = new QPushButton(label(tab), this);
        button->setCheckable(true);
        subTabButtons->addButton(button, static_cast<int>(tab));
        row->addWidget(button);
    }
    row->addStretch(1);
    saveButton = new QPushButton("儲存設定", this);
    saveButton->setObjectName("primary");
    row->addWidget(saveButton);
    layout->addLayout(row);
    // The pages must be added in enum order (general, transport, stressTest, security, probe,
    // about), because showSubTab uses the enum value as the stack index; reordering these calls
    // would pair buttons with the wrong pages.
    pages = new QStackedWidget(this);
    pages->addWidget(makeGeneralPage());
    pages->addWidget(makeTransportPage());
    pages->addWidget(makeStressPage());
    pages->addWidget(makeSecurityPage());
    pages->addWidget(makeProbePage());
    pages->addWidget(makeAboutPage());
    layout->addWidget(pages, 1);
    // idClicked delivers the id given in addButton, which converts straight back to the sub-tab.
    connect(subTabButtons, &QButtonGroup::idClicked, this,
            [this](int id) { showSubTab(static_cast<SettingsSubTab>(id)); });
    connect(saveButton, &QPushButton::clicked, this, [this] { save(); });
    // Matches the default of current, so the stored sub-tab, the checked button and the visible
    // page agree from the start.
    showSubTab(SettingsSubTab::about);
    // set() turns on every change bit, so this first refresh fills the recommendation, about and
    // probe sections at once.
    SessionChanges all;
    all.set();
    // Must run after every make*Page call, because refresh dereferences labels such as
    // recommendation and version that those builders create.
    refresh(all);
}

// Keeps three things in step: the stored sub-tab, the checked button (the group is exclusive by
// default, so the previous one unchecks) and the stacked page.
void SettingsTab::showSubTab(SettingsSubTab tab) {
    current = tab;
    subTabButtons->button(static_cast<int>(tab))->setChecked(true);
    pages->setCurrentIndex(static_cast<int>(tab));
}

// Persists nothing itself: it raises the success flag, relabels the button and logs the message.
// After 1800 ms the timer restores both; the timer is tied to this widget, so it does not fire
// once the tab is destroyed.
void SettingsTab::save() {
    showSaveSuccess = true;
    saveButton->setText("✓ 已儲存");
    actions.appendLog("設定已成功儲存");
    QTimer::singleShot(1800, this, [this] {
        showSaveSuccess = false;
        saveButton->setText("儲存設定");
    });
}

// Each section is redone only when its property bit is present. For example, a change carrying
// only the peers bit rewrites the transport recommendation and leaves the about and probe sections
// alone.
void SettingsTab::refresh(const SessionChanges& changes) {
    if (changes.test(static_cast<std::size_t>(SessionProperty::peers))) {
        // The recommendation text comes from the current number of peers, so it follows students
        // joining and leaving.
        recommendation->setText(qs(DeviceLimit::transportRecommendation(actions.peers().size())));
    }
    if (changes.test(static_cast<std::size_t>(SessionProperty::updates))) refreshAbout();
    // Either bit alone is enough: new probe results or a change in the probe itself both redraw
    // the probe section.
    if (changes.test(static_cast<std::size_t>(SessionProperty::probeResults)) ||
        changes.test(static_cast<std::size_t>(SessionProperty::probe))) {
        refreshProbe();
    }
}

QWidget* SettingsTab::makeGeneralPage() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("GENERAL & UPDATES", frame));
    auto* autoStart = new QCheckBox("登入時自動啟動 Velmora 教師端", frame);
    autoStart->setObjectName("autoStartToggle");
    autoStart->setChecked(actions.loginStartEnabled());
    autoStartError = plainLabel({}, frame);
    autoStartError->setObjectName("autoStartError");
    setTextColor(autoStartError, VelmoraTheme::studioRedSoft());
    // Enabling clears any earlier error before the attempt, so an old message does not survive a
    // retry. setLoginStart returns an optional error, but only a failure while enabling is shown;
    // when disabling, a failure is ignored and the label keeps whatever it held. The checkbox
    // stays in the state the user clicked either way.
    connect(autoStart, &QCheckBox::toggled, this, [this](bool on) {
        if (on) autoStartError->clear();
        const auto error = this->actions.setLoginStart(on);
        if (on && error) autoStartError->setText("自動啟動設定失敗：" + qs(*error));
    });
    layout->addWidget(autoStart);
    layout->addWidget(autoStartError);
    layout->addWidget(plainLabel("快捷鍵說明", frame));
    auto* keys = plainLabel("⌘Q: 安全退出 • ⌘⇧U: 學生端緊急解鎖", frame);
    keys->setObjectName("secondary");
    layout->addWidget(keys);
    layout->addStretch(1);
    return frame;
}

QWidget* SettingsTab::makeTransportPage() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("TRANSPORT MODE", frame));
    transportPicker = new QComboBox(frame);
    transportPicker->setObjectName("transportPicker");
    // Items follow allTransportModes, each storing its mode's integer value as item data.
    for (TransportMode mode : allTransportModes) {
        transportPicker->addItem(qs(std::string(label(mode))), static_cast<int>(mode));
    }
    // Uses the mode's integer as the row index, which holds only while allTransportModes lists the
    // modes in enum order.
    transportPicker->setCurrentIndex(static_cast<int>(actions.transportMode()));
    // activated fires only on a user's choice, not on the programmatic setCurrentIndex above, so
    // building the page does not call chooseTransportMode. The index is cast back to a mode under
    // the same ordering assumption.
    connect(transportPicker, &QComboBox::activated, this,
            [this](int index) { actions.chooseTransportMode(static_cast<TransportMode>(index)); });
    layout->addWidget(transportPicker);
    // Left empty here; refresh fills it whenever the peers bit changes.
    recommendation = plainLabel({}, frame);
    recommendation->setWordWrap(true);
    layout->addWidget(recommendation);
    auto* udp = plainLabel(
        "UDP 組播模式（內建 12.5% XOR FEC 抗掉包）：畫面與聲音均只發 1 份串流，"
        "最高支援 50 台 2K 同步擴容。",
        frame);
    udp->setWordWrap(true);
    udp->setObjectName("secondary");
    layout->addWidget(udp);

    layout->addWidget(sectionLabel("MULTICAST GROUP ADDRESS", frame));
    auto* row = new QHBoxLayout;
    multicastGroupInput = new QLineEdit(qs(actions.currentMulticastGroup()), frame);
    multicastGroupInput->setObjectName("multicastGroupInput");
    auto* apply = new QPushButton("套用群組", frame);
    apply->setObjectName("applyGroupButton");
    auto* reset = new QPushButton("重設預設", frame);
    reset->setObjectName("resetGroupButton");
    row->addWidget(multicastGroupInput, 1);
    row->addWidget(apply);
    row->addWidget(reset);
    layout->addLayout(row);
    multicastStatus = plainLabel({}, frame);
    multicastStatus->setObjectName("multicastStatus");
    layout->addWidget(multicastStatus);
    // The raw text is passed as typed; the label shows whatever message applyMulticastGroup
    // returns, and the input is not rewritten.
    connect(apply, &QPushButton::clicked, this, [this] {
        multicastStatus->setText(
            qs(actions.applyMulticastGroup(multicastGroupInput->text().toStdString())));
    });
    // After resetting, the field is reloaded from currentMulticastGroup so it shows the address
    // now in effect rather than what was typed.
    connect(reset, &QPushButton::clicked, this, [this] {
        multicastStatus->setText(qs(actions.resetMulticastGroup()));
        multicastGroupInput->setText(qs(actions.currentMulticastGroup()));
    });
    layout->addStretch(1);
    return frame;
}

QWidget* SettingsTab::makeStressPage() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    // Binds the page to the dashboard's stress-test manager; stress is the pointer that
    // stressPage() returns.
    stress = new StressTestPage(actions.stressTest(), frame);
    layout->addWidget(stress);
    return frame;
}

QWidget* SettingsTab::makeAboutPage() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    auto* name = plainLabel("Velmora · Native macOS Classroom System", frame);
    name->setObjectName("metric");
    layout->addWidget(name);
    version = plainLabel({}, frame);
    layout->addWidget(version);
    auto* channels = new QHBoxLayout;
    const char* names[] = {"正式版 (Stable)", "預覽版 (Beta)"};
    // Index 0 is the stable channel and index 1 the preview channel. The buttons are not in a
    // group, so after storing the choice, refreshAbout re-derives both checked states; without it
    // both could stay checked.
    for (int i = 0; i < 2; ++i) {
        channelButtons[i] = new QPushButton(names[i], frame);
        channelButtons[i]->setCheckable(true);
        connect(channelButtons[i], &QPushButton::clicked, this, [this, i] {
            actions.setPreferredChannelPreview(i == 1);
            refreshAbout();
        });
        channels->addWidget(channelButtons[i]);
    }
    auto* check = new QPushButton("檢查更新", frame);
    connect(check, &QPushButton::clicked, this, [this] { actions.checkForUpdatesManually(); });
    channels->addWidget(check);
    channels->addStretch(1);
    layout->addLayout(channels);
    updateStatus = plainLabel({}, frame);
    updateStatus->setWordWrap(true);
    layout->addWidget(updateStatus);
    // Text and visibility are set in refreshAbout, not here.
    downloadButton = new QPushButton(frame);
    downloadButton->setObjectName("primary");
    connect(downloadButton, &QPushButton::clicked, this, [this] { actions.startInPlaceUpdate(); });
    restartButton = new QPushButton("立即重啟完成更新", frame);
    restartButton->setObjectName("primary");
    connect(restartButton, &QPushButton::clicked, this,
            [this] { actions.restartAndApplyUpdate(); });
    layout->addWidget(downloadButton);
    layout->addWidget(restartButton);
    auto* feature = plainLabel("一鍵自動更新（重啟即可，無需手動重裝）", frame);
    feature->setObjectName("secondary");
    layout->addWidget(feature);
    layout->addStretch(1);
    return frame;
}

// Recomputes the whole about section from actions: version, channel buttons, status line and the
// two update buttons.
void SettingsTab::refreshAbout() {
    const std::string local = actions.localDisplayVersion();
    version->setText(qs(local));
    const bool preview = actions.preferredChannelIsPreview();
    channelButtons[0]->setChecked(!preview);
    channelButtons[1]->setChecked(preview);
    QString status = qs(actions.updateCheckStatusText());
    // The "already up to date" line is used only when no update is available, no check is running
    // and the action supplied no status text of its own.
    if (!actions.updateAvailable() && !actions.isCheckingUpdate() && status.isEmpty()) {
        status = qs("目前已是最新版本 (" + local + ")");
    }
    updateStatus->setText(status);
    // The download button shows only for an available update that is not yet staged, and the
    // restart button only once one is staged, so at most one of them is visible at a time.
    const bool available = actions.updateAvailable() && !actions.hasStagedUpdate();
    downloadButton->setVisible(available);
    // Disabled while a download runs, so a second click cannot start it again.
    downloadButton->setEnabled(!actions.isDownloadingUpdate());
    // While downloading, the caption is the progress fraction as a whole percentage, e.g. 0.42
    // becomes "42%"; otherwise it names the version on offer.
    downloadButton->setText(
        actions.isDownloadingUpdate()
            ? QString::asprintf("%.0f%%", actions.updateDownloadProgress() * 100)
            : qs("下載並安裝 " + actions.updateVersion()));
    restartButton->setVisible(actions.hasStagedUpdate());
}

}  // namespace velmora
