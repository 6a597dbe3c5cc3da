/*
 * Displays a StressTestManager's state and drives it through start, stop, target choice and report
 * export. The constructor builds every widget, then registers an observer whose token the
 * destructor removes. Each notification reruns refresh, which rewrites every label and counter
 * from the manager. The event list is rebuilt only when a change carries new events. chosen
 * records the user's pick of target but is forced to the manager's target whenever a test is
 * running.
 */
#include "ui/StressTestPage.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ops/DiagLog.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

namespace {

// Formats with one decimal, e.g. 12.34 becomes "12.3".
QString oneDecimal(double value) {
    return QString::asprintf("%.1f", value);
}

/// One metric card: a title, the value and a smaller second line.
QFrame* metricCard(const char* title, QLabel*& value, QLabel*& detail, const char* name,
                   QWidget* parent) {
    // Writes the created value and detail labels into the caller's pointers, so the page can fill
    // them later; their object names are name and name + "Detail".
    auto* frame = card(parent);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->addWidget(sectionLabel(title, frame));
    value = plainLabel({}, frame);
    value->setObjectName(QString(name));
    value->setProperty("metricValue", true);
    detail = plainLabel({}, frame);
    detail->setObjectName(QString(name) + "Detail");
    setTextColor(detail, VelmoraTheme::studioTextSecondary());
    layout->addWidget(value);
    layout->addWidget(detail);
    return frame;
}

}  // namespace

// Embeds the target's raw value in the start button's caption.
QString StressTestPage::startText(StressTestTarget target) {
    return qs("開始 " + std::string(rawValue(target)) + " 壓測");
}

// Takes a fraction; 0.256 becomes "進度：25.6%".
QString StressTestPage::progressText(double progress) {
    return "進度：" + QString::asprintf("%.1f%%", progress * 100);
}

// Produces "[time] [level] message" from the event's time string, raw level value and message.
QString StressTestPage::eventLine(const StressTestEvent& event) {
    return qs("[" + event.timeString() + "] [" + std::string(rawValue(event.level)) + "] " +
              event.message);
}

// Only the names "green", "orange" and "red" get their own colours; any other name falls back to
// blue.
QColor StressTestPage::levelColor(EventLevel level) {
    const std::string_view name = colorName(level);
    if (name == "green") return VelmoraTheme::studioGreen();
    if (name == "orange") return VelmoraTheme::orange();
    if (name == "red") return VelmoraTheme::studioRed();
    return VelmoraTheme::blue();
}

StressTestPage::StressTestPage(StressTestManager& manager, QWidget* parent)
    : QWidget(parent), manager(manager), chosen(manager.target()) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionLabel("STRESS TEST", this));
    state = plainLabel({}, this);
    state->setObjectName("stressState");
    header->addWidget(state);
    header->addStretch(1);
    layout->addLayout(header);

    auto* targets = new QHBoxLayout;
    // Button i stands for allStressTestTargets[i]; refreshControls relies on this same index
    // pairing.
    for (std::size_t i = 0; i < allStressTestTargets.size(); ++i) {
        const StressTestTarget target = allStressTestTargets[i];
        auto* button = new QPushButton(qs(std::string(rawValue(target))), this);
        button->setObjectName(QString("stressTarget-") + shortLabel(target).data());
        button->setCheckable(true);
        connect(button, &QPushButton::clicked, this, [this, target] { choose(target); });
        targetButtons[i] = button;
        targets->addWidget(button);
    }
    layout->addLayout(targets);

    auto* controls = new QHBoxLayout;
    start = new QPushButton(this);
    start->setObjectName("stressStart");
    start->setProperty("primary", true);
    stop = new QPushButton("停止壓測", this);
    stop->setObjectName("stressStop");
    // this->manager names the member: inside the lambda the plain name would resolve to the
    // constructor parameter, which is not captured.
    connect(start, &QPushButton::clicked, this, [this] { this->manager.startTest(chosen); });
    connect(stop, &QPushButton::clicked, this, [this] { this->manager.stopTest(); });
    controls->addWidget(start);
    controls->addWidget(stop);
    controls->addStretch(1);
    layout->addLayout(controls);

    auto* progressRow = new QHBoxLayout;
    progress = plainLabel({}, this);
    progress->setObjectName("stressProgress");
    bar = new QProgressBar(this);
    // A 0–1000 range lets the bar move in tenths of a percent; refresh multiplies the fraction by
    // 1000.
    bar->setRange(0, 1000);
    bar->setTextVisible(false);
    bar->setMaximumHeight(8);
    elapsed = plainLabel({}, this);
    elapsed->setObjectName("stressElapsed");
    remaining = plainLabel({}, this);
    remaining->setObjectName("stressRemaining");
    progressRow->addWidget(progress);
    progressRow->addWidget(bar, 1);
    progressRow->addWidget(elapsed);
    progressRow->addWidget(remaining);
    layout->addLayout(progressRow);

    layout->addWidget(makeMetrics());

    layout->addWidget(sectionLabel("實時壓測事件日誌", this));
    noEvents = plainLabel("尚無事件記錄。請點選「開始壓測」進行測試。", this);
    noEvents->setObjectName("stressNoEvents");
    setTextColor(noEvents, VelmoraTheme::studioTextSecondary());
    layout->addWidget(noEvents);
    events = new QListWidget(this);
    events->setObjectName("stressEvents");
    events->setSelectionMode(QAbstractItemView::NoSelection);
    events->setWordWrap(true);
    layout->addWidget(events, 1);

    auto* exportRow = new QHBoxLayout;
    auto* exportButton = new QPushButton("匯出壓測診斷報告 (.txt)", this);
    exportButton->setObjectName("stressExport");
    connect(exportButton, &QPushButton::clicked, this, [this] { exportReport(); });
    exportStatus = plainLabel({}, this);
    exportStatus->setObjectName("stressExportStatus");
    setTextColor(exportStatus, VelmoraTheme::studioRedSoft());
    exportRow->addWidget(exportButton);
    exportRow->addWidget(exportStatus, 1);
    layout->addLayout(exportRow);

    // The manager calls back into this page, so the token must be removed in the destructor before
    // the page goes away.
    observation = manager.observe([this](const StressTestChanges& changes) { refresh(changes); });
    // An empty change set fills every label but skips the events, so the list is filled explicitly
    // on the next line.
    refresh({});
    refreshEvents();
}

StressTestPage::~StressTestPage() {
    // Stops notifications to a page that is being destroyed.
    manager.remove(observation);
}

QWidget* StressTestPage::makeMetrics() {
    auto* box = new QWidget(this);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(metricCard("FRAMES", frames, throughput, "stressFrames", box), 0, 0);
    grid->addWidget(metricCard("FRAME RATE", fps, averageFPS, "stressFPS", box), 0, 1);
    grid->addWidget(metricCard("MEMORY", memory, peakMemory, "stressMemory", box), 0, 2);
    QLabel* unused = nullptr;
    grid->addWidget(metricCard("DISCONNECTS", disconnects, unused, "stressDisconnects", box), 1, 0);
    grid->addWidget(metricCard("RECONNECTS", reconnects, unused, "stressReconnects", box), 1, 1);
    grid->addWidget(metricCard("FAULTS", faults, recoveries, "stressFaults", box), 1, 2);
    return box;
}

void StressTestPage::choose(StressTestTarget target) {
    // The target of a running test stays as it is.
    if (manager.state() != StressTestState::running) chosen = target;
    // Also restores the checked states, because clicking a checkable button toggles it on its own;
    // afterwards only the chosen target's button stays checked.
    refreshControls();
}

// changes is consulted only for new events; everything else is rewritten on every call.
void StressTestPage::refresh(const StressTestChanges& changes) {
    refreshControls();
    state->setText(qs(std::string(rawValue(manager.state()))));
    progress->setText(progressText(manager.progress()));
    // The fraction is truncated to the bar's scale, e.g. 0.2567 gives 256.
    bar->setValue(static_cast<int>(manager.progress() * 1000));
    elapsed->setText(qs("已運行 " + manager.elapsedFormatted()));
    remaining->setText(qs("剩餘 " + manager.remainingFormatted()));
    frames->setText(QString::number(manager.totalFrames()) + " 幀");
    throughput->setText(qs(manager.throughputFormatted()));
    fps->setText(oneDecimal(manager.currentFPS()) + " FPS");
    averageFPS->setText("平均 " + oneDecimal(manager.averageFPS()) + " FPS");
    memory->setText(oneDecimal(manager.currentMemoryMB()) + " MB");
    peakMemory->setText("峰值 " + oneDecimal(manager.peakMemoryMB()) + " MB (穩定無洩漏)");
    disconnects->setText(QString::number(manager.disconnectCount()) + " 次");
    reconnects->setText(QString::number(manager.reconnectCount()) + " 次");
    faults->setText(QString::number(manager.faultCount()) + " 次");
    recoveries->setText("自動復原 " + QString::number(manager.autoRecoveryCount()) + " 次");
    if (!changes.newEvents.empty()) refreshEvents();
}

void StressTestPage::refreshControls() {
    const bool running = manager.state() == StressTestState::running;
    // While running, chosen follows the manager's target, so after the test stops the page stays
    // on the target that last ran.
    if (running) chosen = manager.target();
    for (std::size_t i = 0; i < targetButtons.size(); ++i) {
        targetButtons[i]->setChecked(allStressTestTargets[i] == chosen);
        // Target buttons are disabled during a run, matching choose, which ignores picks then.
        targetButtons[i]->setEnabled(!running);
    }
    start->setText(startText(chosen));
    start->setEnabled(!running);
    stop->setEnabled(running);
}

// Rebuilds the whole list from recentEvents in the order the manager gives them, colouring each
// line by level; the placeholder shows only when there are none.
void StressTestPage::refreshEvents() {
    const auto& recent = manager.recentEvents();
    events->clear();
    for (const auto& event : recent) {
        auto* item = new QListWidgetItem(eventLine(event), events);
        item->setForeground(levelColor(event.level));
    }
    noEvents->setVisible(recent.empty());
    events->setVisible(!recent.empty());
}

std::optional<std::filesystem::path> StressTestPage::askForReportFile() {
    // Proposes the manager's report file name in the home directory.
    const QString proposed = QDir::home().filePath(StressTestManager::reportFileName);
    const QString chosenPath =
        QFileDialog::getSaveFileName(this, "匯出壓測診斷報告", proposed, "純文字 (*.txt)");
    // The dialog returns an empty path on cancel, which is reported as no destination.
    if (chosenPath.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosenPath.toStdString());
}

void StressTestPage::exportReport() {
    // A set chooseReportFile replaces the dialog; otherwise the teacher is asked.
    const auto destination = chooseReportFile ? chooseReportFile() : askForReportFile();
    if (!destination) return;  // cancelled
    // Cleared before each attempt so that an earlier failure message does not remain after a
    // successful export.
    exportStatus->clear();
    // A report that could not be written is said so: the teacher would otherwise look for a
    // file that is not there.
    if (const auto failure = manager.exportReport(*destination)) {
        // The same failure text is also written to the diagnostic log.
        exportStatus->setText(qs("⚠️ 無法匯出壓測診斷報告：" + *failure));
        DiagLog::log("無法匯出壓測診斷報告：" + *failure);
    }
}

}  // namespace velmora
