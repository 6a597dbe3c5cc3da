#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/BroadcastSink.h"
#include "net/PeerLink.h"
#include "platform/EventLoop.h"
#include "session/SessionPorts.h"

namespace velmora {

/// @brief Fans the broadcast out: every frame and sound packet the broadcaster produces goes to
/// the connections, relays or multicast senders of the routing snapshot that the session wrote
/// last. The snapshot is immutable and shared: a handler copies the pointer under the lock and
/// sends outside it, and the links it names live as long as it does.
///
/// Handlers run on any thread; everything else (snapshot, clear, chime window) on the main loop.
class BroadcastRouter final : public BroadcastSink {
  public:
    using Links = std::vector<std::shared_ptr<PeerLink>>;

    /// Who receives the broadcast.
    struct Snapshot {
        bool isActive = false;
        bool useMulticast = false;
        bool useRelayVLT2 = false;  // relay mode: tier packets to relays, "VLFR" to direct students
        Links targets;              // outside relay mode
        Links primaryTargets;
        Links secondaryTargets;
        Links directTargets;
    };

    /// Frames and bytes sent since the last report; called on the main loop.
    using BatchReport = std::function<void(std::int64_t frames, std::int64_t bytes)>;

    static constexpr double chimeWindowSeconds = 1.5;
    static constexpr double batchInterval = 0.5;

    /// `mainLoop` is the clock of the chime window and the statistics and the loop that
    /// receives the reports. The senders may be null (no multicast in this console).
    BroadcastRouter(EventLoop& mainLoop, std::unique_ptr<MulticastSender> video,
                    std::unique_ptr<MulticastSender> audio, BatchReport report = {});

    void setSnapshot(Snapshot snapshot);
    /// Inactive, no receivers, numbering and statistics from the start; stops both senders.
    void clear();
    /// Outside a broadcast, sound goes to these links until now + 1.5 s.
    void openChimeWindow(Links chimeTargets);

    MulticastSender* multicastVideo() const { return video.get(); }
    MulticastSender* multicastAudio() const { return audio.get(); }

    void onFrame(const Bytes& frame) override;
    void onSimulcastFrame(StreamTier tier, const Bytes& frame) override;
    void onSoundCastPacket(const Bytes& packet) override;
    /// Counts one frame; hands the batch to the main loop at most every 0.5 s.
    void recordStressSample(std::size_t bytes);

  private:
    double now() const;

    EventLoop& loop;
    const std::unique_ptr<MulticastSender> video;
    const std::unique_ptr<MulticastSender> audio;
    const BatchReport report;

    std::mutex lock;  // guards every field below
    std::shared_ptr<const Snapshot> snapshot;
    std::uint32_t primarySeq = 0;
    std::uint32_t secondarySeq = 0;
    std::shared_ptr<const Links> chimeTargets;
    double chimeWindowUntil = 0;
    std::int64_t batchFrames = 0;
    std::int64_t batchBytes = 0;
    double lastBatchFlushTime = 0;
};

}  // namespace velmora
