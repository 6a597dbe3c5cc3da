/*
 * Builds and updates the console window's content: a student sidebar on the left and, on the
 * right, a top bar over a stack of three pages. The view subscribes to the session's change
 * notifier and the stress test at construction and unsubscribes in the destructor. Each session
 * notification refreshes the sidebar, top bar, studio page and settings page in turn. Tab
 * switching relies on each DeltaStudioTab value doubling as the button-group id and the stack
 * index, and the app state's advanced-tab request is redirected to the settings page.
 */
#include "ui/DeltaStudioView.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "ops/StressTestManager.h"
#include "ui/DashboardActions.h"
#include "ui/SettingsTab.h"
#include "ui/StudentSidebar.h"
#include "ui/StudioTab.h"
#include "ui/ToolsTab.h"
#include "ui/VelmoraAppState.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

// The switch covers every enumerator; the empty string is returned only for a value outside the
// enum.
const char* label(DeltaStudioTab tab) {
    switch (tab) {
        case DeltaStudioTab::studio:
            return "Studio 控制台";
        case DeltaStudioTab::tools:
            return "課堂工具";
        case DeltaStudioTab::settings:
            return "進階設定";
    }
    return "";
}

namespace {

// Returns the box and hands back its value label through the reference parameter, so the caller
// keeps a pointer for later updates.
QWidget* metricBox(const char* name, QLabel*& value, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(6, 0, 6, 0);
    layout->setSpacing(0);
    layout->addWidget(sectionLabel(name, box));
    value = plainLabel({}, box);
    value->setObjectName("metric");
    value->setMinimumWidth(64);  // numbers change in place, the bar does not re-flow
    layout->addWidget(value);
    return box;
}

}  // namespace

DeltaStudioView::DeltaStudioView(DashboardActions& actions, VelmoraAppState& appState,
                                 QWidget* parent)
    : QWidget(parent), actions(actions), appState(appState) {
    setObjectName("DeltaStudioView");
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    side = new StudentSidebar(actions, this);
    split->addWidget(side);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(makeTopBar());
    stack = new QStackedWidget(this);
    studioPage = new StudioTab(actions, stack);
    toolsPage = new ToolsTab(actions, stack);
    settingsPage = new SettingsTab(actions, stack);
    stack->addWidget(studioPage);
    stack->addWidget(toolsPage);
    stack->addWidget(settingsPage);
    column->addWidget(stack, 1);
    split->addLayout(column, 1);

    // The tokens kept here are what the destructor needs to unsubscribe both observers.
    observation =
        actions.changes().observe([this](const SessionChanges& changes) { refresh(changes); });
    appState.onTabChanged = [this](VelmoraTab) { followAppState(); };
    stressObservation =
        actions.stressTest().observe([this](const StressTestChanges&) { refreshStressBadge(); });
    // A change set with every bit on makes the first top-bar refresh fill the display picker as
    // well as the metrics.
    SessionChanges all;
    all.set();
    refreshTopBar(all);
    refreshStressBadge();
    showTab(DeltaStudioTab::studio);
    // Handles an app state that already asks for the advanced tab before any tab-change callback
    // fires.
    followAppState();
}

// Removes both observers and clears the app state's callback so none of them can call into a
// destroyed view.
DeltaStudioView::~DeltaStudioView() {
    actions.changes().remove(observation);
    actions.stressTest().remove(stressObservation);
    appState.onTabChanged = nullptr;
}

QWidget* DeltaStudioView::makeTopBar() {
    auto* bar = new QWidget(this);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 10, 16, 6);
    tabButtons = new QButtonGroup(this);
    for (DeltaStudioTab tab :
         {DeltaStudioTab::studio, DeltaStudioTab::tools, DeltaStudioTab::settings}) {
        auto* button = new QPushButton(label(tab), bar);
        button->setCheckable(true);
        // The button id is the enum value, which matches the stack index because the pages are
        // added to the stack in the same order.
        tabButtons->addButton(button, static_cast<int>(tab));
        layout->addWidget(button);
    }
    connect(tabButtons, &QButtonGroup::idClicked, this,
            [this](int id) { showTab(static_cast<DeltaStudioTab>(id)); });
    layout->addStretch(1);

    layout->addWidget(sectionLabel("QUALITY", bar));
    quality = new QComboBox(bar);
    for (const char* name : {"Auto", "Low", "Mid", "High"}) quality->addItem(name);
    // The combo box order must match DashboardActions::broadcastQuality's indices: Auto, Low, Mid,
    // High.
    quality->setCurrentIndex(actions.broadcastQuality());
    // QComboBox::activated fires only on user choice, so setting the index programmatically does
    // not write the quality back.
    connect(quality, &QComboBox::activated, this,
            [this](int index) { this->actions.setBroadcastQuality(index); });
    layout->addWidget(quality);
    layout->addWidget(sectionLabel("DISPLAY", bar));
    display = new QComboBox(bar);
    display->setObjectName("displayPicker");
    display->setMinimumWidth(120);
    connect(display, &QComboBox::activated, this,
            [this](int index) { this->actions.selectDisplay(index); });
    layout->addWidget(display);
    layout->addWidget(metricBox("LATENCY", latency, bar));
    layout->addWidget(metricBox("FPS", fps, bar));
    layout->addWidget(metricBox("BITRATE", bitrate, bar));
    // While a stress test runs: its elapsed time, and the way to its page.
    stressBadge = new QPushButton(bar);
    stressBadge->setObjectName("stressBadge");
    stressBadge->setToolTip("查看 24H/48H 壓力測試儀表板");
    connect(stressBadge, &QPushButton::clicked, this,
            [this] { showSettingsPage(SettingsSubTab::stressTest); });
    layout->addWidget(stressBadge);
    auto* fullScreen = new QPushButton(bar);
    fullScreen->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
    fullScreen->setToolTip("切換全螢幕");
    connect(fullScreen, &QPushButton::clicked, this, [this] {
        QWidget* top = window();
        if (top->isFullScreen()) {
            top->showNormal();
        } else {
            top->showFullScreen();
        }
    });
    layout->addWidget(fullScreen);
    return bar;
}

void DeltaStudioView::showTab(DeltaStudioTab tab) {
    current = tab;
    // Assumes the tab value is a valid id; button() would return null for any other value.
    tabButtons->button(static_cast<int>(tab))->setChecked(true);
    stack->setCurrentIndex(static_cast<int>(tab));
}

void DeltaStudioView::showSettingsPage(SettingsSubTab page) {
    showTab(DeltaStudioTab::settings);
    settingsPage->showSubTab(page);
}

void DeltaStudioView::followAppState() {
    // Only the advanced tab is redirected. Resetting the app state to home may fire onTabChanged
    // again, which then returns early here.
    if (appState.tab() != VelmoraTab::advanced) return;
    showTab(DeltaStudioTab::settings);
    appState.setTab(VelmoraTab::home);
}

void DeltaStudioView::refresh(const SessionChanges& changes) {
    // Counted before the refresh runs, so the count includes the refresh in progress.
    ++refreshes;
    side->refresh();
    refreshTopBar(changes);
    studioPage->refresh(changes);
    settingsPage->refresh(changes);
}

void DeltaStudioView::refreshStressBadge() {
    const auto& stress = actions.stressTest();
    const bool running = stress.state() == StressTestState::running;
    // The text is updated only while running; otherwise the badge is just hidden.
    if (running) stressBadge->setText(qs("壓測 " + stress.elapsedFormatted()));
    stressBadge->setVisible(running);
}

void DeltaStudioView::refreshTopBar(const SessionChanges& changes) {
    // Latency, FPS and bitrate are rewritten on every refresh regardless of which properties
    // changed.
    latency->setText(QString::number(actions.averageLatency()) + " ms");
    fps->setText(qs(actions.streamFPSText()));
    bitrate->setText(qs(actions.streamBitrateText()));
    // The display list is rebuilt only when the displays property changed, and the signal blocker
    // keeps the clear, re-add and index steps from emitting combo box signals.
    if (changes.test(static_cast<std::size_t>(SessionProperty::displays))) {
        QSignalBlocker block(display);
        display->clear();
        for (const auto& screen : actions.availableDisplays()) {
            display->addItem(qs(screen.displayTitle()));
        }
        display->setCurrentIndex(actions.selectedDisplayIndex());
    }
}

}  // namespace velmora
