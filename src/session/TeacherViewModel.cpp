/*
 * Builds the session, starts and tears it down, derives selection and relay lists, edits the
 * roster and the log, and wraps posting to the main loop. Every roster edit goes through
 * editRoster, which compares a signature of each peer's id, selection, online flag and role before
 * and after the edit. Only a changed signature triggers relay re-election and a broadcast target
 * resync; quiet edits skip both. Posted tasks and timers hold a weak pointer to `lifetime`, so
 * after the destructor resets it they do nothing.
 */
#include "session/TeacherViewModel.h"

#include <algorithm>

#include "net/PeerTransport.h"
#include "platform/Clock.h"
#include "platform/IdSource.h"
#include "platform/Settings.h"

namespace velmora {

namespace {
// The sparkline's seed before the first measurement.
const std::deque<double> latencyHistorySeed{16, 14, 15, 18, 16, 15, 19, 16, 17, 16};

// A missing or empty stored id is replaced by a fresh one, which is saved, so later sessions reuse
// it.
std::string storedDeviceID(SettingsStore& settings, IdSource& ids) {
    if (auto stored = settings.string(TeacherViewModel::deviceIDKey); stored && !stored->empty())
        return *stored;
    std::string fresh = ids.makeID();
    settings.set(TeacherViewModel::deviceIDKey, fresh);
    return fresh;
}
}  // namespace

TeacherViewModel::TeacherViewModel(SessionEnvironment environment)
    : env(std::move(environment))
    , loop(env.mainLoop)
    , notifier(env.mainLoop)
    , deviceID(storedDeviceID(env.settings, env.ids))
    , history(latencyHistorySeed) {
    wireBroadcaster();
}

TeacherViewModel::~TeacherViewModel() {
    // Resetting lifetime first makes any queued task or firing timer a no-op during the rest of
    // the teardown.
    lifetime.reset();
    unwireBroadcaster();
    stopProbeThread();
    if (probe.sender) probe.sender->stop();
    closeAll();
}

void TeacherViewModel::start() {
    // start runs only once; later calls return at once.
    if (started) return;
    started = true;
    startDiscovery();
    checkForUpdates();
    if (pingTimer) loop.cancel(*pingTimer);
    std::weak_ptr<int> weak = lifetime;
    // Every pingInterval (3 s) pingAll runs, but only while the view model still exists.
    pingTimer = loop.repeatEvery(pingInterval, [this, weak] {
        if (weak.lock()) pingAll();
    });
    refreshDisplays();
    checkScreenRecordingPermission();
    startWiFiMonitoring();
    startStandbyPreviewLoop();
}

void TeacherViewModel::closeAll() {
    if (pingTimer) loop.cancel(*pingTimer);
    pingTimer.reset();
    stopStandbyPreviewLoop();
    stopWiFiMonitoring();
    // Pending reconnection timers are cancelled before the map is cleared, so no queued attempt
    // reopens a link.
    for (auto& [id, entry] : reconnections) {
        if (entry.timer) loop.cancel(*entry.timer);
    }
    reconnections.clear();
    discovery.reset();
    // Connections are moved out and the map is emptied before closing. Each loss callback is
    // cleared first, so closing does not start handleConnectionLost and a reconnection.
    auto closing = std::move(connections);
    connections.clear();
    for (auto& [id, link] : closing) {
        link->setOnConnectionLost({});
        link->close();
    }
}

// ---- Derived values --------------------------------------------------------------------------

std::vector<std::string> TeacherViewModel::selectedIDs() const {
    std::vector<std::string> ids;
    for (const auto& peer : roster) {
        if (peer.isSelected) ids.push_back(peer.id);
    }
    return ids;
}

std::vector<std::string> TeacherViewModel::selectedOnlineIDs() const {
    std::vector<std::string> ids;
    for (const auto& peer : roster) {
        // Online here needs both the flag and a live entry in connections.
        if (peer.isSelected && peer.isOnline && connections.count(peer.id)) ids.push_back(peer.id);
    }
    return ids;
}

std::vector<std::string> TeacherViewModel::activeRelayIDs() const {
    return SessionRules::activeRelays(ranks, relayCandidateIDs());
}

std::vector<std::string> TeacherViewModel::effectiveBroadcastTargetIDs() const {
    auto relays = activeRelayIDs();
    // With any active relay the broadcast goes only to the relays; otherwise it goes directly to
    // the selected online students.
    return relays.empty() ? selectedOnlineIDs() : relays;
}

bool TeacherViewModel::isConnected(const std::string& id) const {
    return connections.count(id) != 0;
}

// ---- Roster edits ----------------------------------------------------------------------------

StudentPeer* TeacherViewModel::findPeer(const std::string& id) {
    auto it = std::find_if(roster.begin(), roster.end(), [&](const auto& p) { return p.id == id; });
    return it == roster.end() ? nullptr : &*it;
}

const StudentPeer* TeacherViewModel::findPeer(const std::string& id) const {
    auto it = std::find_if(roster.begin(), roster.end(), [&](const auto& p) { return p.id == id; });
    return it == roster.end() ? nullptr : &*it;
}

namespace {
// One string per peer, for example "a:true:false:student"; names, endpoints and tiers are not part
// of it.
std::vector<std::string> signatures(const std::vector<StudentPeer>& peers) {
    std::vector<std::string> out;
    out.reserve(peers.size());
    for (const auto& p : peers) {
        out.push_back(p.id + ":" + (p.isSelected ? "true" : "false") + ":" +
                      (p.isOnline ? "true" : "false") + ":" + std::string(rawValue(p.role)));
    }
    return out;
}
}  // namespace

void TeacherViewModel::editRoster(const std::function<void(std::vector<StudentPeer>&)>& edit) {
    // Inside a quiet edit, nested edits stay quiet too.
    if (suppressingPeerSync) return editRosterQuietly(edit);
    const auto before = signatures(roster);
    edit(roster);
    notifier.changed(SessionProperty::peers);
    // For example, selecting peer "a" changes "a:false:true:student" to "a:true:true:student",
    // which triggers re-election.
    if (signatures(roster) != before) {
        electAndAssignRelays();
        resyncBroadcastTargets();
    }
}

void TeacherViewModel::editRosterQuietly(
    const std::function<void(std::vector<StudentPeer>&)>& edit) {
    // The previous flag is restored rather than cleared, so a nested quiet edit leaves an outer
    // one suppressed.
    const bool wasSuppressing = suppressingPeerSync;
    suppressingPeerSync = true;
    edit(roster);
    suppressingPeerSync = wasSuppressing;
    // Even a quiet edit still announces that the peers changed.
    notifier.changed(SessionProperty::peers);
}

void TeacherViewModel::resyncBroadcastTargets() {
    syncActiveBroadcastTargets();
}

void TeacherViewModel::setSelected(const std::string& id, bool selected) {
    editRoster([&](auto& peers) {
        for (auto& peer : peers) {
            if (peer.id == id) peer.isSelected = selected;
        }
    });
}

void TeacherViewModel::selectAll(bool selected) {
    editRoster([&](auto& peers) {
        for (auto& peer : peers) peer.isSelected = selected;
    });
}

std::string TeacherViewModel::displayName(const std::string& id) const {
    const StudentPeer* peer = findPeer(id);
    return peer != nullptr ? peer->name : id;
}

std::size_t TeacherViewModel::onlineCount() const {
    return static_cast<std::size_t>(
        std::count_if(roster.begin(), roster.end(), [](const auto& p) { return p.isOnline; }));
}

void TeacherViewModel::appendLog(std::string text) {
    // After 250 appends the log holds the last 200 lines while logTotal reads 250.
    SessionRules::appendCapped(activityLog, std::move(text), SessionRules::logLimit);
    ++logTotal;
    notifier.changed(SessionProperty::log);
}

void TeacherViewModel::clearLog() {
    // An already empty log announces nothing.
    if (activityLog.empty()) return;
    activityLog.clear();
    notifier.changed(SessionProperty::log);
}

void TeacherViewModel::sendTo(const std::string& id, const CommandMessage& message) {
    // A message to a peer without a connection is dropped.
    if (auto it = connections.find(id); it != connections.end()) it->second->send(message);
}

const WallClock& TeacherViewModel::wall() const {
    // A null wallClock falls back to the system wall clock.
    return env.wallClock != nullptr ? *env.wallClock : WallClock::system();
}

CommandMessage TeacherViewModel::outgoing(CommandType type,
                                          std::optional<std::string> payload) const {
    return CommandMessage(type, {}, {}, std::move(payload), std::nullopt, std::nullopt, wall());
}

double TeacherViewModel::loopSeconds() const {
    // Seconds since the epoch of the loop's clock, so a virtual loop gives virtual time.
    return std::chrono::duration<double>(loop.now().time_since_epoch()).count();
}

void TeacherViewModel::postToMain(std::function<void()> task) {
    // The weak lifetime means a task is skipped if the view model is destroyed before the loop
    // runs it.
    loop.post([weak = std::weak_ptr<int>(lifetime), task = std::move(task)] {
        if (weak.lock()) task();
    });
}

EventLoop::TimerId TeacherViewModel::afterOnMain(std::chrono::nanoseconds delay,
                                                 std::function<void()> task) {
    // Same guard as postToMain; the returned timer id lets the caller cancel the delayed task.
    return loop.postAfter(delay, [weak = std::weak_ptr<int>(lifetime), task = std::move(task)] {
        if (weak.lock()) task();
    });
}

}  // namespace velmora
