/*
 * Shows the student sidebar: Wi-Fi name, counts, an all-students checkbox with its limit message,
 * an empty-state hint and a scrollable list of rows. refresh reconciles a pool of SidebarRow
 * widgets with actions.peers(), growing or shrinking it and then redrawing each row by index.
 * Clicking a row toggles that student's selection through actions. Two helpers turn a relay ID
 * into a short tag and a peer ID into a name.
 */
#include "ui/StudentSidebar.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/DashboardActions.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

// No ID gives no tag; the primary and secondary relays are always R1 and R2. Other IDs are
// numbered by their position in activeRelayIDs, e.g. an ID at index 2 gives "via R3", and one not
// in the list gives no tag.
std::optional<std::string> relayTagFor(const DashboardActions& actions,
                                       const std::optional<std::string>& relayID) {
    if (!relayID) return std::nullopt;
    if (actions.primaryRelayID() == relayID) return "via R1";
    if (actions.secondaryRelayID() == relayID) return "via R2";
    const auto relays = actions.activeRelayIDs();
    const auto it = std::find(relays.begin(), relays.end(), *relayID);
    if (it == relays.end()) return std::nullopt;
    return "via R" + std::to_string(it - relays.begin() + 1);
}

// Linear search over the peers; when no peer has the ID, the ID itself is returned, so callers
// always get something to show.
std::string peerName(const DashboardActions& actions, const std::string& id) {
    for (const auto& peer : actions.peers()) {
        if (peer.id == id) return peer.name;
    }
    return id;
}

/// One student: check mark, name, state, lock, latency, relay badge and relay line.
class SidebarRow : public QFrame {
  public:
    // Left to right: check mark, a stretching column of name over detail, badge, then a
    // right-aligned latency at least 56 px wide.
    explicit SidebarRow(QWidget* parent) : QFrame(parent) {
        setCursor(Qt::PointingHandCursor);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(8, 4, 8, 4);
        check = plainLabel({}, this);
        check->setFixedWidth(18);
        auto* column = new QVBoxLayout;
        column->setSpacing(0);
        name = plainLabel({}, this);
        detail = plainLabel({}, this);
        detail->setObjectName("secondary");
        column->addWidget(name);
        column->addWidget(detail);
        badge = plainLabel({}, this);
        latency = plainLabel({}, this);
        latency->setMinimumWidth(56);
        latency->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        layout->addWidget(check);
        layout->addLayout(column, 1);
        layout->addWidget(badge);
        layout->addWidget(latency);
    }

    // Rows are reused for whichever peer sits at their index, so every label and colour is
    // rewritten here and the ID is stored for clicks.
    void display(const DashboardActions& actions, const StudentPeer& peer) {
        id = peer.id;
        check->setText(peer.isSelected ? "✓" : "○");
        setTextColor(
            check, peer.isSelected ? VelmoraTheme::accent() : VelmoraTheme::studioTextSecondary());
        name->setText(qs(peer.name));
        // For example, an online relay with 3 downstream devices while locked reads "Online 🔒 · ↳
        // 3 台". The lock comes from actions.isLocked(), so every row shows it together.
        QString line = peer.isOnline ? "Online" : "Reconnecting…";
        if (actions.isLocked()) line += " 🔒";
        if (peer.role == PeerNodeRole::relay) {
            line += " · ↳ " + QString::number(peer.downstreamCount) + " 台";
        } else if (peer.assignedRelayID) {
            line += " · → " + qs(peerName(actions, *peer.assignedRelayID));
        }
        detail->setText(line);
        const bool primary = actions.primaryRelayID() == peer.id;
        const bool secondary = actions.secondaryRelayID() == peer.id;
        // The badge is empty unless the peer is the primary or secondary relay; the colour is
        // orange only for the secondary.
        badge->setText(primary ? "R1" : secondary ? "R2" : "");
        setTextColor(badge, secondary ? VelmoraTheme::orange() : VelmoraTheme::accent());
        // A peer without a latency entry shows "— ms" in the secondary colour; otherwise the
        // number's colour comes from latencyColor.
        const auto found = actions.latencies().find(peer.id);
        if (found != actions.latencies().end()) {
            latency->setText(QString::number(found->second) + " ms");
            setTextColor(latency, VelmoraTheme::latencyColor(found->second));
        } else {
            latency->setText("— ms");
            setTextColor(latency, VelmoraTheme::studioTextSecondary());
        }
    }

    std::string id;
    QLabel* name;
    std::function<void(const std::string&)> onClicked;

  protected:
    // Only a left-button release with a handler set reports the row's ID; the event still reaches
    // QFrame.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClicked) onClicked(id);
        QFrame::mouseReleaseEvent(event);
    }

  private:
    QLabel* check;
    QLabel* detail;
    QLabel* badge;
    QLabel* latency;
};

StudentSidebar::StudentSidebar(DashboardActions& actions, QWidget* parent)
    : QWidget(parent), actions(actions) {
    setObjectName("sidebar");
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(270);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(sectionLabel("STUDENTS", this));
    wifi = plainLabel({}, this);
    wifi->setObjectName("wifiName");
    counts = plainLabel({}, this);
    counts->setObjectName("secondary");
    allStudents = new QCheckBox("All students", this);
    allStudents->setObjectName("allStudentsToggle");
    limitMsg = plainLabel({}, this);
    limitMsg->setObjectName("limitMsg");
    limitMsg->setWordWrap(true);
    setTextColor(limitMsg, VelmoraTheme::studioRedSoft());
    layout->addWidget(wifi);
    layout->addWidget(counts);
    layout->addWidget(allStudents);
    layout->addWidget(limitMsg);

    emptyState = new QWidget(this);
    auto* empty = new QVBoxLayout(emptyState);
    empty->addWidget(plainLabel("正在搜索學生端...", emptyState));
    auto* hint = plainLabel("請確保學生端與教師機連接同一 Wi-Fi", emptyState);
    hint->setWordWrap(true);
    hint->setObjectName("secondary");
    empty->addWidget(hint);
    auto* bonjour = plainLabel("Bonjour discovery active", emptyState);
    bonjour->setObjectName("secondary");
    empty->addWidget(bonjour);
    layout->addWidget(emptyState);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    list->setObjectName("sidebar");
    rowsLayout = new QVBoxLayout(list);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(2);
    // The trailing stretch keeps rows packed at the top; refresh inserts each new row at index
    // rows.size(), which is always just before it.
    rowsLayout->addStretch(1);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);

    connect(allStudents, &QCheckBox::toggled, this, [this](bool on) { allStudentsToggled(on); });
    refresh();
}

void StudentSidebar::allStudentsToggled(bool on) {
    // A returned message means the request was refused: it is shown and the checkbox is unchecked
    // with its signals blocked, so this handler does not run again for the revert.
    if (auto message = actions.setAllSelected(on)) {
        limitMsg->setText(qs(*message));
        QSignalBlocker block(allStudents);
        allStudents->setChecked(false);
        return;
    }
    // On success any earlier limit message is removed.
    limitMsg->clear();
}

void StudentSidebar::refresh() {
    const auto& peers = actions.peers();
    wifi->setText(qs(actions.currentWiFiName()));
    counts->setText(QString::number(actions.onlineCount()) + " online · " +
                    QString::number(actions.selectedIDs().size()) + " selected");
    emptyState->setVisible(peers.empty());
    // Creates rows only for the shortfall, so existing rows and their widgets are reused across
    // refreshes.
    while (rows.size() < peers.size()) {
        auto* row = new SidebarRow(this);
        row->onClicked = [this](const std::string& id) { actions.toggleSelected(id); };
        rowsLayout->insertWidget(static_cast<int>(rows.size()), row);
        rows.push_back(row);
    }
    while (rows.size() > peers.size()) {
        // Deleting a widget takes it out of the layout, and rows are removed from the back only.
        delete rows.back();
        rows.pop_back();
    }
    // Row i always shows peers[i], so the list follows the order of actions.peers().
    for (std::size_t i = 0; i < peers.size(); ++i) rows[i]->display(actions, peers[i]);
}

// Returns the names in row order, as last set by display.
std::vector<QString> StudentSidebar::shownNames() const {
    std::vector<QString> names;
    for (const auto* row : rows) names.push_back(row->name->text());
    return names;
}

}  // namespace velmora
