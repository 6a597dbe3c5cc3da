#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "LibavDecoders.h"
#include "SoundJitterBuffer.h"
#include "StudentStats.h"
#include "platform/Bytes.h"
#include "platform/EventLoop.h"

namespace velmora {

/// @brief The student's decoders: every H.264 frame that arrives (in "VLT2" tier packets over
/// a connection or the multicast group, or in "VLFR" wire frames) goes through libavcodec's
/// H.264 decoder, one per road and tier, and every "VLS2" sound packet is decoded (AAC) or
/// checked (PCM). Each stream decodes on a worker thread of its own, never on the connection's
/// strand; a worker that falls behind drops frames (and then waits for a key frame) instead of
/// building up a backlog.
///
/// A frame that cannot be decoded (a delta before the first key frame, after a gap in the
/// numbering or a dropped frame, or one the decoder refuses) makes the stream wait for a key
/// frame and asks for one through `onKeyframeWanted`, posted to the main queue, at most once per
/// 1.5 s of the main queue's clock.
///
/// Disabled (many-student benchmarks), it only reports itself disabled. Submit from any thread.
class StudentDecoding {
  public:
    using PictureSink = std::function<void(const av::PictureView&)>;
    using SoundSink = std::function<void(SoundBlock)>;

    /// `onPicture`, when set, sees every decoded picture of every road on the decoding threads
    /// (with the sender's stamp when its road carries one); `onSound` every decoded sound block.
    StudentDecoding(bool enabled, EventLoop& mainQueue, std::function<void()> onKeyframeWanted,
                    PictureSink onPicture = {}, SoundSink onSound = {});
    ~StudentDecoding();
    StudentDecoding(const StudentDecoding&) = delete;
    StudentDecoding& operator=(const StudentDecoding&) = delete;

    /// A whole "VLT2" tier packet, from a connection or from the multicast group.
    void tierPacket(Bytes packet, MediaPath path);
    /// The bytes after a "VLFR" magic (a "VLHV" frame; anything else is ignored).
    void wireFrame(Bytes frame);
    /// A whole "VLS2" sound packet.
    void soundPacket(Bytes packet);
    /// A new stream begins (streamStart): numbering and decoders start afresh.
    void restart();
    /// Stops the workers; later submissions are ignored.
    void shutdown();

    DecodeStatus status() const;

  private:
    struct Shared;
    class Worker;
    std::shared_ptr<Shared> shared;
};

}  // namespace velmora
