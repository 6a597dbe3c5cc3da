#pragma once

#include <bitset>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "platform/EventLoop.h"

namespace velmora {

/// The view model's published properties, as change notifications name them.
enum class SessionProperty : std::uint8_t {
    peers,
    log,
    latencies,
    latencyHistory,
    isLocked,
    relays,  // primaryRelayID, secondaryRelayID, extraRelayIDs, relayTopologySummary
    relayTelemetries,
    probeResults,
    updates,     // updateAvailable, isCheckingUpdate, updateCheckStatusText, downloads, staging
    broadcast,   // broadcastActive, broadcastError, broadcastDuration, quality, sound switch
    audioLevel,  // audioInputLevel
    displays,    // availableDisplays, selectedDisplayIndex, hasScreenRecordingPermission
    preview,     // previewImage
    probe,       // probeRunning
    wifiName,    // currentWiFiName
    count
};

using SessionChanges = std::bitset<static_cast<std::size_t>(SessionProperty::count)>;

/// @brief The one way to observe the view model: changes made during a main-loop turn are
/// gathered and delivered once, in a task posted to the main loop after the turn. A burst of
/// changes (fifty pongs flushed together, a greeting that sets five fields) is one call.
class ChangeNotifier {
  public:
    using Observer = std::function<void(const SessionChanges&)>;
    using Token = std::uint64_t;

    explicit ChangeNotifier(EventLoop& mainLoop);
    ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    /// Main loop. The token removes the observer again.
    Token observe(Observer observer);
    void remove(Token token);
    /// Marks a property changed; the observers hear of it after this turn.
    void changed(SessionProperty property);
    /// Notifications delivered so far (tests and benchmarks).
    std::size_t deliveries() const { return delivered; }

  private:
    void deliver();

    EventLoop& loop;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    std::map<Token, Observer> observers;
    Token nextToken = 1;
    SessionChanges pending;
    bool scheduled = false;
    std::size_t delivered = 0;
};

}  // namespace velmora
