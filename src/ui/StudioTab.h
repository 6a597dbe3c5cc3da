#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "capture/BgraImage.h"
#include "session/ChangeNotifier.h"

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QHBoxLayout;

namespace velmora {

class DashboardActions;
class PreviewView;
class SparklineView;
class StudentCardItemView;

/// @brief The studio page: preview and broadcast controls, the room's figures, the relay
/// topology, the row of student cards and the activity log.
class StudioTab : public QWidget {
  public:
    StudioTab(DashboardActions& actions, QWidget* parent = nullptr);
    void refresh(const SessionChanges& changes);

  private:
    QWidget* makePreviewCard();
    QWidget* makeStatCards();
    QWidget* makeRelayCard();
    QWidget* makeStudentsCard();
    QWidget* makeActivityCard();
    void refreshPreview();
    void refreshStats();
    void refreshRelays();
    void refreshCards();
    void refreshLog();

    DashboardActions& actions;
    // Preview card
    PreviewView* preview;
    std::shared_ptr<const BgraImage> shownPreview;  // converted for Qt once per new picture
    QLabel* live;
    QLabel* loading;
    QWidget* permissionView;
    QLabel* audience;
    QPushButton* broadcastButton;
    QPushButton* lockButton;
    QPushButton* audioButton;
    QProgressBar* audioLevel;
    // Stat cards
    QLabel* connectedValue;
    QLabel* connectedCaption;
    QLabel* latencyValue;
    SparklineView* sparkline;
    QLabel* resolution;
    QLabel* transport;
    QLabel* network;
    QLabel* audio;
    // Relays
    QLabel* topologySummary;
    QLabel* relaySlots[2];
    // Students
    QLabel* noStudents;
    QHBoxLayout* cardsLayout;
    std::vector<StudentCardItemView*> cards;
    // Activity
    QListWidget* logList;
};

}  // namespace velmora
