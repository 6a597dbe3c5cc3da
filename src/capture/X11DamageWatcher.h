#pragma once

// Internal to the X11 screen source: wakes the capture when something is drawn on the screen.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "capture/X11Connection.h"
#include "platform/UniqueFd.h"

namespace velmora::x11 {

/// @brief Owns the screen's DAMAGE object on a connection and thread of its own, so a change
/// is seen the moment the server reports it rather than at the capture's next tick. The
/// capture connection's events stay with the capture queue; this connection is read by the
/// watcher's thread only.
///
/// The server reports a change only where its damage region grows, so the capture empties
/// the region (`damage()`, on its own connection, just before each grab): any change after
/// that grab is reported again.
class DamageWatcher {
  public:
    /// Called on the watcher's thread when a change touches the watched area; once, until
    /// `rearm`. It must not block.
    using Wake = std::function<void()>;

    /// Sets up watching `area` of the screen; none when the server has no DAMAGE extension or
    /// cannot be reached. Nothing is reported before `begin`.
    static std::unique_ptr<DamageWatcher> start(const std::string& displayName, PixelRect area,
                                                Wake wake);
    /// Starts the watcher's thread: call it once the owner can take a wake (its pointer to
    /// this watcher stored), as `wake` may come at once.
    void begin();
    ~DamageWatcher();
    DamageWatcher(const DamageWatcher&) = delete;
    DamageWatcher& operator=(const DamageWatcher&) = delete;

    /// The DAMAGE object, for the capture to empty before it grabs.
    std::uint32_t damage() const { return damageID; }
    /// Changes outside `area` are ignored from now on.
    void setArea(PixelRect area);
    /// Lets the next change call `wake` again; call it before acting on a wake.
    void rearm() { pending = false; }
    /// Ends and joins the thread; idempotent.
    void stop();

  private:
    DamageWatcher(std::unique_ptr<Connection> connection, std::uint32_t damage, UniqueFd stopFd,
                  PixelRect area, Wake wake);
    void run();
    /// Reads what the server sent; whether a change touched the area.
    bool readEvents();
    void waitForInput();

    const std::unique_ptr<Connection> connection;
    const std::uint32_t damageID;
    const UniqueFd stopFd;  // eventfd: readable once stop is asked
    const Wake wake;
    std::mutex mutex;
    PixelRect area;  // guarded by mutex
    std::atomic<bool> pending{false};
    std::atomic<bool> stopping{false};
    std::thread thread;
};

}  // namespace velmora::x11
