#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "multicast/MulticastDatagram.h"
#include "multicast/XorBlock.h"
#include "platform/Bytes.h"

namespace velmora {

/// @brief One parity datagram received for a message: the group it covers, the XOR of the
/// covered payload lengths and where its XOR payload is stored in the bucket. The payload is
/// kept only while it may still repair a chunk (it is empty once its group is complete).
struct FECParityBlock {
    int groupStart = 0;
    int groupLen = 0;
    std::uint16_t xorPayloadLen = 0;
    std::size_t payloadOffset = 0;  // into the bucket's parity store
    std::size_t payloadSize = 0;
    /// Empty slots in the covered range; only a block missing exactly one can repair it, so
    /// recovery passes skip the others without scanning their range.
    int missingChunks = 0;
};

/// @brief The chunks received so far of one message. Chunk i is kept at i × 1360 in one
/// frame-sized block, so a message whose chunks have the standard sizes is complete in place
/// and is handed up without joining; a chunk longer than 1360 bytes (not written by this
/// system's senders, but readable) is kept on its own.
class AssemblyBucket {
  public:
    std::uint32_t messageID = 0;
    int chunkCount = 0;
    std::vector<FECParityBlock> parityBlocks;
    int receivedChunks = 0;
    std::size_t totalBytes = 0;

    /// The payload of chunk `index`, if it is present.
    std::optional<ByteSpan> chunk(int index) const;
    ByteSpan parityPayload(const FECParityBlock& block) const;

  private:
    friend class ChunkReassembler;

    struct Slot {
        bool present = false;
        std::size_t size = 0;
    };

    void reset(std::uint32_t id, int count);
    /// Where a chunk of `size` bytes for slot `index` is written.
    std::uint8_t* slotStorage(int index, std::size_t size);
    const std::uint8_t* slotData(int index) const;
    void store(int index, ByteSpan payload);
    /// Counts slot `index` as filled with `size` bytes, in the totals and in every parity block
    /// that covers it.
    void markPresent(int index, std::size_t size);
    /// Appends a block (without payload) and counts its missing chunks.
    FECParityBlock& addParityBlock(int groupStart, int groupLen, std::uint16_t lengthXor);
    void keepParityPayload(FECParityBlock& block, ByteSpan payload);
    /// The whole message when every chunk but the last is exactly 1360 bytes long.
    std::optional<ByteSpan> contiguousPayload() const;

    std::vector<Slot> slots;
    // Parity blocks missing exactly one chunk: recovery has nothing to try while this is 0.
    int repairableBlocks = 0;
    // Chunks longer than maxChunkPayload, by index; sized only when the first one arrives.
    std::vector<Bytes> oversize;
    std::unique_ptr<std::uint8_t[]> frame;
    std::size_t frameCapacity = 0;
    Bytes parityStore;
};

/// @brief The receive side of the multicast datagram format, one per receive loop.
///
/// Gathers the chunks of up to ten messages, rebuilds one lost chunk per parity group, hands
/// up each message once it is complete, and afterwards refuses that message and the 4095
/// identifiers before it (modulo 2^32), so late chunks of abandoned frames are ignored.
/// Buckets have no time-based expiry: an incomplete message stays until ten newer messages have
/// opened buckets or a newer message completes. Not thread-safe: the receive thread owns it.
class ChunkReassembler {
  public:
    static constexpr std::size_t maxBuckets = 10;
    static constexpr std::uint32_t staleWindow = 4096;
    static constexpr int maxChunkCount = 4096;

    /// Reads one datagram. Returns the payload it completes or passes through (anything that is
    /// not a chunk or parity datagram is handed up unchanged), or nothing. The view stays valid
    /// until the next call.
    std::optional<ByteSpan> receive(ByteSpan datagram);

    /// Open buckets, oldest first.
    const std::vector<AssemblyBucket>& buckets() const { return bucketList; }
    std::optional<std::uint32_t> lastDeliveredMessageID() const { return lastDelivered; }

  private:
    std::optional<ByteSpan> receiveParity(ByteSpan datagram);
    std::optional<ByteSpan> receiveChunk(ByteSpan datagram);
    /// Delivered already, or older than the last delivered message.
    bool isStale(std::uint32_t messageID) const;
    /// The bucket's index, or noBucket when one exists with another chunk count. (A plain index
    /// rather than an optional: this runs once per datagram.)
    std::size_t getOrCreateBucket(std::uint32_t msgID, int chunkCount);
    static constexpr std::size_t noBucket = static_cast<std::size_t>(-1);
    void attemptFECRecovery(std::size_t bucketIdx);
    /// Rebuilds the one missing chunk of `block`'s range from `parity`; false when the lengths
    /// do not allow it.
    bool repairFrom(AssemblyBucket& bucket, const FECParityBlock& block, ByteSpan parity);
    std::optional<ByteSpan> finalizeIfComplete(std::size_t bucketIdx);
    /// Marks `messageID` delivered and drops the buckets it makes stale.
    void markDelivered(std::uint32_t messageID);
    void removeBucket(std::size_t bucketIdx);

    std::vector<AssemblyBucket> bucketList;
    std::optional<std::uint32_t> lastDelivered;
    // Buckets kept for reuse so that steady reception allocates nothing, and the last
    // completed bucket, whose storage backs the view returned by receive().
    std::vector<AssemblyBucket> spare;
    std::optional<AssemblyBucket> completed;
    Bytes joined;
    std::vector<XorSource> xorScratch;
};

}  // namespace velmora
