#pragma once

#include <netinet/in.h>

#include <chrono>
#include <span>

#include "multicast/MulticastDatagram.h"

namespace velmora {

/// @brief Writes the datagrams of one chunked message to a UDP socket, in order, with the
/// message's pacing pauses.
///
/// The datagrams up to each pacing point (a group of eight chunks and its parity for paced
/// messages, a whole small message otherwise) go in one sendmmsg() call. A datagram the kernel
/// refuses is skipped: a lost chunk is what the parity is for.
struct MulticastDatagramWriter {
    static void write(int fd, const sockaddr_in& destination,
                      std::span<const MulticastDatagramBuilder::Datagram> datagrams);

    /// Waits `duration` without leaving the core. A sleep this short is a round trip through
    /// the scheduler, which on a busy machine takes far longer than the pause itself.
    static void pause(std::chrono::microseconds duration);
};

}  // namespace velmora
