#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "multicast/MulticastDatagram.h"
#include "platform/Bytes.h"

namespace velmora::mctest {

/// A payload whose bytes differ from chunk to chunk, so a misplaced chunk shows.
inline Bytes patterned(std::size_t size, std::uint32_t seed = 1) {
    Bytes out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

inline Bytes withMagic(std::string_view magic, std::size_t size) {
    Bytes out = patterned(size);
    std::copy(magic.begin(), magic.end(), out.begin());
    return out;
}

/// The datagrams of one chunked message, copied out of the builder.
inline std::vector<Bytes> datagramsOf(ByteSpan payload, std::uint32_t messageID) {
    MulticastDatagramBuilder builder;
    std::vector<Bytes> out;
    for (const auto& d : builder.build(payload, messageID)) out.push_back(d.joined());
    return out;
}

inline bool isParity(const Bytes& datagram) {
    return hasMagic(datagram, MulticastDatagram::fecMagic);
}

inline std::uint16_t chunkIndex(const Bytes& datagram) {
    return loadBE16(datagram.data() + 8);
}

}  // namespace velmora::mctest
