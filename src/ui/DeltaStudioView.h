#pragma once

#include <QWidget>
#include <cstdint>

#include "session/ChangeNotifier.h"

class QButtonGroup;
class QComboBox;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace velmora {

class DashboardActions;
class SettingsTab;
class StudentSidebar;
class StudioTab;
class ToolsTab;
class VelmoraAppState;
enum class SettingsSubTab;

enum class DeltaStudioTab { studio, tools, settings };
const char* label(DeltaStudioTab tab);

/// @brief The content of the console's window: the student sidebar and the main column (top
/// bar and the selected tab). It observes the session's change notifications; a burst of
/// changes within one main-loop turn is one refresh.
class DeltaStudioView : public QWidget {
  public:
    DeltaStudioView(DashboardActions& actions, VelmoraAppState& appState,
                    QWidget* parent = nullptr);
    ~DeltaStudioView() override;

    void showTab(DeltaStudioTab tab);
    DeltaStudioTab selectedTab() const { return current; }
    void showSettingsPage(SettingsSubTab page);

    StudentSidebar& sidebar() const { return *side; }
    ToolsTab& tools() const { return *toolsPage; }
    SettingsTab& settings() const { return *settingsPage; }
    /// Refreshes after change notifications so far (measurements and tests).
    std::uint64_t refreshCount() const { return refreshes; }

  private:
    QWidget* makeTopBar();
    void refresh(const SessionChanges& changes);
    void refreshTopBar(const SessionChanges& changes);
    void refreshStressBadge();
    void followAppState();

    DashboardActions& actions;
    VelmoraAppState& appState;
    ChangeNotifier::Token observation = 0;
    std::uint64_t stressObservation = 0;
    DeltaStudioTab current = DeltaStudioTab::studio;
    StudentSidebar* side;
    QButtonGroup* tabButtons;
    QComboBox* quality;
    QComboBox* display;
    QLabel* latency;
    QLabel* fps;
    QLabel* bitrate;
    QPushButton* stressBadge;
    QStackedWidget* stack;
    StudioTab* studioPage;
    ToolsTab* toolsPage;
    SettingsTab* settingsPage;
    std::uint64_t refreshes = 0;
};

}  // namespace velmora
