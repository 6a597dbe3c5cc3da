#pragma once

#include <cstddef>

namespace velmora {

/// @brief The control messages of one peer connection that wait to be written: kept before
/// the connection is ready, or handed to the writer and not yet with the kernel. A peer that
/// stops reading must not make them grow without end, so both counts are bounded.
///
/// The limits are far above what a classroom sends: the console pings every 3 s and sends
/// commands a handful at a time, each a few KiB at most (the largest, a relay assignment for
/// a full room of 50, stays under 16 KiB). 256 messages is more than twelve minutes of pings
/// to a peer that reads nothing; 4 MiB is hundreds of the largest commands. Only a peer that
/// has stopped reading, or one that floods us with requests whose answers it never reads,
/// gets there. A single message of any size is still taken when nothing waits, so a
/// legitimate large message never fails on its own.
class PeerControlBacklog {
  public:
    static constexpr std::size_t maxMessages = 256;
    static constexpr std::size_t maxBytes = 4 * 1024 * 1024;

    /// Whether one more message of `size` bytes stays within the limits.
    bool admits(std::size_t size) const {
        return messageCount == 0 || (messageCount < maxMessages && byteCount + size <= maxBytes);
    }
    void add(std::size_t size) {
        ++messageCount;
        byteCount += size;
    }
    /// A message has been written (or has failed); counts never go below 0.
    void remove(std::size_t size) {
        if (messageCount > 0) --messageCount;
        byteCount = byteCount > size ? byteCount - size : 0;
    }
    void reset() {
        messageCount = 0;
        byteCount = 0;
    }

    /// Before the connection is ready messages wait in a list of their own: at most
    /// `maxCount`, and their bytes within the same limit (one of any size when none waits).
    template <class Messages>  // a list of shared byte buffers
    static bool fitsBeforeReady(const Messages& waiting, std::size_t size, std::size_t maxCount) {
        if (waiting.size() >= maxCount) return false;
        std::size_t total = size;
        for (const auto& message : waiting) total += message->size();
        return waiting.empty() || total <= maxBytes;
    }

    std::size_t messages() const { return messageCount; }
    std::size_t bytes() const { return byteCount; }

  private:
    std::size_t messageCount = 0;
    std::size_t byteCount = 0;
};

}  // namespace velmora
