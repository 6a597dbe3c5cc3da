/*
 * Reassembles multicast messages from chunk datagrams and rebuilds lost chunks from XOR parity
 * datagrams. receive sends each datagram to receiveChunk or receiveParity. Both find or open an
 * AssemblyBucket keyed by message identifier and record what arrived. They run recovery while some
 * parity block misses exactly one chunk, and hand the message up once every chunk is present. A
 * delivered bucket moves into completed, whose storage backs the returned view until the next
 * receive call. Removed buckets go to spare and are reused with their storage.
 */
#include "multicast/ChunkReassembler.h"

#include <algorithm>
#include <cstring>

#include "media/MediaMagic.h"
#include "multicast/XorBlock.h"

namespace velmora {

namespace {

using D = MulticastDatagram;

}  // namespace

// --- AssemblyBucket ---------------------------------------------------------------------------

std::optional<ByteSpan> AssemblyBucket::chunk(int index) const {
    if (index < 0 || index >= chunkCount || !slots[index].present) return std::nullopt;
    return ByteSpan(slotData(index), slots[index].size);
}

// Offset and size are set only by keepParityPayload; a block whose payload was never kept has size
// 0 and yields an empty view.
ByteSpan AssemblyBucket::parityPayload(const FECParityBlock& block) const {
    return ByteSpan(parityStore.data() + block.payloadOffset, block.payloadSize);
}

void AssemblyBucket::reset(std::uint32_t id, int count) {
    messageID = id;
    chunkCount = count;
    parityBlocks.clear();
    repairableBlocks = 0;
    receivedChunks = 0;
    totalBytes = 0;
    slots.assign(static_cast<std::size_t>(count), Slot{});
    oversize.clear();
    parityStore.clear();
    // The frame block is reallocated only when the new message needs more than the current
    // capacity, so a bucket last used for 8 chunks serves a 5-chunk message without allocating;
    // make_unique_for_overwrite leaves new bytes uninitialized.
    const std::size_t needed = static_cast<std::size_t>(count) * D::maxChunkPayload;
    if (frameCapacity < needed) {
        frame = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
        frameCapacity = needed;
    }
}

std::uint8_t* AssemblyBucket::slotStorage(int index, std::size_t size) {
    // A chunk within maxChunkPayload lands at its fixed offset in frame; a larger one gets its own
    // vector in oversize, which is sized to one entry per slot the first time it is needed.
    if (size > D::maxChunkPayload) {
        if (oversize.empty()) oversize.resize(slots.size());
        oversize[index].resize(size);
        return oversize[index].data();
    }
    return frame.get() + static_cast<std::size_t>(index) * D::maxChunkPayload;
}

const std::uint8_t* AssemblyBucket::slotData(int index) const {
    // The recorded slot size selects the same storage slotStorage chose, so the size must be set
    // by markPresent before the slot is read.
    if (slots[index].size > D::maxChunkPayload) return oversize[index].data();
    return frame.get() + static_cast<std::size_t>(index) * D::maxChunkPayload;
}

void AssemblyBucket::store(int index, ByteSpan payload) {
    std::memcpy(slotStorage(index, payload.size()), payload.data(), payload.size());
    markPresent(index, payload.size());
}

void AssemblyBucket::markPresent(int index, std::size_t size) {
    slots[index].present = true;
    slots[index].size = size;
    receivedChunks += 1;
    totalBytes += size;
    // A covering block that drops from 2 missing to 1 becomes repairable; one that drops from 1 to
    // 0 stops being so.
    for (FECParityBlock& block : parityBlocks) {
        if (index >= block.groupStart && index < block.groupStart + block.groupLen) {
            block.missingChunks -= 1;
            if (block.missingChunks == 1) repairableBlocks += 1;
            if (block.missingChunks == 0) repairableBlocks -= 1;
        }
    }
}

FECParityBlock& AssemblyBucket::addParityBlock(int groupStart, int groupLen,
                                               std::uint16_t lengthXor) {
    FECParityBlock block{groupStart, groupLen, lengthXor, 0, 0, 0};
    // The range is clamped to chunkCount and present slots are not counted, so parity arriving
    // after its chunks may start with no missing chunk.
    const int end = std::min(groupStart + groupLen, chunkCount);
    for (int i = groupStart; i < end; ++i) block.missingChunks += slots[i].present ? 0 : 1;
    if (block.missingChunks == 1) repairableBlocks += 1;
    parityBlocks.push_back(block);
    return parityBlocks.back();
}

void AssemblyBucket::keepParityPayload(FECParityBlock& block, ByteSpan payload) {
    // Blocks address the shared store by offset, so later appends that reallocate it leave earlier
    // blocks valid.
    block.payloadOffset = parityStore.size();
    block.payloadSize = payload.size();
    appendBytes(parityStore, payload);
}

std::optional<ByteSpan> AssemblyBucket::contiguousPayload() const {
    // Only when every chunk but the last has exactly maxChunkPayload bytes do the slots sit back
    // to back; an oversize last chunk lives in oversize instead. One-chunk messages never open a
    // bucket, so chunkCount is at least 2 here.
    for (int i = 0; i + 1 < chunkCount; ++i) {
        if (slots[i].size != D::maxChunkPayload) return std::nullopt;
    }
    const Slot& last = slots[chunkCount - 1];
    if (last.size > D::maxChunkPayload) return std::nullopt;
    return ByteSpan(frame.get(),
                    static_cast<std::size_t>(chunkCount - 1) * D::maxChunkPayload + last.size);
}

// --- ChunkReassembler -------------------------------------------------------------------------

std::optional<ByteSpan> ChunkReassembler::receive(ByteSpan datagram) {
    // The previous call's completed bucket is recycled only now, which is why the returned view
    // lasts until the next call.
    if (completed) {
        spare.push_back(std::move(*completed));
        completed.reset();
    }
    // The strict size checks let a datagram that holds only a header pass through unchanged.
    if (datagram.size() > D::fecHeaderSize && hasMagic(datagram, D::fecMagic)) {
        return receiveParity(datagram);
    }
    if (datagram.size() > D::chunkHeaderSize && hasMagic(datagram, D::chunkMagic)) {
        return receiveChunk(datagram);
    }
    return datagram;
}

bool ChunkReassembler::isStale(std::uint32_t messageID) const {
    // Unsigned subtraction wraps modulo 2^32, so the window follows the identifiers across 0.
    return lastDelivered && static_cast<std::uint32_t>(*lastDelivered - messageID) < staleWindow;
}

std::optional<ByteSpan> ChunkReassembler::receiveParity(ByteSpan datagram) {
    // Parity header: message ID at 4, group start at 8, group length at 10, chunk count at 12, XOR
    // of chunk lengths at 14, all big-endian.
    const std::uint32_t messageID = loadBE32(datagram.data() + 4);
    const int groupStart = loadBE16(datagram.data() + 8);
    const int groupLen = loadBE16(datagram.data() + 10);
    const int count = loadBE16(datagram.data() + 12);
    const std::uint16_t lengthXor = loadBE16(datagram.data() + 14);
    if (count < 2 || count > maxChunkCount || groupLen < 2 || groupStart + groupLen > count ||
        isStale(messageID)) {
        return std::nullopt;
    }
    const std::size_t idx = getOrCreateBucket(messageID, count);
    if (idx == noBucket) return std::nullopt;
    AssemblyBucket& bucket = bucketList[idx];
    // A repeated parity datagram for a known group adds no block, but still triggers recovery and
    // the completeness check.
    bool known = std::any_of(
        bucket.parityBlocks.begin(), bucket.parityBlocks.end(), [&](const FECParityBlock& block) {
            return block.groupStart == groupStart && block.groupLen == groupLen;
        });
    if (!known) {
        // The payload is kept only while it may still repair a chunk: not when the group is
        // already complete, nor when it repairs the group's one missing chunk right away.
        const ByteSpan payload = datagram.subspan(D::fecHeaderSize);
        FECParityBlock& block = bucket.addParityBlock(groupStart, groupLen, lengthXor);
        const bool used = block.missingChunks == 0 ||
                          (block.missingChunks == 1 && repairFrom(bucket, block, payload));
        if (!used) bucket.keepParityPayload(block, payload);
    }
    attemptFECRecovery(idx);
    return finalizeIfComplete(idx);
}

std::optional<ByteSpan> ChunkReassembler::receiveChunk(ByteSpan datagram) {
    const std::uint32_t messageID = loadBE32(datagram.data() + 4);
    const int index = loadBE16(datagram.data() + 8);
    const int count = loadBE16(datagram.data() + 10);
    // Chunk header: message ID at 4, index at 8, count at 10; count must be 1 to maxChunkCount and
    // index below count.
    if (count == 0 || count > maxChunkCount || index >= count || isStale(messageID)) {
        return std::nullopt;
    }
    ByteSpan payload = datagram.subspan(D::chunkHeaderSize);
    // A one-chunk message is handed up directly and marked delivered, which may drop older
    // buckets.
    if (count == 1) {
        markDelivered(messageID);
        return payload;
    }
    const std::size_t idx = getOrCreateBucket(messageID, count);
    if (idx == noBucket) return std::nullopt;
    AssemblyBucket& bucket = bucketList[idx];
    if (bucket.slots[index].present) return std::nullopt;  // a duplicate changes nothing
    bucket.store(index, payload);
    if (bucket.repairableBlocks > 0) attemptFECRecovery(idx);
    return finalizeIfComplete(idx);
}

std::size_t ChunkReassembler::getOrCreateBucket(std::uint32_t msgID, int chunkCount) {
    // Newest first: datagrams of the message being received hit on the first comparison.
    for (std::size_t i = bucketList.size(); i-- > 0;) {
        if (bucketList[i].messageID == msgID) {
            // An identifier seen with another chunk count is refused; the existing bucket is kept.
            return bucketList[i].chunkCount == chunkCount ? i : noBucket;
        }
    }
    // At the limit, the oldest bucket is evicted into spare before the new one is added.
    if (bucketList.size() >= maxBuckets) removeBucket(0);
    AssemblyBucket bucket;
    if (!spare.empty()) {
        bucket = std::move(spare.back());
        spare.pop_back();
    }
    bucket.reset(msgID, chunkCount);
    bucketList.push_back(std::move(bucket));
    return bucketList.size() - 1;
}

void ChunkReassembler::attemptFECRecovery(std::size_t bucketIdx) {
    AssemblyBucket& bucket = bucketList[bucketIdx];
    bool recovered = true;
    // Each repair can leave another block missing just one chunk, so passes repeat until one
    // repairs nothing or no block is repairable.
    while (recovered && bucket.repairableBlocks > 0) {
        recovered = false;
        for (const FECParityBlock& block : bucket.parityBlocks) {
            if (block.missingChunks == 1 &&
                repairFrom(bucket, block, bucket.parityPayload(block))) {
                recovered = true;
            }
        }
    }
}

bool ChunkReassembler::repairFrom(AssemblyBucket& bucket, const FECParityBlock& block,
                                  ByteSpan parity) {
    const int start = block.groupStart;
    const int end = std::min(block.groupStart + block.groupLen, bucket.chunkCount);
    int missing = -1;
    // XOR-ing the present sizes out of the sender's length XOR leaves the lost chunk's size: sizes
    // 1000, 1000 and 500 give 500, and with the 500-byte chunk lost, 500 ^ 1000 ^ 1000 = 500.
    std::uint16_t length = block.xorPayloadLen;
    for (int i = start; i < end; ++i) {
        if (!bucket.slots[i].present) {
            missing = i;
        } else {
            length ^= static_cast<std::uint16_t>(bucket.slots[i].size);
        }
    }
    // A zero length, or one longer than the parity, cannot be rebuilt from this parity.
    if (missing < 0 || length == 0 || length > parity.size()) return false;

    // The lost chunk is the parity with every present chunk of the group XOR-ed out.
    xorScratch.clear();
    xorScratch.push_back({parity.data(), length});
    for (int i = start; i < end; ++i) {
        if (i != missing) xorScratch.push_back({bucket.slotData(i), bucket.slots[i].size});
    }
    // The rebuilt length chooses frame or oversize storage, and markPresent may make other blocks
    // repairable.
    xorSources(bucket.slotStorage(missing, length), length, xorScratch);
    bucket.markPresent(missing, length);
    return true;
}

std::optional<ByteSpan> ChunkReassembler::finalizeIfComplete(std::size_t bucketIdx) {
    if (bucketList[bucketIdx].receivedChunks != bucketList[bucketIdx].chunkCount) {
        return std::nullopt;
    }
    // The bucket leaves the list before markDelivered, so the delivered message is not among the
    // buckets it scans.
    completed = std::move(bucketList[bucketIdx]);
    bucketList.erase(bucketList.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
    markDelivered(completed->messageID);

    // Otherwise the chunks are copied in order into joined.
    if (auto whole = completed->contiguousPayload()) return whole;
    joined.clear();
    joined.reserve(completed->totalBytes);
    for (int i = 0; i < completed->chunkCount; ++i) appendBytes(joined, *completed->chunk(i));
    return ByteSpan(joined);
}

void ChunkReassembler::markDelivered(std::uint32_t messageID) {
    // Buckets less than staleWindow behind the new ID, including one for that same ID, are
    // removed. Scanning from the end keeps the remaining indices valid while erasing.
    lastDelivered = messageID;
    for (std::size_t i = bucketList.size(); i-- > 0;) {
        if (isStale(bucketList[i].messageID)) removeBucket(i);
    }
}

void ChunkReassembler::removeBucket(std::size_t bucketIdx) {
    // Erasing keeps order, so index 0 stays the oldest bucket.
    spare.push_back(std::move(bucketList[bucketIdx]));
    bucketList.erase(bucketList.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
}

}  // namespace velmora
