#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/DisplaySource.h"

namespace velmora::testing {

/// @brief A capture stream the test drives: it records the updates and hands the test the
/// handlers, through which the test delivers frames on the broadcaster's capture queue.
class FakeDisplayStream final : public DisplayStream {
  public:
    struct Record {
        std::vector<CaptureConfiguration> configurations;
        std::vector<CaptureFilter> filters;
        bool stopped = false;
        CaptureStatus filterResult;
    };

    FakeDisplayStream(std::shared_ptr<Record> record, std::shared_ptr<EventLoop> queue,
                      DisplayStreamHandlers handlers)
        : record(std::move(record)), queue(std::move(queue)), handlers(std::move(handlers)) {}

    CaptureStatus updateConfiguration(const CaptureConfiguration& configuration) override {
        record->configurations.push_back(configuration);
        return {};
    }
    CaptureStatus updateContentFilter(const CaptureFilter& filter) override {
        record->filters.push_back(filter);
        return record->filterResult;
    }
    void stop() override { record->stopped = true; }
    bool usesSharedMemory() const override { return true; }

    /// Posts one frame to the capture queue, as the X11 stream delivers it.
    void deliver(std::shared_ptr<VideoFrame> frame) {
        queue->post([onFrame = handlers.onFrame, frame] { onFrame(frame); });
    }

    std::shared_ptr<Record> record;
    std::shared_ptr<EventLoop> queue;
    DisplayStreamHandlers handlers;
};

/// @brief Displays, preflight and start results as the test sets them; the streams started.
class FakeDisplaySource final : public DisplaySource {
  public:
    std::vector<CaptureDisplay> displayList;
    CaptureStatus preflightResult;
    std::optional<CaptureError> startError;
    std::vector<FakeDisplayStream*> streams;  // owned by the broadcaster
    std::vector<std::shared_ptr<FakeDisplayStream::Record>> records;
    std::vector<CaptureConfiguration> startConfigurations;

    CaptureResult<std::vector<CaptureDisplay>> displays() override { return displayList; }

    CaptureResult<std::unique_ptr<DisplayStream>> startCapture(
        const CaptureFilter&, const CaptureConfiguration& configuration,
        std::shared_ptr<EventLoop> queue, DisplayStreamHandlers handlers) override {
        if (startError) return *startError;
        startConfigurations.push_back(configuration);
        auto record = std::make_shared<FakeDisplayStream::Record>();
        records.push_back(record);
        auto stream =
            std::make_unique<FakeDisplayStream>(record, std::move(queue), std::move(handlers));
        streams.push_back(stream.get());
        return std::unique_ptr<DisplayStream>(std::move(stream));
    }

    CaptureResult<BgraImage> screenshot(const CaptureFilter&, int, bool) override {
        return CaptureError{CaptureError::Code::grabFailed, "not in this test"};
    }
    CaptureStatus preflight() override { return preflightResult; }
    std::string permissionGuidance() const override { return "請允許讀取畫面"; }
};

}  // namespace velmora::testing
