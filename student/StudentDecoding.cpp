#include "StudentDecoding.h"

#include <atomic>
#include <map>
#include <optional>

#include "DecodeGate.h"
#include "LibavDecoders.h"
#include "media/MediaMagic.h"
#include "media/MediaPayload.h"
#include "media/RelayFramePacket.h"
#include "platform/SerialQueue.h"
#include "sound/SoundCastPacket.h"

namespace velmora {
namespace {

/// Frames a video worker may hold before it drops (0.4 s at 30 frames per second): enough to
/// ride out a busy moment of the machine.
constexpr int videoBacklogLimit = 12;
/// Sound packets a sound worker may hold (about half a second of raw PCM blocks).
constexpr int soundBacklogLimit = 64;

constexpr std::size_t tierByteOffset = 4;
constexpr std::size_t tierSeqOffset = 5;

std::string roadName(MediaPath path, std::uint8_t tier) {
    return std::string(path == MediaPath::multicast ? "multicast." : "vlt2.") +
           (tier == 0 ? "primary" : "secondary");
}

}  // namespace

/// The counters, the key-frame throttle and the workers of one decoding set.
struct StudentDecoding::Shared : std::enable_shared_from_this<Shared> {
    Shared(bool enabled, EventLoop& mainQueue, std::function<void()> onKeyframeWanted,
           PictureSink onPicture)
        : enabled(enabled)
        , mainQueue(mainQueue)
        , onKeyframeWanted(std::move(onKeyframeWanted))
        , onPicture(std::move(onPicture)) {
        counters.enabled = enabled;
    }

    /// A stream cannot go on without a key frame (a worker thread).
    void wantKeyframe() {
        {
            std::lock_guard lock(mutex);
            if (stopped || !throttle.take(mainQueue.now())) return;
            ++counters.keyframeRequests;
        }
        if (onKeyframeWanted) mainQueue.post(onKeyframeWanted);
    }

    template <class Edit>
    void edit(Edit change) {
        std::lock_guard lock(mutex);
        change(counters);
    }

    std::shared_ptr<Worker> worker(const std::string& road, bool video);

    const bool enabled;
    EventLoop& mainQueue;
    const std::function<void()> onKeyframeWanted;
    const PictureSink onPicture;
    mutable std::mutex mutex;
    DecodeStatus counters;  // guarded by mutex
    KeyframeRequestThrottle throttle;
    bool stopped = false;
    // The workers hold this object; shutdown() ends the cycle.
    std::map<std::string, std::shared_ptr<Worker>> workers;  // guarded by mutex
};

/// One stream's decoder on a thread of its own. Everything but the backlog counter and the
/// loss flag belongs to the worker's thread.
class StudentDecoding::Worker {
  public:
    Worker(std::shared_ptr<Shared> owner, std::string road, bool video)
        : owner(std::move(owner))
        , shared(*this->owner)
        , road(std::move(road))
        , video(video)
        , queue("velmora.decode") {}

    /// Queues a job unless the backlog is full; a video stream then waits for a key frame.
    template <class Job>
    void submit(Job job) {
        const int limit = video ? videoBacklogLimit : soundBacklogLimit;
        if (backlog.fetch_add(1) >= limit) {
            backlog.fetch_sub(1);
            lostFrames.store(true);
            shared.edit([this](DecodeStatus& c) {
                ++c.queueDrops;
                if (video) ++c.roads[road].dropped;
            });
            return;
        }
        queue.post([this, job = std::move(job)]() mutable {
            backlog.fetch_sub(1);
            job(*this);
        });
    }

    /// Starts the stream afresh after what is queued, whatever the backlog.
    void restartAfterQueued() {
        queue.post([this] {
            gate.reset();
            lostFrames.store(false);
        });
    }

    void decodeVideo(ByteSpan vlhv, std::optional<std::uint32_t> seq);
    void decodeSound(ByteSpan bytes);

  private:
    bool decodeAAC(const SoundCastPacket& packet);

    const std::shared_ptr<Shared> owner;
    Shared& shared;
    const std::string road;
    const bool video;
    std::atomic<int> backlog{0};
    std::atomic<bool> lostFrames{false};
    DecodeGate gate;
    std::optional<av::H264Decoder> h264;
    std::optional<av::AacDecoder> aac;
    std::uint16_t aacStream = 0;
    std::uint8_t aacKind = 0;
    // Last: destroying the queue runs what is posted and joins its thread first.
    SerialQueue queue;
};

std::shared_ptr<StudentDecoding::Worker> StudentDecoding::Shared::worker(const std::string& road,
                                                                         bool video) {
    std::lock_guard lock(mutex);
    if (stopped) return nullptr;
    auto& slot = workers[road];
    if (!slot) slot = std::make_shared<Worker>(shared_from_this(), road, video);
    return slot;
}

void StudentDecoding::Worker::decodeVideo(ByteSpan vlhv, std::optional<std::uint32_t> seq) {
    if (lostFrames.exchange(false)) gate.lost();
    auto frame = MediaPayload::unpackH264Frame(vlhv);
    if (!frame) return;  // not H.264: nothing to decode
    if (gate.admit(frame->key, seq) == DecodeGate::Verdict::skip) {
        shared.edit([&](DecodeStatus& c) {
            ++c.framesSkipped;
            ++c.roads[road].skipped;
        });
        shared.wantKeyframe();
        return;
    }
    if (!h264) {
        h264.emplace(false);
        if (shared.onPicture) h264->setPictureSink(shared.onPicture);
    }
    // Without B-frames every access unit gives its picture at once; none is a failure.
    const auto picture = h264->decode(frame->annexB, frame->sps, frame->pps);
    const bool good = picture && !picture->corrupt;
    shared.edit([&](DecodeStatus& c) {
        VideoDecodeCounters& r = c.roads[road];
        if (good) {
            ++c.framesDecoded;
            ++r.decoded;
            r.width = picture->width;
            r.height = picture->height;
        } else {
            ++c.decodeErrors;
            ++r.errors;
        }
    });
    if (!good) {
        gate.failed();
        shared.wantKeyframe();
    }
}

void StudentDecoding::Worker::decodeSound(ByteSpan bytes) {
    const auto packet = SoundCastPacket::unpack(bytes);
    if (!packet || packet->frameCount == 0) return;  // malformed, or a mute flush
    const bool good = !packet->isCompressedAAC() || decodeAAC(*packet);
    shared.edit([&](DecodeStatus& c) {
        if (!good) {
            ++c.soundDecodeErrors;
            return;
        }
        ++c.soundDecoded;
        c.soundSamples += static_cast<std::uint64_t>(packet->frameCount);
    });
}

bool StudentDecoding::Worker::decodeAAC(const SoundCastPacket& packet) {
    const std::uint8_t kind =
        packet.isAACELD() ? SoundCastPacket::flagAACELD : SoundCastPacket::flagAACLC;
    // A new capture session may use the other profile: each gets a decoder of its own.
    if (!aac || aacStream != packet.streamID || aacKind != kind) {
        aac.emplace(kind == SoundCastPacket::flagAACELD ? av::AacDecoder::eldConfig48kStereo480()
                                                        : av::AacDecoder::lcConfig48kStereo());
        aacStream = packet.streamID;
        aacKind = kind;
    }
    const auto samples = aac->decode(packet.pcmBytes);
    return samples && !samples->empty();
}

StudentDecoding::StudentDecoding(bool enabled, EventLoop& mainQueue,
                                 std::function<void()> onKeyframeWanted, PictureSink onPicture)
    : shared(std::make_shared<Shared>(enabled, mainQueue, std::move(onKeyframeWanted),
                                      std::move(onPicture))) {
    if (enabled) av::quietLibraryLog();
}

StudentDecoding::~StudentDecoding() {
    shutdown();
}

void StudentDecoding::tierPacket(Bytes packet, MediaPath path) {
    if (!shared->enabled || packet.size() <= RelayFramePacket::headerSize ||
        !hasMagic(packet, RelayFramePacket::magic) || packet[tierByteOffset] > 1) {
        return;
    }
    auto worker = shared->worker(roadName(path, packet[tierByteOffset]), true);
    if (worker == nullptr) return;
    worker->submit([packet = std::move(packet)](Worker& self) {
        const std::uint32_t seq = loadBE32(packet.data() + tierSeqOffset);
        self.decodeVideo(ByteSpan(packet).subspan(RelayFramePacket::headerSize), seq);
    });
}

void StudentDecoding::wireFrame(Bytes frame) {
    if (!shared->enabled) return;
    auto worker = shared->worker("vlfr", true);
    if (worker == nullptr) return;
    worker->submit(
        [frame = std::move(frame)](Worker& self) { self.decodeVideo(frame, std::nullopt); });
}

void StudentDecoding::soundPacket(Bytes packet) {
    if (!shared->enabled) return;
    auto worker = shared->worker("sound", false);
    if (worker == nullptr) return;
    worker->submit([packet = std::move(packet)](Worker& self) { self.decodeSound(packet); });
}

void StudentDecoding::restart() {
    std::lock_guard lock(shared->mutex);
    for (auto& [road, worker] : shared->workers) worker->restartAfterQueued();
}

void StudentDecoding::shutdown() {
    std::map<std::string, std::shared_ptr<Worker>> ending;
    {
        std::lock_guard lock(shared->mutex);
        shared->stopped = true;
        ending.swap(shared->workers);
    }
    ending.clear();  // each finishes what it holds and joins, unless a submitter still holds it
}

DecodeStatus StudentDecoding::status() const {
    std::lock_guard lock(shared->mutex);
    return shared->counters;
}

}  // namespace velmora
