#pragma once

#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>

#include "ops/StressTestManager.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace velmora {

/// @brief The settings' stress-test page: the target, start and stop, progress with elapsed and
/// remaining time, the counters, the events (newest first) and the report's export. It shows
/// the console's StressTestManager and refreshes when the manager announces a change (each
/// second while a test runs, nothing while idle).
class StressTestPage : public QWidget {
  public:
    explicit StressTestPage(StressTestManager& manager, QWidget* parent = nullptr);
    ~StressTestPage() override;

    /// Where the report goes: the path the teacher chose in a save dialog, none when cancelled.
    /// Tests replace the dialog.
    std::function<std::optional<std::filesystem::path>()> chooseReportFile;

    /// The target the start button runs (the running one while a test runs).
    StressTestTarget chosenTarget() const { return chosen; }

    // The page's texts.
    static QString startText(StressTestTarget target);
    static QString progressText(double progress);
    static QString eventLine(const StressTestEvent& event);
    static QColor levelColor(EventLevel level);

  private:
    QWidget* makeMetrics();
    void choose(StressTestTarget target);
    void exportReport();
    void refresh(const StressTestChanges& changes);
    void refreshControls();
    void refreshEvents();
    std::optional<std::filesystem::path> askForReportFile();

    StressTestManager& manager;
    StressTestManager::Token observation = 0;
    StressTestTarget chosen;
    QLabel* state;
    std::array<QPushButton*, allStressTestTargets.size()> targetButtons{};
    QPushButton* start;
    QPushButton* stop;
    QProgressBar* bar;
    QLabel* progress;
    QLabel* elapsed;
    QLabel* remaining;
    QLabel* frames;
    QLabel* throughput;
    QLabel* fps;
    QLabel* averageFPS;
    QLabel* memory;
    QLabel* peakMemory;
    QLabel* disconnects;
    QLabel* reconnects;
    QLabel* faults;
    QLabel* recoveries;
    QListWidget* events;
    QLabel* noEvents;
    QLabel* exportStatus;
};

}  // namespace velmora
