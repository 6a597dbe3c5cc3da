/*
 * Declares the settings sub-tabs, their fixed order and captions, and the SettingsTab widget with
 * the labels and inputs its pages create. The enumerators' order is load-bearing: the same integer
 * identifies a sub-tab's button and the index of its page in the stack.
 */
#pragma once

#include <QWidget>
#include <array>

#include "session/ChangeNotifier.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;

namespace velmora {

class DashboardActions;
class StressTestPage;

// The order here must match the order pages are added to the stack and the order of
// allSettingsSubTabs.
enum class SettingsSubTab { general, transport, stressTest, security, probe, about };
// Used to create the sub-tab buttons in order; its six entries cover every enumerator.
inline constexpr std::array<SettingsSubTab, 6> allSettingsSubTabs{
    SettingsSubTab::general,  SettingsSubTab::transport, SettingsSubTab::stressTest,
    SettingsSubTab::security, SettingsSubTab::probe,     SettingsSubTab::about};
const char* label(SettingsSubTab tab);

/// @brief The settings page: six sections behind a row of buttons, and "儲存設定". Each form
/// validates here and calls the dashboard's actions; its outcome is the status line under it.
class SettingsTab : public QWidget {
  public:
    // actions is held by reference, so it must outlive the tab.
    SettingsTab(DashboardActions& actions, QWidget* parent = nullptr);
    void showSubTab(SettingsSubTab tab);
    // The sub-tab last passed to showSubTab; initially about.
    SettingsSubTab subTab() const { return current; }
    // Dereferences the page created in the constructor, so it is valid for the tab's whole life.
    StressTestPage& stressPage() const { return *stress; }
    // Accepts a set of changed session properties and redraws only the affected sections.
    void refresh(const SessionChanges& changes);

  private:
    QWidget* makeGeneralPage();
    QWidget* makeTransportPage();
    QWidget* makeStressPage();
    QWidget* makeSecurityPage();
    QWidget* makeProbePage();
    QWidget* makeAboutPage();
    void refreshSecurity();
    void refreshAbout();
    void refreshProbe();
    void save();

    DashboardActions& actions;
    // Kept in step with the checked button and the visible page by showSubTab.
    SettingsSubTab current = SettingsSubTab::about;
    QButtonGroup* subTabButtons;
    QStackedWidget* pages;
    QPushButton* saveButton;
    // Raised by save and lowered by its timer 1800 ms later.
    bool showSaveSuccess = false;
    // General
    QLabel* autoStartError;
    // Transport
    QComboBox* transportPicker;
    QLabel* recommendation;
    QLineEdit* multicastGroupInput;
    QLabel* multicastStatus;
    // Stress test
    StressTestPage* stress;
    // Security
    QLineEdit* classroomPINInput;
    QCheckBox* tlsToggle;
    QLabel* networkSecurityStatus;
    QLabel* securityLine;
    QLabel* passwordState;
    QLineEdit* oldQuitPass;
    QLineEdit* newQuitPass;
    QPushButton* setPasswordButton;
    QLabel* quitPassError;
    // Probe
    QLineEdit* probeRateText;
    QLineEdit* probeMaxRateText;
    QLineEdit* probeStageText;
    QPushButton* probeButton;
    QListWidget* probeResults;
    // About
    QLabel* version;
    // Index 0 is stable and index 1 is preview, matching the value passed to
    // setPreferredChannelPreview.
    QPushButton* channelButtons[2];
    QLabel* updateStatus;
    QPushButton* downloadButton;
    QPushButton* restartButton;
};

}  // namespace velmora
