#include "capture/X11CaptureStream.h"

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "capture/X11Connection.h"
#include "capture/X11DamageWatcher.h"
#include "ops/DiagLog.h"

namespace velmora::x11 {
namespace {

using TimePoint = EventLoop::TimePoint;
using Duration = EventLoop::Duration;

constexpr int maximumFailedGrabs = 3;
// Without a cursor picture, a pointer move this close to the display counts as a change.
constexpr int unknownCursorSize = 64;
constexpr Duration shortestWait = std::chrono::milliseconds(1);

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

/// The capture state, confined to the stream's queue except for the fields under `mutex`.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
  public:
    StreamCore(StreamOptions options, std::shared_ptr<EventLoop> queue,
               std::unique_ptr<Connection> connection, CaptureDisplay display, CaptureFilter filter,
               CaptureConfiguration config, DisplayStreamHandlers handlers);

    /// Before `begin`: changes are then taken as the server reports them, not at the next tick.
    void watchDamage();
    void begin();
    CaptureStatus applyConfiguration(const CaptureConfiguration& config);
    CaptureStatus applyFilter(const CaptureFilter& filter);
    void stop();
    bool sharedMemory() const { return usingSharedMemory.load(); }

  private:
    CaptureStatus onQueue(std::function<CaptureStatus()> work);
    bool isStopped() const;
    void endWatching();
    void schedule(Duration delay);
    void cancelTick();
    void restartTicks();
    void onDamage();
    void tick();
    void readEvents();
    void trackPointer();
    bool cursorTouchesDisplay(const std::optional<Point>& at) const;
    bool refreshDisplay(TimePoint now);
    bool captureFrame(TimePoint now);
    void deliver(std::shared_ptr<VideoFrame> frame);
    void fail(const CaptureError& error);
    void noteExclusions();
    void setDisplay(const CaptureDisplay& next);
    PixelRect displayRect() const { return {display.x, display.y, display.width, display.height}; }

    const StreamOptions options;
    const std::shared_ptr<EventLoop> queue;
    std::atomic<bool> usingSharedMemory;

    mutable std::mutex mutex;
    bool stopped = false;                                   // guarded by mutex
    std::shared_ptr<const DisplayStreamHandlers> handlers;  // guarded by mutex
    EventLoop::TimerId timer = 0;                           // guarded by mutex
    // Set before the first tick and kept until the core goes; thread-safe itself. None
    // without the DAMAGE extension.
    std::unique_ptr<DamageWatcher> watcher;

    // Confined to the queue. The connection outlives the grabber, which refers to it.
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Grabber> grabber;
    CaptureDisplay display;
    CaptureFilter filter;
    CaptureConfiguration config;
    std::shared_ptr<VideoFramePool> pool;
    ConversionScratch scratch;
    std::optional<CursorImage> cursor;
    bool cursorStale = true;
    std::optional<Point> pointer;  // on this screen, else none
    bool changed = true;           // the first frame is always due
    bool ticking = false;
    std::optional<TimePoint> nextTick;  // when the scheduled tick runs, if one is
    std::optional<TimePoint> lastFrame;
    TimePoint lastDisplayCheck;
    int failedGrabs = 0;
    bool reportedXError = false;
    bool reportedExclusions = false;
};

StreamCore::StreamCore(StreamOptions opts, std::shared_ptr<EventLoop> loop,
                       std::unique_ptr<Connection> c, CaptureDisplay d, CaptureFilter f,
                       CaptureConfiguration cfg, DisplayStreamHandlers h)
    : options(std::move(opts))
    , queue(std::move(loop))
    , usingSharedMemory(false)
    , handlers(std::make_shared<const DisplayStreamHandlers>(std::move(h)))
    , connection(std::move(c))
    , display(std::move(d))
    , filter(std::move(f))
    , config(cfg) {
    grabber = std::make_unique<Grabber>(*connection, options.allowSharedMemory);
    usingSharedMemory = grabber->usesSharedMemory();
    pool = VideoFramePool::make(config.width, config.height,
                                static_cast<std::size_t>(config.queueDepth));
    noteExclusions();
}

void StreamCore::watchDamage() {
    std::weak_ptr<StreamCore> weak = weak_from_this();
    watcher = DamageWatcher::start(options.displayName, displayRect(), [weak, loop = queue] {
        // One wake at a time: the watcher waits for `rearm` before calling again.
        loop->post([weak] {
            if (auto self = weak.lock()) self->onDamage();
        });
    });
    if (!watcher) {
        DiagLog::log("X11 screen source: no DAMAGE extension, capturing at the full frame rate");
        return;
    }
    // Only now: a wake runs `onDamage` on the queue, which uses `watcher`.
    watcher->begin();
}

void StreamCore::begin() {
    std::weak_ptr<StreamCore> weak = weak_from_this();
    queue->post([weak] {
        if (auto self = weak.lock()) {
            self->lastDisplayCheck = self->queue->now();
            self->tick();
        }
    });
}

CaptureStatus StreamCore::onQueue(std::function<CaptureStatus()> work) {
    if (queue->isCurrent()) return work();
    auto promise = std::make_shared<std::promise<CaptureStatus>>();
    auto result = promise->get_future();
    queue->post([promise, work = std::move(work)] { promise->set_value(work()); });
    try {
        return result.get();
    } catch (const std::future_error&) {
        return errors::stopped();  // the queue went away with the task
    }
}

CaptureStatus StreamCore::applyConfiguration(const CaptureConfiguration& requested) {
    auto normalized = normalizedConfiguration(requested);
    if (!normalized) return normalized.error();
    return onQueue([self = shared_from_this(), next = normalized.value()] {
        if (self->isStopped()) return CaptureStatus(errors::stopped());
        if (next.width != self->config.width || next.height != self->config.height ||
            next.queueDepth != self->config.queueDepth) {
            // Frames of the old size still out die on their own.
            self->pool = VideoFramePool::make(next.width, next.height,
                                              static_cast<std::size_t>(next.queueDepth));
        }
        if (next.showsCursor && !self->config.showsCursor) self->cursorStale = true;
        self->config = next;
        self->changed = true;
        self->restartTicks();
        return CaptureStatus{};
    });
}

CaptureStatus StreamCore::applyFilter(const CaptureFilter& requested) {
    return onQueue([self = shared_from_this(), requested] {
        if (self->isStopped()) return CaptureStatus(errors::stopped());
        auto found = self->connection->display(requested.displayID);
        // The running capture stays on its display when the new one cannot be found.
        if (!found) return CaptureStatus(found.error());
        self->setDisplay(found.value());
        self->filter = requested;
        self->lastDisplayCheck = self->queue->now();
        self->noteExclusions();
        self->changed = true;
        self->restartTicks();
        return CaptureStatus{};
    });
}

void StreamCore::stop() {
    std::shared_ptr<const DisplayStreamHandlers> released;
    EventLoop::TimerId pending = 0;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = true;
        released = std::move(handlers);
        pending = std::exchange(timer, 0);
    }
    if (pending != 0) queue->cancel(pending);
    endWatching();
    // The handlers' captures are released here, outside the lock.
}

bool StreamCore::isStopped() const {
    std::lock_guard lock(mutex);
    return stopped;
}

void StreamCore::endWatching() {
    if (watcher) watcher->stop();
}

void StreamCore::schedule(Duration delay) {
    if (isStopped()) return;
    std::weak_ptr<StreamCore> weak = weak_from_this();
    nextTick = queue->now() + delay;
    EventLoop::TimerId id = queue->postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->tick();
    });
    bool cancelNow = false;
    {
        std::lock_guard lock(mutex);
        if (stopped)
            cancelNow = true;
        else
            timer = id;
    }
    if (cancelNow) queue->cancel(id);
}

void StreamCore::cancelTick() {
    nextTick.reset();
    EventLoop::TimerId pending = 0;
    {
        std::lock_guard lock(mutex);
        pending = std::exchange(timer, 0);
    }
    if (pending != 0) queue->cancel(pending);
}

void StreamCore::restartTicks() {
    // An update made from a frame handler runs inside a tick; that tick schedules the next
    // one itself and sees `changed`.
    if (!ticking) tick();
}

void StreamCore::onDamage() {
    watcher->rearm();
    if (isStopped()) return;
    changed = true;
    // The change is grabbed as soon as the interval since the last frame allows: frames are
    // never closer than the interval, and a change does not wait for the periodic tick.
    TimePoint now = queue->now();
    TimePoint due = lastFrame ? std::max(now, *lastFrame + config.minimumFrameInterval) : now;
    if (nextTick && *nextTick <= due) return;  // the tick already planned comes first
    if (due <= now) {
        tick();
    } else {
        cancelTick();
        schedule(due - now);
    }
}

void StreamCore::tick() {
    if (isStopped()) return;
    // Whoever calls, this tick plans the next one: there is never more than one pending.
    cancelTick();
    ticking = true;
    readEvents();
    TimePoint now = queue->now();
    bool healthy = !connection->broken();
    if (!healthy) fail(errors::connectionLost(options.displayName));
    if (healthy && now - lastDisplayCheck >= options.displayRecheckInterval) {
        healthy = refreshDisplay(now);
    }
    bool attemptFailed = false;
    if (healthy) {
        if (config.showsCursor) trackPointer();
        // Without DAMAGE nothing says the screen is static: every interval is a change.
        if (!watcher) changed = true;
        Duration interval = config.minimumFrameInterval;
        if (changed && (!lastFrame || now - *lastFrame >= interval)) {
            attemptFailed = !captureFrame(now);
        }
    }
    ticking = false;
    if (!healthy || isStopped()) return;

    // Look at the pointer, the monitors and (without DAMAGE) the screen once per interval; a
    // pending change is taken as soon as the interval since the last frame has passed, so
    // frames are never closer than the interval.
    Duration next = config.minimumFrameInterval;
    if (changed && !attemptFailed && lastFrame) {
        next = std::clamp<Duration>(*lastFrame + config.minimumFrameInterval - queue->now(),
                                    shortestWait, config.minimumFrameInterval);
    }
    schedule(next);
}

void StreamCore::readEvents() {
    xcb_connection_t* c = connection->get();
    const Extensions& ext = connection->extensions();
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
        Reply<xcb_generic_event_t> event(raw);
        std::uint8_t type = event->response_type & 0x7F;
        if (type == 0) {
            if (!reportedXError) {
                auto* error = reinterpret_cast<xcb_generic_error_t*>(event.get());
                DiagLog::log("X11 screen source: X error " + std::to_string(error->error_code) +
                             " (request " + std::to_string(error->major_code) + "." +
                             std::to_string(error->minor_code) + ")");
                reportedXError = true;
            }
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            // The server announces added and removed monitors (and screen resizes) this way.
            lastDisplayCheck = {};
        } else if (ext.xfixes && type == ext.xfixesEventBase + XCB_XFIXES_CURSOR_NOTIFY) {
            cursorStale = true;
            if (config.showsCursor && cursorTouchesDisplay(pointer)) changed = true;
        }
    }
}

void StreamCore::trackPointer() {
    xcb_connection_t* c = connection->get();
    Reply<xcb_query_pointer_reply_t> reply(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, connection->root()), nullptr));
    if (!reply) return;
    std::optional<Point> now;
    if (reply->same_screen) now = Point{reply->root_x, reply->root_y};
    if (now == pointer) return;
    // The cursor is drawn into the frame, so moving it over the display is a change.
    if (cursorTouchesDisplay(pointer) || cursorTouchesDisplay(now)) changed = true;
    pointer = now;
}

bool StreamCore::cursorTouchesDisplay(const std::optional<Point>& at) const {
    if (!at) return false;
    PixelRect area =
        cursor
            ? PixelRect{at->x - cursor->xhot, at->y - cursor->yhot, cursor->width, cursor->height}
            : PixelRect{at->x - unknownCursorSize / 2, at->y - unknownCursorSize / 2,
                        unknownCursorSize, unknownCursorSize};
    return area.intersects(displayRect());
}

bool StreamCore::refreshDisplay(TimePoint now) {
    lastDisplayCheck = now;
    auto list = connection->displays();
    if (!list) {
        fail(list.error());
        return false;
    }
    auto it = std::find_if(list.value().begin(), list.value().end(),
                           [this](const CaptureDisplay& d) { return d.id == display.id; });
    if (it == list.value().end()) {
        fail(errors::displayGone(display.id));
        return false;
    }
    if (displayRect() != PixelRect{it->x, it->y, it->width, it->height}) changed = true;
    setDisplay(*it);
    return true;
}

bool StreamCore::captureFrame(TimePoint now) {
    // A consumer still holding `queueDepth` frames makes this frame wait for the next tick.
    std::shared_ptr<VideoFrame> frame = pool->acquire();
    if (!frame) return false;
    // Emptied before the grab on this connection, so a change made after this point is
    // reported again; one made before is in the grab.
    if (watcher) xcb_damage_subtract(connection->get(), watcher->damage(), XCB_NONE, XCB_NONE);
    if (config.showsCursor && cursorStale) {
        if (auto current = connection->cursor()) cursor = std::move(current->image);
        cursorStale = false;
    }
    PixelRect area = displayRect().intersection(connection->screenRect());
    auto pixels = grabber->grab(area);
    usingSharedMemory = grabber->usesSharedMemory();
    if (!pixels) {
        if (pixels.error().code == CaptureError::Code::connectionLost ||
            ++failedGrabs >= maximumFailedGrabs) {
            fail(pixels.error());
        } else {
            lastDisplayCheck = {};  // the display may have moved: read the monitors again
        }
        return false;
    }
    failedGrabs = 0;
    if (config.showsCursor && cursor && pointer) {
        FrameConverter::compositeCursor(pixels.value(), *cursor, pointer->x - area.x,
                                        pointer->y - area.y);
    }
    FrameConverter::toNV12(pixels.value(), *frame, scratch);
    frame->timestampMicros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    // Booked before delivery: a handler that updates the stream marks a change that stays.
    lastFrame = now;
    changed = false;
    deliver(std::move(frame));
    return true;
}

void StreamCore::deliver(std::shared_ptr<VideoFrame> frame) {
    std::shared_ptr<const DisplayStreamHandlers> current;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        current = handlers;
    }
    if (current->onFrame) current->onFrame(std::move(frame));
}

void StreamCore::fail(const CaptureError& error) {
    std::shared_ptr<const DisplayStreamHandlers> current;
    EventLoop::TimerId pending = 0;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = true;
        current = std::move(handlers);
        pending = std::exchange(timer, 0);
    }
    if (pending != 0) queue->cancel(pending);
    endWatching();
    if (current->onError) current->onError(error);
}

void StreamCore::setDisplay(const CaptureDisplay& next) {
    display = next;
    if (watcher) watcher->setArea(displayRect());
}

void StreamCore::noteExclusions() {
    bool excludes = !filter.excludedProcessIDs.empty() || !filter.excludedWindowIDs.empty();
    if (!excludes || reportedExclusions) return;
    reportedExclusions = true;
    DiagLog::log(
        "X11 screen source: a root-window grab cannot leave applications or windows out; "
        "the whole display is captured");
}

class X11Stream final : public DisplayStream {
  public:
    explicit X11Stream(std::shared_ptr<StreamCore> c) : core(std::move(c)) {}
    ~X11Stream() override { core->stop(); }
    X11Stream(const X11Stream&) = delete;
    X11Stream& operator=(const X11Stream&) = delete;

    CaptureStatus updateConfiguration(const CaptureConfiguration& configuration) override {
        return core->applyConfiguration(configuration);
    }
    CaptureStatus updateContentFilter(const CaptureFilter& filter) override {
        return core->applyFilter(filter);
    }
    void stop() override { core->stop(); }
    bool usesSharedMemory() const override { return core->sharedMemory(); }

  private:
    const std::shared_ptr<StreamCore> core;
};

}  // namespace

CaptureResult<CaptureConfiguration> normalizedConfiguration(const CaptureConfiguration& config) {
    CaptureConfiguration result = config;
    result.width &= ~1;
    result.height &= ~1;
    if (result.width < 2 || result.height < 2 || result.width > CaptureConfiguration::maximumSide ||
        result.height > CaptureConfiguration::maximumSide) {
        return errors::invalidConfiguration("尺寸 " + std::to_string(config.width) + "x" +
                                            std::to_string(config.height));
    }
    if (config.minimumFrameInterval <= Duration::zero()) {
        return errors::invalidConfiguration(
            "影格間隔 " + std::to_string(config.minimumFrameInterval.count()) + " ns");
    }
    if (config.queueDepth < 1 || config.queueDepth > CaptureConfiguration::maximumQueueDepth) {
        return errors::invalidConfiguration("佇列深度 " + std::to_string(config.queueDepth));
    }
    return result;
}

CaptureResult<std::unique_ptr<DisplayStream>> startStream(const StreamOptions& options,
                                                          const CaptureFilter& filter,
                                                          const CaptureConfiguration& config,
                                                          std::shared_ptr<EventLoop> queue,
                                                          DisplayStreamHandlers handlers) {
    auto normalized = normalizedConfiguration(config);
    if (!normalized) return normalized.error();
    auto opened = Connection::open(options.displayName);
    if (!opened) return opened.error();
    std::unique_ptr<Connection> connection = std::move(opened).value();
    if (auto format = connection->checkPixelFormat(); !format) return format.error();
    auto found = connection->display(filter.displayID);
    if (!found) return found.error();

    xcb_connection_t* c = connection->get();
    // Root ConfigureNotify arrives when monitors are declared or removed.
    std::uint32_t rootEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, connection->root(), XCB_CW_EVENT_MASK, &rootEvents);
    if (connection->extensions().xfixes) {
        xcb_xfixes_select_cursor_input(c, connection->root(),
                                       XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    } else {
        DiagLog::log("X11 screen source: no XFIXES extension, the cursor is not drawn");
    }
    xcb_flush(c);

    auto core = std::make_shared<StreamCore>(options, std::move(queue), std::move(connection),
                                             std::move(found).value(), filter, normalized.value(),
                                             std::move(handlers));
    core->watchDamage();
    core->begin();
    return std::unique_ptr<DisplayStream>(new X11Stream(std::move(core)));
}

}  // namespace velmora::x11
