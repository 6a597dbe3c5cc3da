// The one-off check whether the system sound can be recorded, on a private PulseAudio
// main loop driven by the calling thread.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>

#include "sound/PulseHandles.h"
#include "sound/PulseSystemSoundSource.h"

namespace velmora {
namespace {

using pulse::ContextHandle;
using pulse::MainloopHandle;
using pulse::OperationHandle;

struct ProbeState {
    std::string defaultSink;
    bool answered = false;
};

// Runs the loop until `done` holds or the time is up; false on time-out or a loop failure.
template <typename Done>
bool iterateUntil(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Short blocking steps, so the deadline is honoured without a timer of the loop's.
        pa_mainloop_prepare(loop, 20'000);
        if (pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> PulseSystemSoundSource::probe(const std::string& server,
                                                         std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MainloopHandle loop(pa_mainloop_new());
    if (!loop) return "pa_mainloop_new";
    ContextHandle context(pa_context_new(pa_mainloop_get_api(loop.get()), "Velmora probe"));
    if (!context) return "pa_context_new";
    if (pa_context_connect(context.get(), server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return pa_strerror(pa_context_errno(context.get()));
    }
    auto settled = [&] {
        const pa_context_state_t state = pa_context_get_state(context.get());
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!iterateUntil(loop.get(), deadline, settled)) return "PulseAudio 連線逾時";
    if (pa_context_get_state(context.get()) != PA_CONTEXT_READY) {
        return pa_strerror(pa_context_errno(context.get()));
    }
    ProbeState state;
    OperationHandle info(pa_context_get_server_info(
        context.get(),
        [](pa_context*, const pa_server_info* serverInfo, void* data) {
            auto* probeState = static_cast<ProbeState*>(data);
            if (serverInfo && serverInfo->default_sink_name)
                probeState->defaultSink = serverInfo->default_sink_name;
            probeState->answered = true;
        },
        &state));
    if (!info) return pa_strerror(pa_context_errno(context.get()));
    if (!iterateUntil(loop.get(), deadline, [&] { return state.answered; })) {
        return "PulseAudio 沒有回應";
    }
    if (state.defaultSink.empty()) return "沒有預設的音訊輸出裝置";
    return std::nullopt;
}

}  // namespace velmora
