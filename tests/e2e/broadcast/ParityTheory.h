#pragma once

// What the XOR parity groups of the real chunking can repair: the chance that a payload sent
// over multicast arrives whole when each datagram is lost independently.

#include <cmath>

#include "multicast/MulticastDatagram.h"

namespace velmora::testing {

/// The chance that a payload arrives whole when each datagram is lost with probability `loss`:
/// every parity group (its chunks and its parity datagram) must lose at most one datagram, and
/// a chunk without parity must not be lost.
inline double deliveryChance(ByteSpan payload, double loss) {
    MulticastDatagramBuilder builder;
    const auto datagrams = builder.build(payload, 1);
    double chance = 1;
    std::size_t pending = 0;  // chunks since the last parity datagram
    for (const auto& datagram : datagrams) {
        if (hasMagic(datagram.header, MulticastDatagram::fecMagic)) {
            const double n = static_cast<double>(pending + 1);
            chance *= std::pow(1 - loss, n) + n * loss * std::pow(1 - loss, n - 1);
            pending = 0;
        } else {
            ++pending;
        }
    }
    return chance * std::pow(1 - loss, static_cast<double>(pending));
}

}  // namespace velmora::testing
