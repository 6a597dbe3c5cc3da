// ScreenBroadcaster's display list and display switching.

#include <algorithm>

#include "capture/CaptureGeometry.h"
#include "capture/ScreenBroadcasterCore.h"

namespace velmora {

// Lists displays on the control queue and hands descriptors to done on the main loop. If listing
// fails, the cached availableDisplays stays as it was and done gets an empty list. Descriptors are
// numbered from 1 in listing order, and only the first entry gets the true flag; for example, the
// third listed display gets index 2 and label number 3.
void ScreenBroadcaster::Core::refreshDisplays(
    std::function<void(std::vector<DisplayDescriptor>)> done) {
    std::weak_ptr<Core> weak = weak_from_this();
    env.controlQueue->post([weak, done = std::move(done)] {
        auto self = weak.lock();
        if (!self) return;
        auto listed = self->env.displaySource->displays();
        std::vector<CaptureDisplay> displays;
        if (listed) displays = std::move(listed).value();
        {
            std::lock_guard lock(self->lifecycleLock);
            // Cached so that switchDisplay can find a display by id without listing again.
            if (listed) self->availableDisplays = displays;
        }
        std::vector<DisplayDescriptor> descriptors;
        for (std::size_t i = 0; i < displays.size(); ++i) {
            const CaptureDisplay& display = displays[i];
            descriptors.push_back({display.id, static_cast<int>(i),
                                   "顯示器 " + std::to_string(i + 1), display.pointWidth(),
                                   display.pointHeight(), i == 0,
                                   CaptureGeometry::nativePixelDimensions(display).scale});
        }
        self->onMain([done, descriptors = std::move(descriptors)] {
            if (done) done(descriptors);
        });
    });
}

// Records the chosen display. If a stream is running and the id is in availableDisplays from an
// earlier refreshDisplays, it moves capture on the control queue. Otherwise the id is only stored
// for the next start, and done gets an empty status on the main loop.
void ScreenBroadcaster::Core::switchDisplay(std::uint32_t displayID,
                                            std::function<void(CaptureStatus)> done) {
    std::uint64_t generation = 0;
    std::uint64_t config = 0;
    std::optional<CaptureDisplay> known;
    bool broadcasting = false;
    {
        std::lock_guard lock(lifecycleLock);
        selectedDisplayID = displayID;
        generation = sessionGeneration;
        // This is a post-increment, so config is the old value and config + 1 below is the
        // generation this call produced. A later switch or load update moves it on and makes
        // moveCapture drop out. The bump also happens when nothing is broadcasting.
        config = configGeneration++;
        auto found = std::find_if(availableDisplays.begin(), availableDisplays.end(),
                                  [&](const CaptureDisplay& d) { return d.id == displayID; });
        if (found != availableDisplays.end()) known = *found;
        broadcasting = stream != nullptr;
    }
    if (!broadcasting || !known) {
        // The choice applies to the next start.
        if (done) onMain([done] { done(CaptureStatus{}); });
        return;
    }
    std::weak_ptr<Core> weak = weak_from_this();
    env.controlQueue->post([weak, generation, config, display = *known, done = std::move(done)] {
        if (auto self = weak.lock()) self->moveCapture(generation, config + 1, display, done);
    });
}

// Runs on the control queue. It applies a content filter for the new display to the running
// stream, then resizes capture and encoder for that display's native size. Session and config are
// checked before each write, because the listing and updateContentFilter run unlocked and a newer
// switch or load update can land in between; a stale call reports an empty status.
void ScreenBroadcaster::Core::moveCapture(std::uint64_t generation, std::uint64_t config,
                                          CaptureDisplay display,
                                          const std::function<void(CaptureStatus)>& done) {
    // Captures done by reference, which holds because finish is only called before moveCapture
    // returns; the posted task copies it.
    auto finish = [this, &done](CaptureStatus status) {
        if (done) onMain([done, status] { done(status); });
    };
    auto listed = env.displaySource->displays();
    ShareableContent content;
    if (listed) {
        content.displays = listed.value();
        // Replaces the cached description with the freshly listed one, so the filter and native
        // size use current geometry.
        for (const CaptureDisplay& d : content.displays)
            if (d.id == display.id) display = d;
    }
    const CaptureFilter filter =
        ContentFilter::makeCaptureFilter(display, listed ? &content : nullptr, env.filterContext);
    std::shared_ptr<DisplayStream> target;
    {
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration != generation || configGeneration != config) return finish({});
        activeFilter = filter;
        target = stream;
    }
    if (!target) return finish({});
    // A failed filter update is passed to done, and the size steps are skipped.
    if (CaptureStatus updated = target->updateContentFilter(filter); !updated) {
        return finish(updated);
    }
    const NativePixelDimensions native = CaptureGeometry::nativePixelDimensions(display);
    CaptureDimensions dims;
    bool changed = false;
    bool multicast = false;
    int bitrate = 0;
    {
        std::lock_guard lock(lifecycleLock);
        if (sessionGeneration != generation || configGeneration != config) return finish({});
        activeNativeWidth = native.width;
        activeNativeHeight = native.height;
        multicast = activeIsMulticast;
        dims = computeCaptureDimensions(native.width, native.height, quality, activePeerCount,
                                        multicast);
        // For example, if the new display computes to 2560x1440@30 where 1920x1080@30 was active,
        // changed is true and capture and encoder are rebuilt. An identical result only asks for a
        // keyframe.
        changed = dims != CaptureDimensions{activeWidth, activeHeight, activeFPS};
        if (changed) {
            activeWidth = dims.width;
            activeHeight = dims.height;
            activeFPS = dims.fps;
        }
        bitrate = computeTargetBitrate(dims.width, dims.height, dims.fps, quality, activePeerCount,
                                       multicast);
    }
    if (changed) {
        static_cast<void>(target->updateConfiguration(
            CaptureConfiguration::make(dims.width, dims.height, dims.fps)));
        startPrimaryEncoder(dims, bitrate, multicast);
    } else {
        // The size is unchanged, so a keyframe lets the new display's content start cleanly.
        h264Encoder.requestKeyframe();
    }
    finish({});
}

}  // namespace velmora
