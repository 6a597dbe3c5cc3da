#pragma once

// Owners of the PulseAudio client handles. Releasing a context or a stream first detaches
// the callbacks that point at its owner, so nothing calls into an owner that is going away.

#include <pulse/pulseaudio.h>

#include <memory>

namespace velmora::pulse {

struct MainloopFree {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
struct ContextRelease {
    void operator()(pa_context* context) const {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};
struct StreamRelease {
    void operator()(pa_stream* stream) const {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
/// Frees an I/O event through the API of the main loop it was made on; the loop outlives it.
struct IoEventFree {
    pa_mainloop_api* api = nullptr;
    void operator()(pa_io_event* event) const { api->io_free(event); }
};
struct OperationRelease {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};

using MainloopHandle = std::unique_ptr<pa_mainloop, MainloopFree>;
using ContextHandle = std::unique_ptr<pa_context, ContextRelease>;
using StreamHandle = std::unique_ptr<pa_stream, StreamRelease>;
using IoEventHandle = std::unique_ptr<pa_io_event, IoEventFree>;
using OperationHandle = std::unique_ptr<pa_operation, OperationRelease>;

}  // namespace velmora::pulse
