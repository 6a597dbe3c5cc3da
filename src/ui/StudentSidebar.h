#pragma once

#include <QWidget>
#include <vector>

#include "session/ChangeNotifier.h"

class QCheckBox;
class QLabel;
class QVBoxLayout;

namespace velmora {

class DashboardActions;
class SidebarRow;

/// @brief The left column: the room at a glance, "All students" and one row per student
/// (click to flip its selection). Rows are reused and updated in place.
class StudentSidebar : public QWidget {
  public:
    StudentSidebar(DashboardActions& actions, QWidget* parent = nullptr);
    void refresh();
    /// The names shown, top to bottom (tests).
    std::vector<QString> shownNames() const;

  private:
    void allStudentsToggled(bool on);

    DashboardActions& actions;
    QLabel* wifi;
    QLabel* counts;
    QCheckBox* allStudents;
    QLabel* limitMsg;
    QWidget* emptyState;
    QVBoxLayout* rowsLayout;
    std::vector<SidebarRow*> rows;
};

/// "via R1" for a student served by the first relay, and so on; none when served directly.
std::optional<std::string> relayTagFor(const DashboardActions& actions,
                                       const std::optional<std::string>& relayID);
/// The display name of a roster id, or the id itself.
std::string peerName(const DashboardActions& actions, const std::string& id);

}  // namespace velmora
