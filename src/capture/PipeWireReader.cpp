/*
 * Connects to a screen-share PipeWire node over the given file descriptor, negotiates raw 32-bit
 * video in shared-memory buffers and hands each intact picture to the caller's handlers as a view
 * in B, G, R, A order. open builds the thread loop, context, core and stream in that order and
 * returns a reader that owns the State. From then on, PipeWire's loop thread calls the stream
 * events, which reach the State through the listener's data pointer. RGB-ordered pictures are
 * converted into a reused buffer before delivery, and the end of the stream is reported through
 * onEnd at most once.
 */
#include "capture/PipeWireReader.h"

#include <libyuv.h>
#include <unistd.h>

#include <mutex>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

#include "ops/DiagLog.h"

namespace velmora::portal {
namespace {

// pw_init runs once per process, however many readers are opened.
void initPipeWire() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Logs the reason in English and returns a connectionLost error whose user-facing message ends
// with the same reason.
CaptureError failure(const std::string& what) {
    DiagLog::log("portal screen source: PipeWire: " + what);
    return CaptureError{CaptureError::Code::connectionLost, "無法讀取螢幕分享串流：" + what};
}

}  // namespace

struct PipeWireReader::State {
    PictureHandlers handlers;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    spa_video_info_raw format{};
    // Becomes true once the stream reaches streaming, so a later unconnected state counts as an
    // end rather than a connection that never came up.
    bool streamed = false;
    // Lets end report only the first reason; later errors or disconnects are ignored.
    bool ended = false;
    BgraImage swizzled;  // RGB-ordered pictures in B, G, R, A order

    ~State();
    void formatChanged(const spa_pod* param);
    void process();
    void end(const std::string& why);
};

// Stops the loop thread first so no callback touches the State during teardown, then frees the
// stream, core, context and loop in reverse order of creation; members left null by a failed open
// are skipped.
PipeWireReader::State::~State() {
    if (loop) pw_thread_loop_stop(loop);
    if (stream) pw_stream_destroy(stream);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
}

void PipeWireReader::State::end(const std::string& why) {
    if (ended) return;
    ended = true;
    DiagLog::log("portal screen source: the stream ended: " + why);
    if (handlers.onEnd) handlers.onEnd(why);
}

// Ignores a null or non-raw-video format; otherwise it stores the size and pixel order that
// process reads, and answers with buffer parameters limited to MemPtr and MemFd data.
void PipeWireReader::State::formatChanged(const spa_pod* param) {
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (!param || spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return;
    }
    spa_format_video_raw_parse(param, &format);
    // Shared memory only: pictures are read by the CPU, never imported as GPU buffers.
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Each allowed data type is one bit of the flags choice.
    const int dataTypes = (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd);
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(dataTypes)));
    const spa_pod* params[] = {buffers};
    pw_stream_update_params(stream, params, 1);
}

// Uses only the first data plane, and always queues the buffer back, whether or not a picture was
// delivered, so PipeWire can reuse it.
void PipeWireReader::State::process() {
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (!buffer) return;
    spa_buffer* spa = buffer->buffer;
    const spa_data& data = spa->datas[0];
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(spa, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) ||
                           (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    const int width = static_cast<int>(format.size.width);
    const int height = static_cast<int>(format.size.height);
    const int stride = data.chunk->stride;
    // A buffer without pixels carries only a cursor move or is still empty.
    if (data.data && data.chunk->size > 0 && !corrupted && width > 0 && height > 0 &&
        stride >= 4 * width &&
        static_cast<std::uint64_t>(stride) * height <= data.maxsize - data.chunk->offset) {
        auto* pixels = static_cast<std::uint8_t*>(data.data) + data.chunk->offset;
        BgraView view{pixels, width, height, stride};
        // BGRx and BGRA are passed in place; RGBx and RGBA are reordered into swizzled, which is
        // reallocated only when the size changes. Either view stays valid only until onPicture
        // returns.
        if (format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA) {
            if (swizzled.width != width || swizzled.height != height)
                swizzled.allocate(width, height);
            libyuv::ABGRToARGB(pixels, stride, swizzled.pixels.data(), swizzled.stride, width,
                               height);
            view = BgraView{swizzled.pixels.data(), width, height, swizzled.stride};
        }
        if (handlers.onPicture) handlers.onPicture(view);
    }
    pw_stream_queue_buffer(stream, buffer);
}

namespace {

// An error ends the stream with PipeWire's message or a generic one; an unconnected state ends it
// only after streaming had begun.
void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireReader::State*>(data);
    if (state == PW_STREAM_STATE_STREAMING) self->streamed = true;
    if (state == PW_STREAM_STATE_ERROR) self->end(error ? error : "stream error");
    if (state == PW_STREAM_STATE_UNCONNECTED && self->streamed) self->end("the node went away");
}

void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    if (id == SPA_PARAM_Format) static_cast<PipeWireReader::State*>(data)->formatChanged(param);
}

void onProcess(void* data) {
    static_cast<PipeWireReader::State*>(data)->process();
}

// Built once, with only these three callbacks set; the version tells PipeWire which fields the
// table has.
const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = onStateChanged;
    events.param_changed = onParamChanged;
    events.process = onProcess;
    return events;
}();

// The first value of the enum choice is its default, hence five entries with BGRx twice; any size
// from 1 to 16384 (default 1920x1080) and any rate from 0 to 1000 (default 30) is accepted.
const spa_pod* enumFormat(spa_pod_builder* builder) {
    spa_rectangle defaultSize{1920, 1080}, minimumSize{1, 1}, maximumSize{16384, 16384};
    spa_fraction defaultRate{30, 1}, minimumRate{0, 1}, maximumRate{1000, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
        SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &minimumSize, &maximumSize),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&defaultRate, &minimumRate, &maximumRate)));
}

}  // namespace

// The descriptor is closed here on the three failures before connecting; on any failure the partly
// built State is destroyed on return, stopping the loop and freeing what was made.
CaptureResult<std::unique_ptr<PipeWireReader>> PipeWireReader::open(int fd, std::uint32_t nodeID,
                                                                    PictureHandlers handlers) {
    initPipeWire();
    auto state = std::make_unique<State>();
    state->handlers = std::move(handlers);
    state->loop = pw_thread_loop_new("velmora.pipewire", nullptr);
    if (!state->loop) {
        ::close(fd);
        return failure("no thread loop");
    }
    state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
    if (!state->context) {
        ::close(fd);
        return failure("no context");
    }
    if (pw_thread_loop_start(state->loop) < 0) {
        ::close(fd);
        return failure("the thread did not start");
    }
    // The loop thread is already running, so the core, the stream, the listener and the connection
    // are set up under its lock to keep it from dispatching events meanwhile.
    pw_thread_loop_lock(state->loop);
    state->core = pw_context_connect_fd(state->context, fd, nullptr, 0);
    if (!state->core) {
        pw_thread_loop_unlock(state->loop);
        return failure("cannot connect to the portal's remote");
    }
    state->stream =
        pw_stream_new(state->core, "velmora-screen",
                      pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!state->stream) {
        pw_thread_loop_unlock(state->loop);
        return failure("cannot make a stream");
    }
    // The pointer stays valid when the State moves into the reader, since only its unique_ptr
    // moves.
    pw_stream_add_listener(state->stream, &state->streamListener, &streamEvents, state.get());
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[] = {enumFormat(&builder)};
    int connected = pw_stream_connect(
        state->stream, PW_DIRECTION_INPUT, nodeID,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(state->loop);
    if (connected < 0) return failure("cannot connect to node " + std::to_string(nodeID));
    return std::unique_ptr<PipeWireReader>(new PipeWireReader(std::move(state)));
}

PipeWireReader::PipeWireReader(std::unique_ptr<State> s) : state(std::move(s)) {}

// Destroying the State runs its destructor, which stops the loop thread before anything else is
// freed.
PipeWireReader::~PipeWireReader() = default;

}  // namespace velmora::portal
