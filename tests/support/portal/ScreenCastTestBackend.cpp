// A ScreenCast back end of xdg-desktop-portal for the headless test desktop, standing in for
// xdg-desktop-portal-wlr where the machine has no GPU render node (that back end then cannot
// start a cast at all). It serves org.freedesktop.impl.portal.ScreenCast to the real portal,
// reads the compositor's output with grim (the wlroots screencopy protocol, in shared memory)
// and sends each changed picture as a PipeWire video node. Its "dialog" is the stack's
// chooser rule: every dialog is a line in DIR/chooser.log, declined while DIR/refuse exists.
// A kept grant (restore data from the portal) starts without a dialog. With
// VELMORA_TEST_SCREENCAST_SYNTHETIC_FPS=N it sends N made-up pictures a second instead.
//
//   velmora_test_screencast_backend DIR OUTPUT

#include <dbus/dbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#pragma GCC diagnostic pop

namespace {

// The name main requests as primary owner on the session bus; if another process holds it, the
// program exits with 1.
constexpr const char* busName = "org.freedesktop.impl.portal.desktop.velmoratest";
constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
constexpr const char* castInterface = "org.freedesktop.impl.portal.ScreenCast";
// This is the first field of the restore data written by startedReply. hasOwnRestoreData lets
// Start skip the dialog only when a kept grant carries this same string.
constexpr const char* vendor = "velmora-test";

// Set once from argv in main before the watcher thread starts. It holds chooser.log and the refuse
// file.
std::string stackDir;
// Passed to grim -o to pick the output, and stored in the restore data that Start returns.
std::string outputName;

// One frame of the output. Equality compares both sizes and every byte, which is how watchScreen
// tells an unchanged screen from a changed one.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgrx;  // width * height * 4
    bool operator==(const Picture&) const = default;
};

/// The output as grim reads it (binary PPM), in B, G, R, x order.
bool readScreen(Picture& picture) {
    // The output name goes inside single quotes so the shell passes it as one word. The trailing -
    // makes grim write the image to standard output, which is read here through the pipe.
    std::string command = "grim -t ppm -o '" + outputName + "' - 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return false;
    int width = 0, height = 0, depth = 0;
    // The header must be P6 with a maxval of 255 (one byte per channel) and a positive size. The
    // fgetc consumes the single whitespace byte between the header and the pixel data.
    bool ok = std::fscanf(pipe, "P6 %d %d %d", &width, &height, &depth) == 3 && depth == 255 &&
              width > 0 && height > 0 && std::fgetc(pipe) != EOF;
    std::vector<std::uint8_t> rgb;
    if (ok) {
        // The size is computed in size_t so width * height * 3 cannot overflow int; for example,
        // 1920 x 1080 gives 6220800 bytes.
        rgb.resize(static_cast<std::size_t>(width) * height * 3);
        ok = std::fread(rgb.data(), 1, rgb.size(), pipe) == rgb.size();
    }
    ::pclose(pipe);
    // On a bad header or a short read the picture is left untouched, so callers keep whatever they
    // had before.
    if (!ok) return false;
    picture.width = width;
    picture.height = height;
    picture.bgrx.resize(static_cast<std::size_t>(width) * height * 4);
    // Each 3-byte RGB pixel becomes 4 bytes in B, G, R, x order, with the padding byte set to
    // 0xFF; i steps by 3 and j by 4.
    for (std::size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
        picture.bgrx[j] = rgb[i + 2];
        picture.bgrx[j + 1] = rgb[i + 1];
        picture.bgrx[j + 2] = rgb[i];
        picture.bgrx[j + 3] = 0xFF;
    }
    return true;
}

/// One PipeWire video node: the newest picture, sent when it changes.
class Producer {
  public:
    // The first picture fixes the size offered in the initial format that start connects with.
    explicit Producer(const Picture& first) : picture(first) {}
    // The loop thread is stopped first so no callback runs while the stream, core and context are
    // destroyed; the loop itself goes last. Each step is guarded because start can return before
    // creating all of them.
    ~Producer() {
        if (loop) pw_thread_loop_stop(loop);
        if (stream) pw_stream_destroy(stream);
        if (core) pw_core_disconnect(core);
        if (context) pw_context_destroy(context);
        if (loop) pw_thread_loop_destroy(loop);
    }
    /// The node's id once it exists, 0 when it cannot be made.
    std::uint32_t start();
    // Replaces the picture and marks it pending. A change of size renegotiates the format instead
    // of sending at once.
    void show(const Picture& next);
    /// Sends a picture still waiting (no buffer was free, or the format was being changed).
    void retry();

  private:
    // The PipeWire stream callbacks. data is the Producer registered with pw_stream_add_listener
    // in start.
    static void onState(void* data, pw_stream_state, pw_stream_state state, const char*);
    static void onParam(void* data, std::uint32_t id, const spa_pod* param);
    static void onProcess(void* data);
    // Builds the EnumFormat from the current picture size. Callers pass a builder over their own
    // stack buffer, and the returned pod lives inside that buffer.
    const spa_pod* format(spa_pod_builder* builder) const;

    // Created in start and owned by this object; each stays null until start reaches it.
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    // Registration of the stream events, kept as a member because it must outlive the stream it is
    // attached to.
    spa_hook listener{};
    // The picture is read on the data thread (the process callback) and replaced on others.
    std::mutex pictureMutex;
    Picture picture;           // guarded by pictureMutex
    // True while the current picture has not yet been copied into a buffer. It starts true so the
    // first picture goes out once a format is set.
    bool pending = true;       // guarded by pictureMutex
    // The size from the last SPA_PARAM_Format. It is 0 until then, so onProcess sends nothing
    // before negotiation.
    int negotiatedWidth = 0;   // guarded by pictureMutex
    int negotiatedHeight = 0;  // guarded by pictureMutex
    // Written by onState and read by start while start holds the loop lock.
    std::uint32_t node = 0;
    // Set when the stream reports an error; it ends the wait in start early.
    bool failed = false;
};

const spa_pod* Producer::format(spa_pod_builder* builder) const {
    // The size is a single fixed rectangle taken from the current picture, not a range.
    spa_rectangle size{static_cast<std::uint32_t>(picture.width),
                       static_cast<std::uint32_t>(picture.height)};
    // A nominal rate of 0/1 with a maximum of 30/1; pictures are only sent when they change.
    spa_fraction rate{0, 1};
    spa_fraction maxRate{30, 1};
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_Fraction(&maxRate)));
}

// Called on every state change; only the new state is used.
void Producer::onState(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Producer*>(data);
    if (state == PW_STREAM_STATE_ERROR) self->failed = true;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        // The node id is read once the stream reaches paused or streaming. start waits for it to
        // become nonzero.
        self->node = pw_stream_get_node_id(self->stream);
    }
    // A consumer that links on gets the current picture at once, as from a compositor.
    if (state == PW_STREAM_STATE_STREAMING) {
        std::lock_guard lock(self->pictureMutex);
        self->pending = true;
    }
    // Requests a process callback so the picture just marked pending is sent without waiting for
    // the next screen change.
    if (state == PW_STREAM_STATE_STREAMING) pw_stream_trigger_process(self->stream);
    // Wakes the timed wait in start so it can check node and failed again.
    pw_thread_loop_signal(self->loop, false);
}

void Producer::onParam(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Producer*>(data);
    // Only a fixed format matters here. A null param clears the format, and nothing is changed in
    // that case.
    if (id != SPA_PARAM_Format || !param) return;
    spa_video_info_raw info{};
    spa_format_video_raw_parse(param, &info);
    // The stride is 4 bytes per BGRx pixel; for example, a width of 1920 gives 7680 bytes and a
    // buffer size of 7680 * 1080 = 8294400.
    const int stride = static_cast<int>(info.size.width) * 4;
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // Asks for 2 to 8 buffers (4 preferred), each with one block sized for a whole picture, in
    // memfd or plain memory.
    const auto* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * static_cast<int>(info.size.height)),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    const spa_pod* params[] = {buffers};
    pw_stream_update_params(self->stream, params, 1);
    {
        std::lock_guard lock(self->pictureMutex);
        // Recorded under the mutex so onProcess compares the picture against the size actually
        // negotiated.
        self->negotiatedWidth = static_cast<int>(info.size.width);
        self->negotiatedHeight = static_cast<int>(info.size.height);
        self->pending = true;
    }
    // A picture may have been held back while the format changed, so a send is requested right
    // away.
    pw_stream_trigger_process(self->stream);
}

void Producer::onProcess(void* data) {
    auto* self = static_cast<Producer*>(data);
    // Holding the mutex for the whole copy keeps show from replacing the picture in the middle of
    // the memcpy.
    std::lock_guard lock(self->pictureMutex);
    // A picture of a new size waits for the format of that size.
    if (!self->pending || self->picture.width != self->negotiatedWidth ||
        self->picture.height != self->negotiatedHeight) {
        // pending stays true here, so the picture is sent later by retry or after the next Format
        // param.
        return;
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream);
    // With no free buffer, pending stays true and the next retry from watchScreen tries again.
    if (!buffer) return;
    spa_data& d = buffer->buffer->datas[0];
    const std::size_t bytes = self->picture.bgrx.size();
    // A buffer that is unmapped or too small is queued back empty (size 0), and the picture stays
    // pending.
    if (d.data && d.maxsize >= bytes) {
        std::memcpy(d.data, self->picture.bgrx.data(), bytes);
        d.chunk->offset = 0;
        d.chunk->size = static_cast<std::uint32_t>(bytes);
        d.chunk->stride = self->picture.width * 4;
        // Only a completed copy clears pending.
        self->pending = false;
    } else {
        d.chunk->size = 0;
    }
    pw_stream_queue_buffer(self->stream, buffer);
}

std::uint32_t Producer::start() {
    // The events table is static because the listener keeps a pointer to it for as long as the
    // stream lives.
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = onState;
        e.param_changed = onParam;
        e.process = onProcess;
        return e;
    }();
    loop = pw_thread_loop_new("test-screencast", nullptr);
    context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
    // From here on the loop thread runs, so every PipeWire call below is made while holding its
    // lock.
    pw_thread_loop_start(loop);
    pw_thread_loop_lock(loop);
    core = pw_context_connect(context, nullptr, 0);
    // If no PipeWire daemon can be reached, start returns 0 and Start answers with code 2; the
    // destructor still frees the loop and context.
    if (!core) {
        pw_thread_loop_unlock(loop);
        return 0;
    }
    stream = pw_stream_new(core, "velmora-test-screen",
                           pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    // The callbacks receive this pointer, so the Producer must stay at one address while the
    // stream lives; start in the session code keeps it behind a unique_ptr.
    pw_stream_add_listener(stream, &listener, &events, this);
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[] = {format(&builder)};
    // DRIVER lets this stream drive its own timing, MAP_BUFFERS maps buffer memory so d.data is
    // usable, and RT_PROCESS runs onProcess on the data thread.
    pw_stream_connect(
        stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    // Waits up to 10 seconds for a node id or an error, in 1-second timed waits that onState also
    // cuts short. On timeout, node is still 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (node == 0 && !failed && std::chrono::steady_clock::now() < deadline) {
        pw_thread_loop_timed_wait(loop, 1);
    }
    pw_thread_loop_unlock(loop);
    // Returns 0 for an error or a timeout; otherwise it returns the id that goes into the Start
    // reply.
    return failed ? 0 : node;
}

// Called by watchScreen when the screen has not changed. It resends only if the last picture has
// not gone out yet.
void Producer::retry() {
    // The lock order is the loop lock, then pictureMutex, the same as in show.
    pw_thread_loop_lock(loop);
    bool waiting = false;
    {
        std::lock_guard lock(pictureMutex);
        waiting = pending;
    }
    if (waiting) pw_stream_trigger_process(stream);
    pw_thread_loop_unlock(loop);
}

void Producer::show(const Picture& next) {
    pw_thread_loop_lock(loop);
    bool resized = false;
    {
        std::lock_guard lock(pictureMutex);
        // Compared with the previous picture under the mutex, because onProcess reads the same
        // fields.
        resized = next.width != picture.width || next.height != picture.height;
        picture = next;
        pending = true;
    }
    // A new size is offered as a new EnumFormat. The resulting Format param reaches onParam, which
    // records the size and triggers the send; until then onProcess holds the picture back.
    if (resized) {
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[] = {format(&builder)};
        pw_stream_update_params(stream, params, 1);
    } else {
        // With the same size, the picture can go out right away in the current format.
        pw_stream_trigger_process(stream);
    }
    pw_thread_loop_unlock(loop);
}

// --- D-Bus ---------------------------------------------------------------------------------

struct Session {
    bool restored = false;  // SelectSources brought a kept grant of this back end
    // Stays null until Start succeeds. watchScreen reads the screen only while some session has a
    // producer, and destroying it tears down the PipeWire node.
    std::unique_ptr<Producer> producer;
};

// Guards sessions between the main D-Bus thread (handle) and the watcher thread.
std::mutex sessionsMutex;
// operator[] in start and SelectSources creates an entry for a handle that was never seen.
std::map<std::string, Session> sessions;  // by session handle

/// Reads "restore_data" (suv) from a{sv} options: whether it is this back end's.
bool hasOwnRestoreData(DBusMessageIter* options) {
    // Walks the dictionary entries until it finds restore_data, then compares the struct's first
    // field with vendor. A missing key, a value that is not a struct, or another owner all give
    // false.
    DBusMessageIter entry;
    for (dbus_message_iter_recurse(options, &entry);
         dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&entry)) {
        DBusMessageIter kv, variant, fields;
        dbus_message_iter_recurse(&entry, &kv);
        const char* key = nullptr;
        dbus_message_iter_get_basic(&kv, &key);
        if (std::strcmp(key, "restore_data") != 0) continue;
        dbus_message_iter_next(&kv);
        dbus_message_iter_recurse(&kv, &variant);
        if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRUCT) return false;
        dbus_message_iter_recurse(&variant, &fields);
        const char* owner = nullptr;
        dbus_message_iter_get_basic(&fields, &owner);
        return owner && std::strcmp(owner, vendor) == 0;
    }
    return false;
}

/// The arguments up to the options dictionary: the session handle and the options.
bool readCall(DBusMessage* message, int stringsBeforeOptions, std::string& session,
              DBusMessageIter& options) {
    // The first argument is the request handle and the second is the session handle.
    // stringsBeforeOptions counts further strings to skip; with 1, options are expected at the
    // fourth argument.
    DBusMessageIter args;
    if (!dbus_message_iter_init(message, &args)) return false;
    dbus_message_iter_next(&args);  // request handle
    const char* handle = nullptr;
    dbus_message_iter_get_basic(&args, &handle);
    // A null handle becomes the empty session key.
    session = handle ? handle : "";
    dbus_message_iter_next(&args);
    for (int i = 0; i < stringsBeforeOptions; ++i) dbus_message_iter_next(&args);
    // Fails unless the argument after the skipped ones is an array, so a short call is answered
    // with code 2.
    if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) return false;
    options = args;
    return true;
}

// Opens an empty a{sv}; the caller must close it on the same parent.
void openDict(DBusMessageIter* parent, DBusMessageIter* dict) {
    dbus_message_iter_open_container(parent, DBUS_TYPE_ARRAY, "{sv}", dict);
}

// Opens a dictionary entry with its key and a variant of the given signature. appendEntryTail
// closes both, so every head needs a matching tail.
void appendEntryHead(DBusMessageIter* dict, DBusMessageIter* entry, const char* key,
                     const char* signature, DBusMessageIter* variant) {
    dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, nullptr, entry);
    dbus_message_iter_append_basic(entry, DBUS_TYPE_STRING, &key);
    dbus_message_iter_open_container(entry, DBUS_TYPE_VARIANT, signature, variant);
}

void appendEntryTail(DBusMessageIter* dict, DBusMessageIter* entry, DBusMessageIter* variant) {
    dbus_message_iter_close_container(entry, variant);
    dbus_message_iter_close_container(dict, entry);
}

void appendUint(DBusMessageIter* dict, const char* key, std::uint32_t value) {
    DBusMessageIter entry, variant;
    appendEntryHead(dict, &entry, key, "u", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
    appendEntryTail(dict, &entry, &variant);
}

void appendPair(DBusMessageIter* dict, const char* key, int a, int b) {
    DBusMessageIter entry, variant, pair;
    appendEntryHead(dict, &entry, key, "(ii)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &pair);
    dbus_message_iter_append_basic(&pair, DBUS_TYPE_INT32, &a);
    dbus_message_iter_append_basic(&pair, DBUS_TYPE_INT32, &b);
    dbus_message_iter_close_container(&variant, &pair);
    appendEntryTail(dict, &entry, &variant);
}

// A response code followed by an empty a{sv}. In this file, code 0 is success, 1 is a declined
// dialog, and 2 is any other failure.
DBusMessage* reply(DBusMessage* call, std::uint32_t code) {
    DBusMessage* out = dbus_message_new_method_return(call);
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(out, &args);
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &code);
    openDict(&args, &dict);
    dbus_message_iter_close_container(&args, &dict);
    return out;
}

/// Start's answer: one monitor stream, and restore data that brings this grant back.
DBusMessage* startedReply(DBusMessage* call, std::uint32_t node, int width, int height) {
    DBusMessage* out = dbus_message_new_method_return(call);
    DBusMessageIter args, dict, entry, variant, streams, stream, props;
    dbus_message_iter_init_append(out, &args);
    std::uint32_t code = 0;
    dbus_message_iter_append_basic(&args, DBUS_TYPE_UINT32, &code);
    openDict(&args, &dict);
    // streams is an array of (node id, properties) with exactly one entry: the whole output at
    // position 0, 0, with the size of the first picture read.
    appendEntryHead(&dict, &entry, "streams", "a(ua{sv})", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(ua{sv})", &streams);
    dbus_message_iter_open_container(&streams, DBUS_TYPE_STRUCT, nullptr, &stream);
    dbus_message_iter_append_basic(&stream, DBUS_TYPE_UINT32, &node);
    openDict(&stream, &props);
    appendPair(&props, "position", 0, 0);
    appendPair(&props, "size", width, height);
    appendUint(&props, "source_type", 1);
    dbus_message_iter_close_container(&stream, &props);
    dbus_message_iter_close_container(&streams, &stream);
    dbus_message_iter_close_container(&variant, &streams);
    appendEntryTail(&dict, &entry, &variant);
    // persist_mode is sent next to restore_data. The restore data comes back in a later
    // SelectSources, where hasOwnRestoreData checks its owner.
    appendUint(&dict, "persist_mode", 2);
    DBusMessageIter restore, data, inner;
    appendEntryHead(&dict, &entry, "restore_data", "(suv)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_STRUCT, nullptr, &restore);
    // restore_data is (owner, version 1, a variant holding the output name); only the owner is
    // checked when it returns.
    const char* owner = vendor;
    std::uint32_t version = 1;
    const char* output = outputName.c_str();
    dbus_message_iter_append_basic(&restore, DBUS_TYPE_STRING, &owner);
    dbus_message_iter_append_basic(&restore, DBUS_TYPE_UINT32, &version);
    dbus_message_iter_open_container(&restore, DBUS_TYPE_VARIANT, "s", &data);
    dbus_message_iter_append_basic(&data, DBUS_TYPE_STRING, &output);
    dbus_message_iter_close_container(&restore, &data);
    dbus_message_iter_close_container(&variant, &restore);
    appendEntryTail(&dict, &entry, &variant);
    (void)inner;
    dbus_message_iter_close_container(&args, &dict);
    return out;
}

// True when the file can be opened for reading.
bool exists(const std::string& path) {
    return std::ifstream(path).good();
}

/// The user at the dialog: logged, and declining while the refuse file exists.
bool userAccepts() {
    // One line is appended per dialog, whether it is accepted or declined.
    std::ofstream(stackDir + "/chooser.log", std::ios::app) << "dialog\n";
    return !exists(stackDir + "/refuse");
}

// A restored session skips the dialog. The order is dialog, first screen read, then the PipeWire
// node; the session keeps the producer only after all three succeed.
DBusMessage* start(DBusMessage* call, const std::string& session) {
    bool restored = false;
    {
        std::lock_guard lock(sessionsMutex);
        // operator[] creates an entry for an unknown handle, which then counts as not restored.
        restored = sessions[session].restored;
    }
    if (!restored && !userAccepts()) return reply(call, 1);
    Picture first;
    if (!readScreen(first)) return reply(call, 2);
    auto producer = std::make_unique<Producer>(first);
    std::uint32_t node = producer->start();
    // A failed producer is destroyed on return, tearing down whatever its start created.
    if (node == 0) return reply(call, 2);
    std::lock_guard lock(sessionsMutex);
    // Stored under sessionsMutex; from then on watchScreen feeds it pictures.
    sessions[session].producer = std::move(producer);
    return startedReply(call, node, first.width, first.height);
}

// GetAll returns all three values in a dictionary; Get returns one of them in a variant. The
// interface argument is never checked.
DBusMessage* properties(DBusMessage* call) {
    const char* interface = nullptr;
    const char* name = nullptr;
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "GetAll")) {
        DBusMessage* out = dbus_message_new_method_return(call);
        DBusMessageIter args, dict;
        dbus_message_iter_init_append(out, &args);
        openDict(&args, &dict);
        appendUint(&dict, "AvailableSourceTypes", 1);
        appendUint(&dict, "AvailableCursorModes", 3);
        appendUint(&dict, "version", 4);
        dbus_message_iter_close_container(&args, &dict);
        return out;
    }
    dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &name,
                          DBUS_TYPE_INVALID);
    std::uint32_t value = 0;
    // A missing or unknown name gives an UnknownProperty error.
    std::string property = name ? name : "";
    if (property == "AvailableSourceTypes")
        value = 1;
    else if (property == "AvailableCursorModes")
        value = 3;
    else if (property == "version")
        value = 4;
    else
        return dbus_message_new_error(call, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
    DBusMessage* out = dbus_message_new_method_return(call);
    DBusMessageIter args, variant;
    dbus_message_iter_init_append(out, &args);
    dbus_message_iter_open_container(&args, DBUS_TYPE_VARIANT, "u", &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_UINT32, &value);
    dbus_message_iter_close_container(&args, &variant);
    return out;
}

// Dispatches by interface and member. Returning nullptr leaves the message unhandled for libdbus.
DBusMessage* handle(DBusMessage* call) {
    std::string session;
    DBusMessageIter options;
    if (dbus_message_has_interface(call, DBUS_INTERFACE_PROPERTIES)) return properties(call);
    if (dbus_message_is_method_call(call, castInterface, "CreateSession")) {
        if (!readCall(call, 1, session, options)) return reply(call, 2);
        std::lock_guard lock(sessionsMutex);
        // CreateSession replaces any existing entry under the same handle.
        sessions[session] = Session{};
        return reply(call, 0);
    }
    if (dbus_message_is_method_call(call, castInterface, "SelectSources")) {
        if (!readCall(call, 1, session, options)) return reply(call, 2);
        std::lock_guard lock(sessionsMutex);
        // restored is recomputed on every SelectSources.
        sessions[session].restored = hasOwnRestoreData(&options);
        return reply(call, 0);
    }
    if (dbus_message_is_method_call(call, castInterface, "Start")) {
        // Start has one more string before its options than the other calls.
        if (!readCall(call, 2, session, options)) return reply(call, 2);
        return start(call, session);
    }
    // Close arrives on the session's object path, which is the key used in sessions.
    if (dbus_message_is_method_call(call, "org.freedesktop.impl.portal.Session", "Close")) {
        // The producer is moved out here so that its PipeWire teardown runs when ended leaves
        // scope, after sessionsMutex is released.
        std::unique_ptr<Producer> ended;
        {
            std::lock_guard lock(sessionsMutex);
            auto it = sessions.find(dbus_message_get_path(call));
            if (it != sessions.end()) {
                ended = std::move(it->second.producer);
                sessions.erase(it);
            }
        }
        return dbus_message_new_method_return(call);
    }
    return nullptr;
}

// Runs on the main thread inside dbus_connection_read_write_dispatch. Signals and replies pass
// through unhandled.
DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void*) {
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    DBusMessage* out = handle(message);
    if (!out) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // The reply is queued on the connection, then this function's reference is dropped.
    dbus_connection_send(connection, out, nullptr);
    dbus_message_unref(out);
    return DBUS_HANDLER_RESULT_HANDLED;
}

/// Reads the output five times a second while a cast runs and sends what changed.
void watchScreen(std::atomic<bool>& running) {
    // Reset to an empty picture whenever no cast runs, so the first pass of a new cast always
    // calls show.
    Picture last;
    while (running) {
        // A 200 ms sleep per pass caps the reads at five a second, and grim's own time adds to
        // each pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        bool casting = false;
        {
            std::lock_guard lock(sessionsMutex);
            for (auto& [_, s] : sessions) casting |= static_cast<bool>(s.producer);
        }
        if (!casting) {
            last = Picture{};
            continue;
        }
        Picture now;
        // A failed read skips the pass without touching last.
        if (!readScreen(now)) continue;
        // sessionsMutex is held while calling into each producer, so Start and Close wait for the
        // pass to finish.
        std::lock_guard lock(sessionsMutex);
        for (auto& [_, s] : sessions) {
            if (!s.producer) continue;
            // If the screen is unchanged, retry resends only a picture that is still pending;
            // otherwise show replaces the picture.
            if (now == last)
                s.producer->retry();
            else
                s.producer->show(now);
        }
        last = std::move(now);
    }
}

/// For the benchmarks: at `fps` a new picture of the output's size, a square moving over a
/// background that alternates, with the monotonic time of the picture in microseconds in its
/// top row as 48 blocks of 16 x 16 (white = 1, most significant first).
void synthesizeScreen(std::atomic<bool>& running, int fps) {
    Picture size;
    // Blocks until grim reads the output once, only to learn its size; its pixels are overwritten
    // below.
    while (running && !readScreen(size))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Picture picture = size;
    // For example, fps 60 gives 16666 microseconds. Advancing a running deadline with sleep_until
    // keeps the average rate even when a pass runs late.
    const auto interval = std::chrono::microseconds(1'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; running; ++i) {
        next += interval;
        std::this_thread::sleep_until(next);
        const int w = picture.width;
        const int h = picture.height;
        // The background alternates between two grays each picture, so consecutive pictures always
        // differ.
        const std::uint8_t shade = (i % 2) ? 0x60 : 0xA0;
        std::memset(picture.bgrx.data(), shade, picture.bgrx.size());
        // Fills a block clipped at the right and bottom edges; x0 and y0 must lie inside the
        // picture.
        auto fill = [&](int x0, int y0, int bw, int bh, std::uint8_t value) {
            for (int y = y0; y < std::min(h, y0 + bh); ++y) {
                std::memset(&picture.bgrx[(static_cast<std::size_t>(y) * w + x0) * 4], value,
                            static_cast<std::size_t>(std::min(bw, w - x0)) * 4);
            }
        };
        // A 300 x 300 white square that steps 37 px across and 23 px down per picture, wrapping.
        // The 32-pixel offset keeps it below the 16-pixel timestamp row, and its bottom reaches at
        // most h - 1.
        fill((i * 37) % (w - 300), 32 + (i * 23) % (h - 332), 300, 300, 0xFF);
        // Read after the square is drawn, just before sending. steady_clock is the monotonic
        // clock.
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        for (int bit = 0; bit < 48; ++bit) {
            // Bit 47 goes in the leftmost block. For example, a time of 5 microseconds makes the
            // last three blocks white, black, white; the 48 blocks span 768 pixels.
            fill(bit * 16, 0, 16, 16, ((micros >> (47 - bit)) & 1) ? 0xFF : 0x00);
        }
        std::lock_guard lock(sessionsMutex);
        for (auto& [_, s] : sessions) {
            // Every picture is shown without a change check. The size never changes because
            // picture keeps the size of the first read.
            if (s.producer) s.producer->show(picture);
        }
    }
}

}  // namespace

// DIR holds the chooser files and OUTPUT names the output for grim.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR OUTPUT\n", argv[0]);
        return 2;
    }
    stackDir = argv[1];
    outputName = argv[2];
    // Initializes PipeWire before any Producer is created.
    pw_init(&argc, &argv);
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get(DBUS_BUS_SESSION, &error);
    if (!connection) {
        std::fprintf(stderr, "no session bus: %s\n", error.message);
        return 1;
    }
    // The filter is installed before the name is requested, so calls to the name find a handler.
    dbus_connection_add_filter(connection, filter, nullptr, nullptr);
    // With DO_NOT_QUEUE, the request fails at once if another process owns the name, and the
    // program exits 1.
    if (dbus_bus_request_name(connection, busName, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "cannot own %s\n", busName);
        return 1;
    }
    std::atomic<bool> running{true};
    const char* synthetic = std::getenv("VELMORA_TEST_SCREENCAST_SYNTHETIC_FPS");
    // A positive number in the variable picks the synthetic source; anything else, including 0 or
    // text, picks the grim watcher.
    std::thread watcher =
        synthetic && std::atoi(synthetic) > 0
            ? std::thread(synthesizeScreen, std::ref(running), std::atoi(synthetic))
            : std::thread(watchScreen, std::ref(running));
    // D-Bus is dispatched on the main thread until the connection closes; only then is the watcher
    // told to stop and joined.
    while (dbus_connection_read_write_dispatch(connection, -1)) {
    }
    running = false;
    watcher.join();
    return 0;
}
