#include "multicast/ChunkReassembler.h"

#include <algorithm>
#include <cstring>

#include "media/MediaMagic.h"

namespace velmora {

namespace {

using D = MulticastDatagram;

// dst ^= src over `size` bytes, eight at a time.
void xorInto(std::uint8_t* dst, const std::uint8_t* src, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, dst + i, 8);
        std::memcpy(&b, src + i, 8);
        a ^= b;
        std::memcpy(dst + i, &a, 8);
    }
    for (; i < size; ++i) dst[i] ^= src[i];
}

}  // namespace

// --- AssemblyBucket ---------------------------------------------------------------------------

std::optional<ByteSpan> AssemblyBucket::chunk(int index) const {
    if (index < 0 || index >= chunkCount || !slots[index].present) return std::nullopt;
    return ByteSpan(slotData(index), slots[index].size);
}

ByteSpan AssemblyBucket::parityPayload(const FECParityBlock& block) const {
    return ByteSpan(parityStore.data() + block.payloadOffset, block.payloadSize);
}

void AssemblyBucket::reset(std::uint32_t id, int count) {
    messageID = id;
    chunkCount = count;
    parityBlocks.clear();
    receivedChunks = 0;
    totalBytes = 0;
    slots.assign(static_cast<std::size_t>(count), Slot{});
    parityStore.clear();
    const std::size_t needed = static_cast<std::size_t>(count) * D::maxChunkPayload;
    if (frameCapacity < needed) {
        frame = std::make_unique_for_overwrite<std::uint8_t[]>(needed);
        frameCapacity = needed;
    }
}

std::uint8_t* AssemblyBucket::slotStorage(int index, std::size_t size) {
    Slot& slot = slots[index];
    if (size > D::maxChunkPayload) {
        slot.oversize.resize(size);
        return slot.oversize.data();
    }
    return frame.get() + static_cast<std::size_t>(index) * D::maxChunkPayload;
}

const std::uint8_t* AssemblyBucket::slotData(int index) const {
    const Slot& slot = slots[index];
    if (slot.size > D::maxChunkPayload) return slot.oversize.data();
    return frame.get() + static_cast<std::size_t>(index) * D::maxChunkPayload;
}

void AssemblyBucket::store(int index, ByteSpan payload) {
    std::memcpy(slotStorage(index, payload.size()), payload.data(), payload.size());
    slots[index].present = true;
    slots[index].size = payload.size();
    receivedChunks += 1;
    totalBytes += payload.size();
}

std::optional<ByteSpan> AssemblyBucket::contiguousPayload() const {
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
    if (completed) {
        spare.push_back(std::move(*completed));
        completed.reset();
    }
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
    const std::uint32_t messageID = loadBE32(datagram.data() + 4);
    const int groupStart = loadBE16(datagram.data() + 8);
    const int groupLen = loadBE16(datagram.data() + 10);
    const int count = loadBE16(datagram.data() + 12);
    const std::uint16_t lengthXor = loadBE16(datagram.data() + 14);
    if (count < 2 || count > maxChunkCount || groupLen < 2 || groupStart + groupLen > count ||
        isStale(messageID)) {
        return std::nullopt;
    }
    auto idx = getOrCreateBucket(messageID, count);
    if (!idx) return std::nullopt;
    AssemblyBucket& bucket = bucketList[*idx];
    bool known = std::any_of(
        bucket.parityBlocks.begin(), bucket.parityBlocks.end(), [&](const FECParityBlock& block) {
            return block.groupStart == groupStart && block.groupLen == groupLen;
        });
    if (!known) {
        ByteSpan payload = datagram.subspan(D::fecHeaderSize);
        bucket.parityBlocks.push_back(
            {groupStart, groupLen, lengthXor, bucket.parityStore.size(), payload.size()});
        appendBytes(bucket.parityStore, payload);
    }
    attemptFECRecovery(*idx);
    return finalizeIfComplete(*idx);
}

std::optional<ByteSpan> ChunkReassembler::receiveChunk(ByteSpan datagram) {
    const std::uint32_t messageID = loadBE32(datagram.data() + 4);
    const int index = loadBE16(datagram.data() + 8);
    const int count = loadBE16(datagram.data() + 10);
    if (count == 0 || count > maxChunkCount || index >= count || isStale(messageID)) {
        return std::nullopt;
    }
    ByteSpan payload = datagram.subspan(D::chunkHeaderSize);
    if (count == 1) {
        markDelivered(messageID);
        return payload;
    }
    auto idx = getOrCreateBucket(messageID, count);
    if (!idx) return std::nullopt;
    AssemblyBucket& bucket = bucketList[*idx];
    if (bucket.slots[index].present) return std::nullopt;  // a duplicate changes nothing
    bucket.store(index, payload);
    if (!bucket.parityBlocks.empty()) attemptFECRecovery(*idx);
    return finalizeIfComplete(*idx);
}

std::optional<std::size_t> ChunkReassembler::getOrCreateBucket(std::uint32_t msgID,
                                                               int chunkCount) {
    for (std::size_t i = 0; i < bucketList.size(); ++i) {
        if (bucketList[i].messageID == msgID) {
            if (bucketList[i].chunkCount != chunkCount) return std::nullopt;
            return i;
        }
    }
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
    while (recovered) {
        recovered = false;
        for (const FECParityBlock& block : bucket.parityBlocks) {
            const int end = std::min(block.groupStart + block.groupLen, bucket.chunkCount);
            int missing = -1;
            int missingCount = 0;
            std::uint16_t length = block.xorPayloadLen;
            for (int i = block.groupStart; i < end; ++i) {
                if (!bucket.slots[i].present) {
                    missing = i;
                    ++missingCount;
                } else {
                    length ^= static_cast<std::uint16_t>(bucket.slots[i].size);
                }
            }
            ByteSpan parity = bucket.parityPayload(block);
            if (missingCount != 1 || length == 0 || length > parity.size()) continue;

            // The lost chunk is the parity with every present chunk of the group XOR-ed out.
            std::uint8_t* out = bucket.slotStorage(missing, length);
            std::memcpy(out, parity.data(), length);
            for (int i = block.groupStart; i < end; ++i) {
                if (i == missing) continue;
                xorInto(out, bucket.slotData(i),
                        std::min<std::size_t>(bucket.slots[i].size, length));
            }
            bucket.slots[missing].present = true;
            bucket.slots[missing].size = length;
            bucket.receivedChunks += 1;
            bucket.totalBytes += length;
            recovered = true;
        }
    }
}

std::optional<ByteSpan> ChunkReassembler::finalizeIfComplete(std::size_t bucketIdx) {
    if (bucketList[bucketIdx].receivedChunks != bucketList[bucketIdx].chunkCount) {
        return std::nullopt;
    }
    completed = std::move(bucketList[bucketIdx]);
    bucketList.erase(bucketList.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
    markDelivered(completed->messageID);

    if (auto whole = completed->contiguousPayload()) return whole;
    joined.clear();
    joined.reserve(completed->totalBytes);
    for (int i = 0; i < completed->chunkCount; ++i) appendBytes(joined, *completed->chunk(i));
    return ByteSpan(joined);
}

void ChunkReassembler::markDelivered(std::uint32_t messageID) {
    lastDelivered = messageID;
    for (std::size_t i = bucketList.size(); i-- > 0;) {
        if (isStale(bucketList[i].messageID)) removeBucket(i);
    }
}

void ChunkReassembler::removeBucket(std::size_t bucketIdx) {
    spare.push_back(std::move(bucketList[bucketIdx]));
    bucketList.erase(bucketList.begin() + static_cast<std::ptrdiff_t>(bucketIdx));
}

}  // namespace velmora
