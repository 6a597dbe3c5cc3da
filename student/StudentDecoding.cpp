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
constexpr std::size_t tierStampOffset = 9;

/// The interleaved 16-bit little-endian samples of a raw PCM packet, as floats.
std::vector<float> pcmSamples(const SoundCastPacket& packet) {
    std::vector<float> samples(packet.pcmBytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto value =
            static_cast<std::int16_t>(packet.pcmBytes[2 * i] | (packet.pcmBytes[2 * i + 1] << 8));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

/// Two channels, as the player takes them: a mono block is doubled, channels beyond the second
/// are left out.
std::vector<float> stereo(std::vector<float> samples, int channelCount) {
    if (channelCount == 2 || channelCount <= 0) return samples;
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channelCount);
    std::vector<float> out(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const float* frame = samples.data() + i * static_cast<std::size_t>(channelCount);
        out[2 * i] = frame[0];
        out[2 * i + 1] = channelCount > 1 ? frame[1] : frame[0];
    }
    return out;
}

std::string roadName(MediaPath path, std::uint8_t tier) {
    return std::string(path == MediaPath::multicast ? "multicast." : "vlt2.") +
           (tier == 0 ? "primary" : "secondary");
}

}  // namespace

/// The counters, the key-frame throttle and the workers of one decoding set.
struct StudentDecoding::Shared : std::enable_shared_from_this<Shared> {
    Shared(bool enabled, EventLoop& mainQueue, std::function<void()> onKeyframeWanted,
           PictureSink onPicture, SoundSink onSound)
        : enabled(enabled)
        , mainQueue(mainQueue)
        , onKeyframeWanted(std::move(onKeyframeWanted))
        , onPicture(std::move(onPicture))
        , onSound(std::move(onSound)) {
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
    const SoundSink onSound;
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

    /// `stampUs`: the sender's clock at packing, 0 when the road carries none.
    void decodeVideo(ByteSpan vlhv, std::optional<std::uint32_t> seq, std::uint64_t stampUs = 0);
    void decodeSound(ByteSpan bytes);

  private:
    std::optional<std::vector<float>> decodeAAC(const SoundCastPacket& packet);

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
    std::uint64_t pictureStampUs = 0;  // of the frame being decoded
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

void StudentDecoding::Worker::decodeVideo(ByteSpan vlhv, std::optional<std::uint32_t> seq,
                                          std::uint64_t stampUs) {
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
        if (shared.onPicture) {
            h264->setPictureSink([this](const av::PictureView& picture) {
                av::PictureView stamped = picture;
                stamped.timestampUs = pictureStampUs;
                shared.onPicture(stamped);
            });
        }
    }
    pictureStampUs = stampUs;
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
    // Raw PCM is only checked by the unpacking; it is converted when someone plays it.
    std::optional<std::vector<float>> samples;
    if (packet->isCompressedAAC()) {
        samples = decodeAAC(*packet);
    } else if (shared.onSound) {
        samples = pcmSamples(*packet);
    }
    const bool good = !packet->isCompressedAAC() || (samples && !samples->empty());
    shared.edit([&](DecodeStatus& c) {
        if (!good) {
            ++c.soundDecodeErrors;
            return;
        }
        ++c.soundDecoded;
        c.soundSamples += static_cast<std::uint64_t>(packet->frameCount);
    });
    if (samples && !samples->empty() && shared.onSound) {
        shared.onSound(SoundBlock{packet->captureTimestampUs,
                                  stereo(std::move(*samples), packet->channelCount)});
    }
}

std::optional<std::vector<float>> StudentDecoding::Worker::decodeAAC(
    const SoundCastPacket& packet) {
    const std::uint8_t kind =
        packet.isAACELD() ? SoundCastPacket::flagAACELD : SoundCastPacket::flagAACLC;
    // A new capture session may use the other profile: each gets a decoder of its own.
    if (!aac || aacStream != packet.streamID || aacKind != kind) {
        aac.emplace(kind == SoundCastPacket::flagAACELD ? av::AacDecoder::eldConfig48kStereo480()
                                                        : av::AacDecoder::lcConfig48kStereo());
        aacStream = packet.streamID;
        aacKind = kind;
    }
    return aac->decode(packet.pcmBytes);
}

StudentDecoding::StudentDecoding(bool enabled, EventLoop& mainQueue,
                                 std::function<void()> onKeyframeWanted, PictureSink onPicture,
                                 SoundSink onSound)
    : shared(std::make_shared<Shared>(enabled, mainQueue, std::move(onKeyframeWanted),
                                      std::move(onPicture), std::move(onSound))) {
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
        const std::uint64_t stamp = loadBE64(packet.data() + tierStampOffset);
        self.decodeVideo(ByteSpan(packet).subspan(RelayFramePacket::headerSize), seq, stamp);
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
