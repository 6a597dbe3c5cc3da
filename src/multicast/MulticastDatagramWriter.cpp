/*
 * Sends the datagrams of one chunked message over a UDP socket in sendmmsg() batches, each
 * datagram passed as two iovecs (header and payload) so nothing is copied. `write` fills stack
 * arrays for one batch, cuts it at a pacing point or at 32 entries, sends it, then busy-waits
 * through `pause` when the batch ended on a pacing point.
 */
#include "multicast/MulticastDatagramWriter.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace velmora {

void MulticastDatagramWriter::pause(std::chrono::microseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    // Spins on the steady clock. The pause hint lets a sibling hardware thread run; other
    // architectures spin with no hint.
    while (std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }
}

void MulticastDatagramWriter::write(int fd, const sockaddr_in& destination,
                                    std::span<const MulticastDatagramBuilder::Datagram> datagrams) {
    // Paced messages stop a batch at each pause (nine or ten datagrams); unpaced ones have at most
    // 16 chunks and two parity datagrams.
    constexpr std::size_t batchLimit = 32;
    mmsghdr messages[batchLimit];
    iovec parts[batchLimit][2];
    std::size_t next = 0;
    while (next < datagrams.size()) {
        std::size_t count = 0;
        while (next + count < datagrams.size() && count < batchLimit) {
            const auto& datagram = datagrams[next + count];
            // iovec takes a non-const pointer, so the const is cast away; sendmmsg only reads the
            // buffers.
            parts[count][0] = {const_cast<std::uint8_t*>(datagram.header.data()),
                               datagram.header.size()};
            parts[count][1] = {const_cast<std::uint8_t*>(datagram.payload.data()),
                               datagram.payload.size()};
            messages[count] = {};
            messages[count].msg_hdr.msg_name = const_cast<sockaddr_in*>(&destination);
            messages[count].msg_hdr.msg_namelen = sizeof destination;
            messages[count].msg_hdr.msg_iov = parts[count];
            messages[count].msg_hdr.msg_iovlen = 2;
            ++count;
            if (datagram.pauseAfter) break;
        }
        for (std::size_t sent = 0; sent < count;) {
            const int n = ::sendmmsg(fd, messages + sent, static_cast<unsigned>(count - sent), 0);
            // For example, with ten datagrams, a call that returns 4 resumes at index 4, and a
            // refusal there (-1) moves on to index 5, so the loop always advances.
            sent += n > 0 ? static_cast<std::size_t>(n) : 1;  // skip the refused one
        }
        next += count;
        // The batch may instead have been cut by the 32-entry limit; then there is no pause.
        if (datagrams[next - 1].pauseAfter) {
            pause(std::chrono::microseconds(MulticastDatagram::pacingPauseMicros));
        }
    }
}

}  // namespace velmora
