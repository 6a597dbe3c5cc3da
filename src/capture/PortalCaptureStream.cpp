/*
 * Turns a portal's PipeWire stream into NV12 frames delivered on an event loop, and also grabs
 * single pictures. startStream builds a StreamCore, and its attach opens a PipeWireReader. The
 * reader's thread copies each picture into `incoming` and posts one convertDue to the queue.
 * convertDue swaps the picture into `current`, converts it into a pooled frame no sooner than the
 * configured interval after the last one, and hands it to onFrame. A stream end posts a check of
 * whether the portal closed the session, then reports an error through fail(), which stops the
 * core; firstPicture runs its own reader and waits for one picture.
 */
#include "capture/PortalCaptureStream.h"

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "capture/FrameConverter.h"
#include "capture/PipeWireReader.h"
#include "capture/PortalSession.h"
#include "capture/X11CaptureStream.h"

namespace velmora::portal {
namespace {

using TimePoint = EventLoop::TimePoint;
using Duration = EventLoop::Duration;

// Reallocates only when the size changes, so pictures of the same size reuse the buffer. It copies
// width*4 bytes per row, so stride padding on either side is not copied; for example, width 1920
// copies 7680 bytes of each row.
void copyPicture(const BgraView& from, BgraImage& to) {
    if (to.width != from.width || to.height != from.height) to.allocate(from.width, from.height);
    for (int y = 0; y < from.height; ++y) {
        std::memcpy(to.row(y), from.row(y), static_cast<std::size_t>(from.width) * 4);
    }
}

// A view over the image's own pixels, made without copying; it stays valid only while the image
// keeps its buffer.
BgraView viewOf(BgraImage& image) {
    return BgraView{image.pixels.data(), image.width, image.height, image.stride};
}

// Reported when a configuration update reaches a core that has already stopped.
CaptureError stoppedError() {
    return CaptureError{CaptureError::Code::stopped, "擷取已停止"};
}

/// The capture state. The PipeWire thread fills `incoming` under `mutex`; the queue swaps it
/// with `current` and converts from there, so no conversion runs under the lock.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
  public:
    // The handlers are held as a shared pointer to const, so a caller can copy the pointer under
    // the lock and call a handler outside it. The pool is sized from the normalized configuration.
    StreamCore(std::unique_ptr<PortalSession> session, std::shared_ptr<EventLoop> queue,
               CaptureConfiguration config, DisplayStreamHandlers handlers, std::string revokedText)
        : session(std::move(session))
        , queue(std::move(queue))
        , handlers(std::make_shared<const DisplayStreamHandlers>(std::move(handlers)))
        , revokedText(std::move(revokedText))
        , config(config)
        , pool(makePool(config)) {}

    CaptureStatus attach(std::size_t streamIndex);
    CaptureStatus applyConfiguration(const CaptureConfiguration& requested);
    void stop();

  private:
    // One pool of the configured size holding queueDepth frames; as convertDue expects, acquire
    // yields null while the consumer holds all of them.
    static std::shared_ptr<VideoFramePool> makePool(const CaptureConfiguration& c) {
        return VideoFramePool::make(c.width, c.height, static_cast<std::size_t>(c.queueDepth));
    }
    void picture(const BgraView& view);  // PipeWire thread
    void ended();                        // PipeWire thread
    void convertDue();
    void fail(const CaptureError& error);
    bool isStopped() const;

    // Moved out by stop(); ended() reads it under the lock to ask whether the portal closed the
    // session.
    std::unique_ptr<PortalSession> session;  // guarded by mutex once attached
    std::unique_ptr<PipeWireReader> reader;  // guarded by mutex
    const std::shared_ptr<EventLoop> queue;

    mutable std::mutex mutex;
    bool stopped = false;                                   // guarded by mutex
    std::shared_ptr<const DisplayStreamHandlers> handlers;  // guarded by mutex
    BgraImage incoming;                                     // guarded by mutex
    // Set by picture() when `incoming` holds a picture that has not yet been swapped into
    // `current`.
    bool fresh = false;                                     // guarded by mutex
    // True while a convertDue is posted or rescheduled, so a burst of pictures leads to one
    // conversion of the newest picture rather than one task per picture.
    bool posted = false;                                    // guarded by mutex
    const std::string revokedText;

    // Confined to the queue.
    CaptureConfiguration config;
    std::shared_ptr<VideoFramePool> pool;
    ConversionScratch scratch;
    BgraImage current;
    bool reconvert = false;  // an update asks for a frame of the last picture
    // Empty until the first frame and again after a configuration update, which lets the next
    // conversion run at once.
    std::optional<TimePoint> lastFrame;
};

// The reader's handlers hold only a weak pointer, so the reader thread never keeps the core alive.
// Opening consumes the session's file descriptor; startStream has already checked streamIndex.
CaptureStatus StreamCore::attach(std::size_t streamIndex) {
    std::weak_ptr<StreamCore> weak = weak_from_this();
    PictureHandlers events;
    events.onPicture = [weak](const BgraView& view) {
        if (auto self = weak.lock()) self->picture(view);
    };
    events.onEnd = [weak](const std::string&) {
        if (auto self = weak.lock()) self->ended();
    };
    auto opened = PipeWireReader::open(session->takePipeWireFD(),
                                       session->streams()[streamIndex].nodeID, std::move(events));
    if (!opened) return opened.error();
    std::lock_guard lock(mutex);
    // Set under the lock because stop() moves it out from another thread. Pictures that arrive
    // before this point are harmless, since picture() never touches `reader`.
    reader = std::move(opened).value();
    return {};
}

// Copies under the lock because `view` is valid only during the call; once stop() has run,
// pictures are dropped.
void StreamCore::picture(const BgraView& view) {
    std::lock_guard lock(mutex);
    if (stopped) return;
    copyPicture(view, incoming);
    fresh = true;
    // A conversion is already pending, and it will take this newer picture.
    if (posted) return;
    posted = true;
    queue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->convertDue();
    });
}

// Runs on the reader thread. The stopped check and the failure report move to the queue, where
// fail() and the handlers run.
void StreamCore::ended() {
    queue->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        bool revoked = false;
        {
            std::lock_guard lock(self->mutex);
            if (self->stopped) return;
            // A session closed by the portal means the grant was taken back and is reported as
            // grabFailed with revokedText; any other end is reported as displayGone.
            revoked = self->session && self->session->closedByPortal();
        }
        self->fail(revoked
                       ? CaptureError{CaptureError::Code::grabFailed, self->revokedText}
                       : CaptureError{CaptureError::Code::displayGone, "螢幕分享的畫面串流已結束"});
    });
}

// Runs on the queue: converts the newest picture once the frame interval since the last frame
// has passed, so a change that comes too early is delivered late rather than lost.
void StreamCore::convertDue() {
    if (isStopped()) return;
    const TimePoint now = queue->now();
    // Too early, so it reschedules for the rest of the interval and leaves `posted` set, so newer
    // pictures only replace `incoming`. For example, with a 33 ms interval, a last frame at 100 ms
    // and now at 110 ms, it waits 23 ms.
    if (lastFrame && now - *lastFrame < config.minimumFrameInterval) {
        queue->postAfter(*lastFrame + config.minimumFrameInterval - now, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->convertDue();
        });
        return;
    }
    // Acquired before the lock is taken; null when the consumer holds every frame of the pool.
    std::shared_ptr<VideoFrame> frame = pool->acquire();
    {
        std::lock_guard lock(mutex);
        // The consumer holds every frame: try again one interval later, keeping the picture.
        if (!frame && (fresh || reconvert)) {
            queue->postAfter(config.minimumFrameInterval, [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->convertDue();
            });
            return;
        }
        // From here on no task is pending, so the next picture posts a new one.
        posted = false;
        // A new picture takes precedence. Without one, only a requested reconversion of a picture
        // already in `current` goes on; otherwise nothing is converted. This also returns before a
        // null `frame` could be used.
        if (fresh)
            std::swap(incoming, current);
        else if (!reconvert || current.pixels.empty())
            return;
        fresh = false;
    }
    reconvert = false;
    // Converts outside the lock; `current` and `scratch` are touched only on the queue.
    FrameConverter::toNV12(viewOf(current), *frame, scratch);
    frame->timestampMicros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
    // The frame timestamp and the pacing both use the queue's clock as read at the start of this
    // run.
    lastFrame = now;
    std::shared_ptr<const DisplayStreamHandlers> delivery;
    {
        std::lock_guard lock(mutex);
        // A stop that happens during conversion drops the frame rather than delivering it after
        // stop().
        if (stopped) return;
        delivery = handlers;
    }
    if (delivery->onFrame) delivery->onFrame(std::move(frame));
}

// Normalizes on the caller's thread and applies the result on the queue, where the configuration
// and the pool live.
CaptureStatus StreamCore::applyConfiguration(const CaptureConfiguration& requested) {
    auto normalized = x11::normalizedConfiguration(requested);
    if (!normalized) return normalized.error();
    auto work = [self = shared_from_this(), next = normalized.value()] {
        if (self->isStopped()) return CaptureStatus(stoppedError());
        // Only a change of size or depth replaces the pool; other settings keep it.
        if (next.width != self->config.width || next.height != self->config.height ||
            next.queueDepth != self->config.queueDepth) {
            self->pool = makePool(next);
        }
        self->config = next;
        // Reconverts the last picture right away with the new settings, ignoring the interval, so
        // the consumer sees the change without waiting for the screen to change.
        self->reconvert = true;
        self->lastFrame.reset();
        self->convertDue();
        return CaptureStatus{};
    };
    // When already running on the queue, waiting for a posted task would deadlock, so the work
    // runs inline.
    if (queue->isCurrent()) return work();
    auto promise = std::make_shared<std::promise<CaptureStatus>>();
    auto result = promise->get_future();
    queue->post([promise, work] { promise->set_value(work()); });
    // If the queue destroys the task without running it, the promise breaks and get() throws
    // future_error, which is reported as a stopped stream.
    try {
        return result.get();
    } catch (const std::future_error&) {
        return stoppedError();
    }
}

// Calling it again does nothing. Handlers, reader and session are moved out under the lock, so
// later callbacks see `stopped` and nothing is destroyed while the lock is held.
void StreamCore::stop() {
    std::shared_ptr<const DisplayStreamHandlers> released;
    std::unique_ptr<PipeWireReader> endedReader;
    std::unique_ptr<PortalSession> endedSession;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        stopped = true;
        released = std::move(handlers);
        endedReader = std::move(reader);
        endedSession = std::move(session);
    }
    // Outside the lock: the reader's thread may be waiting for it in picture().
    endedReader.reset();
    // The reader goes first, so its thread has stopped before the session closes and ends the
    // screen sharing.
    endedSession.reset();
}

// Copies the handlers before stop() moves them out, then reports the error outside the lock once
// stopped. After an earlier stop, nothing is reported.
void StreamCore::fail(const CaptureError& error) {
    std::shared_ptr<const DisplayStreamHandlers> current;
    {
        std::lock_guard lock(mutex);
        if (stopped) return;
        current = handlers;
    }
    stop();
    if (current->onError) current->onError(error);
}

bool StreamCore::isStopped() const {
    std::lock_guard lock(mutex);
    return stopped;
}

class PortalDisplayStream final : public DisplayStream {
  public:
    explicit PortalDisplayStream(std::shared_ptr<StreamCore> c) : core(std::move(c)) {}
    // Destroying the stream stops the core, which closes the portal session.
    ~PortalDisplayStream() override { core->stop(); }
    PortalDisplayStream(const PortalDisplayStream&) = delete;
    PortalDisplayStream& operator=(const PortalDisplayStream&) = delete;

    CaptureStatus updateConfiguration(const CaptureConfiguration& configuration) override {
        return core->applyConfiguration(configuration);
    }
    // A portal session shares the one display the user chose; there is nothing to switch to
    // within it and no window can be left out.
    CaptureStatus updateContentFilter(const CaptureFilter&) override { return {}; }
    void stop() override { core->stop(); }
    bool usesSharedMemory() const override { return true; }

  private:
    const std::shared_ptr<StreamCore> core;
};

}  // namespace

// Checks the configuration and the index before the session is moved into the core. If attach
// fails, the core is destroyed and the session with it, which closes the portal session.
CaptureResult<std::unique_ptr<DisplayStream>> startStream(std::unique_ptr<PortalSession> session,
                                                          std::size_t streamIndex,
                                                          const CaptureConfiguration& config,
                                                          std::shared_ptr<EventLoop> queue,
                                                          DisplayStreamHandlers handlers,
                                                          std::string revokedText) {
    auto normalized = x11::normalizedConfiguration(config);
    if (!normalized) return normalized.error();
    if (streamIndex >= session->streams().size()) {
        return CaptureError{CaptureError::Code::displayNotFound, "找不到要擷取的顯示器"};
    }
    auto core =
        std::make_shared<StreamCore>(std::move(session), std::move(queue), normalized.value(),
                                     std::move(handlers), std::move(revokedText));
    if (auto attached = core->attach(streamIndex); !attached) return attached.error();
    return std::unique_ptr<DisplayStream>(new PortalDisplayStream(std::move(core)));
}

// The shared state is reference-counted because the reader's thread runs the handlers. Only the
// first picture is kept, and later ones return early.
CaptureResult<BgraImage> firstPicture(PortalSession& session, std::size_t streamIndex,
                                      std::chrono::milliseconds timeout) {
    if (streamIndex >= session.streams().size()) {
        return CaptureError{CaptureError::Code::displayNotFound, "找不到要擷取的顯示器"};
    }
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<BgraImage> picture;
        std::optional<std::string> end;
    };
    auto shared = std::make_shared<Shared>();
    PictureHandlers events;
    events.onPicture = [shared](const BgraView& view) {
        std::lock_guard lock(shared->mutex);
        if (shared->picture) return;
        copyPicture(view, shared->picture.emplace());
        shared->changed.notify_all();
    };
    events.onEnd = [shared](const std::string& why) {
        std::lock_guard lock(shared->mutex);
        shared->end = why;
        shared->changed.notify_all();
    };
    // Takes the session's descriptor; a later take from the same session returns -1.
    auto reader = PipeWireReader::open(session.takePipeWireFD(),
                                       session.streams()[streamIndex].nodeID, std::move(events));
    if (!reader) return reader.error();
    // Locals are destroyed in reverse order on return. The lock is released before the reader's
    // destructor stops its thread, which may be waiting for this mutex in a handler.
    std::unique_lock lock(shared->mutex);
    // The predicate guards against spurious wakeups; on timeout neither field is set, and the code
    // falls through to the error.
    shared->changed.wait_for(lock, timeout, [&] { return shared->picture || shared->end; });
    if (shared->picture) return std::move(*shared->picture);
    // The error carries the stream's end reason when one arrived.
    return CaptureError{CaptureError::Code::grabFailed,
                        "螢幕分享沒有送來畫面" + (shared->end ? "：" + *shared->end : "")};
}

}  // namespace velmora::portal
