/*
 * Sends a full chunked message through MulticastDatagramWriter to a loopback UDP socket, then
 * checks that the kernel received each datagram byte for byte in build order with no extras, and
 * that the write took at least the sum of the marked pauses. The receiver's buffer is enlarged so
 * all datagrams can queue before they are read without blocking.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "multicast/MulticastDatagramWriter.h"
#include "platform/UniqueFd.h"

// The writer against a plain UDP socket on 127.0.0.1: what the kernel is handed, in order.

namespace velmora {
namespace {

TEST(MulticastDatagramWriterTest, WritesEveryDatagramInOrderAndSpendsThePauses) {
    UniqueFd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // An 8 MiB request so all 109 datagrams can wait in the queue; the kernel may grant less.
    const int size = 8 << 20;
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname writes back
    // into address for use as the destination.
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length);
    UniqueFd sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

    // 1360 × 96 + 1 bytes: 97 chunks in 13 groups (the last of one chunk, without parity),
    // paced after chunks 8, 16, …, 96 — batches end there and the rest goes in one call.
    Bytes payload(1360 * 96 + 1);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    MulticastDatagramBuilder builder;
    const auto datagrams = builder.build(payload, 77);
    std::vector<Bytes> expected;
    std::size_t pauses = 0;
    for (const auto& datagram : datagrams) {
        expected.push_back(datagram.joined());
        pauses += datagram.pauseAfter ? 1 : 0;
    }
    // 97 chunks plus 12 parity datagrams, one for each full group.
    ASSERT_EQ(expected.size(), 97u + 12u);
    ASSERT_EQ(pauses, 12u);

    const auto start = std::chrono::steady_clock::now();
    MulticastDatagramWriter::write(sender.get(), address, datagrams);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Only a lower bound is checked, since scheduling can only add time.
    EXPECT_GE(elapsed, pauses * std::chrono::microseconds(MulticastDatagram::pacingPauseMicros));

    Bytes buffer(2048);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ssize_t got = ::recv(receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        ASSERT_GT(got, 0) << "datagram " << i << " missing";
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + got), expected[i]) << "datagram " << i;
    }
    // After the expected datagrams the queue must be empty, so recv fails.
    EXPECT_LT(::recv(receiver.get(), buffer.data(), buffer.size(), MSG_DONTWAIT), 0);
}

}  // namespace
}  // namespace velmora
