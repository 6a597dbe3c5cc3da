#include "ui/StudioTab.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "ui/DashboardActions.h"
#include "ui/StudentSidebar.h"
#include "ui/StudioWidgets.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

namespace {

bool has(const SessionChanges& changes, SessionProperty property) {
    return changes.test(static_cast<std::size_t>(property));
}

QIcon dotIcon(const QColor& color) {
    QPixmap pixmap(10, 10);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(color);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(2.5, 2.5, 5, 5));
    return QIcon(pixmap);
}

}  // namespace

StudioTab::StudioTab(DashboardActions& actions, QWidget* parent)
    : QWidget(parent), actions(actions) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* page = new QWidget(scroll);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 12, 16, 16);
    layout->setSpacing(12);
    layout->addWidget(makePreviewCard());
    layout->addWidget(makeStatCards());
    layout->addWidget(makeRelayCard());
    layout->addWidget(makeStudentsCard());
    layout->addWidget(makeActivityCard());
    scroll->setWidget(page);
    outer->addWidget(scroll);
    SessionChanges all;
    all.set();
    refresh(all);
}

QWidget* StudioTab::makePreviewCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionLabel("Screen preview", frame));
    header->addStretch(1);
    live = plainLabel({}, frame);
    setTextColor(live, VelmoraTheme::studioGreen());
    header->addWidget(live);
    layout->addLayout(header);

    preview = new PreviewView(frame);
    preview->setMinimumHeight(180);
    layout->addWidget(preview, 1);
    loading = plainLabel("正在載入即時桌面預覽...", frame);
    loading->setAlignment(Qt::AlignCenter);
    layout->addWidget(loading);

    permissionView = new QWidget(frame);
    auto* permission = new QVBoxLayout(permissionView);
    permission->addWidget(plainLabel("需要「螢幕錄製」權限", permissionView));
    auto* why = plainLabel("macOS 需要您授予螢幕錄製權限，Velmora 才能即時預覽並廣播桌面。",
                           permissionView);
    why->setWordWrap(true);
    permission->addWidget(why);
    auto* request = new QPushButton("前往「系統設定」開啟權限", permissionView);
    auto* recheck = new QPushButton("重新檢測", permissionView);
    connect(request, &QPushButton::clicked, this,
            [this] { this->actions.requestScreenRecordingPermission(); });
    connect(recheck, &QPushButton::clicked, this,
            [this] { this->actions.recheckScreenRecordingPermission(); });
    permission->addWidget(request);
    permission->addWidget(recheck);
    layout->addWidget(permissionView);

    audience = plainLabel({}, frame);
    layout->addWidget(audience);
    auto* buttons = new QHBoxLayout;
    broadcastButton = new QPushButton("Start broadcast", frame);
    lockButton = new QPushButton("Lock screens", frame);
    audioButton = new QPushButton("Audio ON", frame);
    audioButton->setToolTip("即時開啟或靜音課堂聲音廣播（無需重啟畫面串流）");
    auto* chime = new QPushButton("測試音", frame);
    chime->setToolTip("向勾選的學生機發送 48kHz 雙音測試和弦，立即確認學生端喇叭正常發聲");
    audioLevel = new QProgressBar(frame);
    audioLevel->setRange(0, 100);
    audioLevel->setTextVisible(false);
    audioLevel->setMaximumHeight(6);
    connect(broadcastButton, &QPushButton::clicked, this,
            [this] { this->actions.toggleBroadcast(); });
    connect(lockButton, &QPushButton::clicked, this, [this] { this->actions.toggleLock(); });
    connect(audioButton, &QPushButton::clicked, this,
            [this] { this->actions.setBroadcastWithAudio(!this->actions.broadcastWithAudio()); });
    connect(chime, &QPushButton::clicked, this, [this] { this->actions.sendTestAudioChime(); });
    broadcastButton->setObjectName("broadcastButton");
    for (auto* button : {broadcastButton, lockButton, audioButton, chime})
        buttons->addWidget(button);
    buttons->addWidget(audioLevel, 1);
    layout->addLayout(buttons);
    return frame;
}

QWidget* StudioTab::makeStatCards() {
    auto* row = new QWidget(this);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* connected = card(row);
    auto* c = new QVBoxLayout(connected);
    c->addWidget(sectionLabel("CONNECTED", connected));
    connectedValue = plainLabel({}, connected);
    connectedValue->setObjectName("metric");
    connectedCaption = plainLabel({}, connected);
    connectedCaption->setObjectName("secondary");
    c->addWidget(connectedValue);
    c->addWidget(connectedCaption);

    auto* latency = card(row);
    auto* l = new QVBoxLayout(latency);
    l->addWidget(sectionLabel("AVERAGE LATENCY", latency));
    latencyValue = plainLabel({}, latency);
    latencyValue->setObjectName("metric");
    sparkline = new SparklineView(latency);
    l->addWidget(latencyValue);
    l->addWidget(sparkline);

    auto* stream = card(row);
    auto* s = new QGridLayout(stream);
    s->addWidget(sectionLabel("STREAM", stream), 0, 0, 1, 2);
    const char* names[] = {"Resolution", "Transport", "Network", "Audio"};
    QLabel** values[] = {&resolution, &transport, &network, &audio};
    for (int i = 0; i < 4; ++i) {
        auto* name = plainLabel(names[i], stream);
        name->setObjectName("secondary");
        *values[i] = plainLabel({}, stream);
        s->addWidget(name, i + 1, 0);
        s->addWidget(*values[i], i + 1, 1);
    }
    network->setObjectName("streamNetwork");
    layout->addWidget(connected, 1);
    layout->addWidget(latency, 1);
    layout->addWidget(stream, 1);
    return row;
}

QWidget* StudioTab::makeRelayCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("TWO-TIER RELAY TOPOLOGY", frame));
    topologySummary = plainLabel({}, frame);
    topologySummary->setWordWrap(true);
    layout->addWidget(topologySummary);
    auto* slotsRow = new QHBoxLayout;
    const char* titles[] = {"Relay 1 · 主通道 (>=1080p Protected)",
                            "Relay 2 · 次通道 (Balanced Fan-Out)"};
    for (int i = 0; i < 2; ++i) {
        auto* slot = new QVBoxLayout;
        auto* title = plainLabel(titles[i], frame);
        setTextColor(title, i == 0 ? VelmoraTheme::accent() : VelmoraTheme::orange());
        relaySlots[i] = plainLabel({}, frame);
        relaySlots[i]->setObjectName("secondary");
        slot->addWidget(title);
        slot->addWidget(relaySlots[i]);
        slotsRow->addLayout(slot, 1);
    }
    layout->addLayout(slotsRow);
    return frame;
}

QWidget* StudioTab::makeStudentsCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionLabel("STUDENTS", frame));
    header->addStretch(1);
    auto* hint = plainLabel("Click a screen to toggle selection", frame);
    hint->setObjectName("secondary");
    header->addWidget(hint);
    layout->addLayout(header);
    noStudents = plainLabel("尚未發現學生機端", frame);
    layout->addWidget(noStudents);
    auto* scroll = new QScrollArea(frame);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(172);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* strip = new QWidget(scroll);
    cardsLayout = new QHBoxLayout(strip);
    cardsLayout->setContentsMargins(0, 0, 0, 0);
    cardsLayout->addStretch(1);
    scroll->setWidget(strip);
    layout->addWidget(scroll);
    return frame;
}

QWidget* StudioTab::makeActivityCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    auto* header = new QHBoxLayout;
    header->addWidget(sectionLabel("ACTIVITY", frame));
    header->addStretch(1);
    auto* clear = new QPushButton("清空記錄", frame);
    connect(clear, &QPushButton::clicked, this, [this] { this->actions.clearLog(); });
    header->addWidget(clear);
    layout->addLayout(header);
    logList = new QListWidget(frame);
    logList->setObjectName("activityLog");
    logList->setMinimumHeight(160);
    logList->setWordWrap(true);
    layout->addWidget(logList);
    return frame;
}

void StudioTab::refresh(const SessionChanges& changes) {
    using P = SessionProperty;
    if (has(changes, P::preview) || has(changes, P::displays) || has(changes, P::broadcast) ||
        has(changes, P::peers) || has(changes, P::isLocked) || has(changes, P::audioLevel)) {
        refreshPreview();
    }
    if (has(changes, P::peers) || has(changes, P::latencies) || has(changes, P::latencyHistory) ||
        has(changes, P::relays) || has(changes, P::broadcast) || has(changes, P::wifiName)) {
        refreshStats();
    }
    if (has(changes, P::relays) || has(changes, P::relayTelemetries) || has(changes, P::peers) ||
        has(changes, P::latencies)) {
        refreshRelays();
    }
    if (has(changes, P::peers) || has(changes, P::latencies) || has(changes, P::relays) ||
        has(changes, P::isLocked) || has(changes, P::broadcast) || has(changes, P::preview)) {
        refreshCards();
    }
    if (has(changes, P::log)) refreshLog();
}

void StudioTab::refreshPreview() {
    const bool broadcasting = actions.broadcastActive();
    const auto image = actions.previewImage();
    const bool permitted = actions.hasScreenRecordingPermission();
    if (image && image != shownPreview) preview->setImage(toQImage(*image));
    shownPreview = image;
    preview->setVisible(permitted && image != nullptr);
    loading->setVisible(permitted && image == nullptr);
    permissionView->setVisible(!permitted);
    if (broadcasting) {
        const int seconds = actions.broadcastDurationSeconds();
        live->setText(QString::asprintf("● LIVE  %02d:%02d", seconds / 60, seconds % 60));
    } else {
        live->clear();
    }
    const auto selected = static_cast<int>(actions.selectedIDs().size());
    if (broadcasting) {
        audience->setText("Broadcasting to " + QString::number(selected) + " Macs • " +
                          QString::number(actions.isLocked() ? selected : 0) + " locked");
    } else {
        audience->setText("Ready to broadcast to " + QString::number(selected) + " Macs");
    }
    broadcastButton->setText(broadcasting ? "Stop broadcast" : "Start broadcast");
    lockButton->setText(actions.isLocked() ? "Unlock screens" : "Lock screens");
    audioButton->setText(actions.broadcastWithAudio() ? "Audio ON" : "Muted");
    audioLevel->setValue(static_cast<int>(actions.audioInputLevel() * 100));
}

void StudioTab::refreshStats() {
    if (actions.isRelayTopologyActive()) {
        const auto relays = actions.activeRelayIDs();
        std::int64_t downstream = 0;
        for (const auto& peer : actions.peers()) {
            if (std::find(relays.begin(), relays.end(), peer.id) != relays.end()) {
                downstream += peer.downstreamCount;
            }
        }
        connectedValue->setText(QString::number(relays.size()) + " Relays");
        connectedCaption->setText(QString::number(downstream) + " downstream students");
    } else {
        connectedValue->setText(QString::number(actions.peers().size()));
        connectedCaption->setText("Macs on this network");
    }
    latencyValue->setText(QString::number(actions.averageLatency()) + " ms");
    sparkline->setValues(actions.latencyHistory());
    resolution->setText(qs(actions.streamResolutionText()));
    transport->setText(qs(std::string(label(actions.transportMode()))));
    network->setText(qs(actions.currentWiFiName()));
    audio->setText(actions.broadcastWithAudio() ? "SoundCast v2 (48kHz)" : "Muted");
}

void StudioTab::refreshRelays() {
    topologySummary->setText(qs(actions.relayTopologySummary()));
    const std::optional<std::string> ids[] = {actions.primaryRelayID(), actions.secondaryRelayID()};
    for (int i = 0; i < 2; ++i) {
        if (!ids[i]) {
            relaySlots[i]->setText("未配置 / 待命中");
            continue;
        }
        int assigned = 0;
        int online = 0;
        for (const auto& peer : actions.peers()) {
            if (peer.assignedRelayID != ids[i]) continue;
            ++assigned;
            if (peer.isOnline) ++online;
        }
        QString text = qs(peerName(actions, *ids[i]));
        const auto latency = actions.latencies().find(*ids[i]);
        if (latency != actions.latencies().end()) {
            text += "  " + QString::number(latency->second) + " ms";
        }
        text +=
            "\n↳ 指派 " + QString::number(assigned) + " 台 (在線 " + QString::number(online) + ")";
        const auto telemetry = actions.relayTelemetries().find(*ids[i]);
        if (telemetry != actions.relayTelemetries().end()) {
            text += "\nV:" + QString::number(telemetry->second.forwardedVideoFrames) +
                    " A:" + QString::number(telemetry->second.forwardedAudioPackets);
        }
        relaySlots[i]->setText(text);
    }
}

void StudioTab::refreshCards() {
    const auto& peers = actions.peers();
    noStudents->setVisible(peers.empty());
    while (cards.size() < peers.size()) {
        auto* view = new StudentCardItemView(this);
        cardsLayout->insertWidget(static_cast<int>(cards.size()), view);
        cards.push_back(view);
    }
    while (cards.size() > peers.size()) {
        delete cards.back();
        cards.pop_back();
    }
    const auto image = actions.previewImage();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        StudentCardState state;
        state.peer = peers[i];
        state.isLocked = actions.isLocked();
        state.broadcastActive = actions.broadcastActive();
        state.previewImage = image;
        const auto latency = actions.latencies().find(peers[i].id);
        if (latency != actions.latencies().end()) state.latency = latency->second;
        state.isPrimaryRelay = actions.primaryRelayID() == peers[i].id;
        state.isSecondaryRelay = actions.secondaryRelayID() == peers[i].id;
        state.assignedRelayTag = relayTagFor(actions, peers[i].assignedRelayID);
        const std::string id = peers[i].id;
        cards[i]->onClicked = [this, id] { actions.toggleSelected(id); };
        cards[i]->setState(state);
    }
}

void StudioTab::refreshLog() {
    logList->clear();
    for (const auto& line : actions.log()) {
        // QListWidget items are plain text: log lines carry names the students chose.
        logList->addItem(new QListWidgetItem(dotIcon(VelmoraTheme::logDotColor(line)), qs(line)));
    }
    logList->scrollToBottom();
}

}  // namespace velmora
