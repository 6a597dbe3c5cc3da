#pragma once

// WebSocket ends written on plain sockets, for peers that misbehave on purpose: they complete
// the upgrade and then stop reading (so the other side's writes meet a full socket), or read
// only when told. Their receive buffers are small so the other side's socket fills quickly.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "platform/Bytes.h"

namespace velmora::testing {

/// An owned socket descriptor.
class RawSocket {
  public:
    RawSocket() = default;
    explicit RawSocket(int fd) : fd(fd) {}
    RawSocket(RawSocket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    RawSocket& operator=(RawSocket&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    int get() const { return fd; }
    bool valid() const { return fd >= 0; }

  private:
    int fd = -1;
};

namespace raw {

constexpr int smallReceiveBuffer = 4096;

inline sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

/// Waits for the descriptor to become readable; false after `timeout`.
inline bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

/// Reads exactly `size` bytes; false on end of stream, error or a 20 s silence.
inline bool readExactly(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        if (!waitReadable(fd, std::chrono::seconds(20))) return false;
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads an HTTP head up to the blank line, one byte at a time (nothing after it is taken).
inline std::optional<std::string> readHead(int fd) {
    std::string head;
    std::uint8_t byte = 0;
    while (head.size() < 8192) {
        if (!readExactly(fd, &byte, 1)) return std::nullopt;
        head.push_back(static_cast<char>(byte));
        if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return std::nullopt;
}

inline bool sendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool sendText(int fd, const std::string& text) {
    return sendAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline std::string acceptKeyFor(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char encoded[64] = {};
    const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

/// One binary frame, masked with a fixed key when `masked` (a client must mask).
inline Bytes frame(const Bytes& payload, bool masked) {
    Bytes out{0x82};
    const std::uint8_t maskBit = masked ? 0x80 : 0x00;
    const std::size_t size = payload.size();
    if (size < 126) {
        out.push_back(static_cast<std::uint8_t>(maskBit | size));
    } else if (size <= 0xFFFF) {
        out.push_back(maskBit | 126);
        out.push_back(static_cast<std::uint8_t>(size >> 8));
        out.push_back(static_cast<std::uint8_t>(size));
    } else {
        out.push_back(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>(std::uint64_t{size} >> shift));
        }
    }
    const std::uint8_t key[4] = {0x12, 0x34, 0x56, 0x78};
    if (masked) out.insert(out.end(), key, key + 4);
    const std::size_t start = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    if (masked) {
        for (std::size_t i = 0; i < size; ++i) out[start + i] ^= key[i & 3];
    }
    return out;
}

/// Reads one frame and returns its opcode and (unmasked) payload; none when the stream ends.
struct Frame {
    int opcode = 0;
    Bytes payload;
};
inline std::optional<Frame> readFrame(int fd) {
    std::uint8_t head[2];
    if (!readExactly(fd, head, 2)) return std::nullopt;
    std::uint64_t size = head[1] & 0x7F;
    if (size >= 126) {
        std::uint8_t extended[8];
        const std::size_t width = size == 126 ? 2 : 8;
        if (!readExactly(fd, extended, width)) return std::nullopt;
        size = 0;
        for (std::size_t i = 0; i < width; ++i) size = (size << 8) | extended[i];
    }
    std::uint8_t key[4] = {};
    const bool masked = (head[1] & 0x80) != 0;
    if (masked && !readExactly(fd, key, 4)) return std::nullopt;
    Frame frame{head[0] & 0x0F, Bytes(size)};
    if (!readExactly(fd, frame.payload.data(), size)) return std::nullopt;
    if (masked) {
        for (std::size_t i = 0; i < size; ++i) frame.payload[i] ^= key[i & 3];
    }
    return frame;
}

}  // namespace raw

/// A WebSocket server on 127.0.0.1 for one client: it answers the upgrade and then reads
/// nothing until the test asks it to.
class SilentWebSocketServer {
  public:
    SilentWebSocketServer() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = raw::smallReceiveBuffer;  // inherited by the accepted socket
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = raw::loopback(0);
        ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener.get(), 4);
        socklen_t length = sizeof address;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }

    /// Accepts the client and completes its upgrade. False when that fails within 20 s.
    bool acceptAndUpgrade() {
        if (!raw::waitReadable(listener.get(), std::chrono::seconds(20))) return false;
        client = RawSocket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) return false;
        const auto head = raw::readHead(client.get());
        if (!head) return false;
        const std::string marker = "Sec-WebSocket-Key: ";
        const auto at = head->find(marker);
        if (at == std::string::npos) return false;
        const auto end = head->find("\r\n", at);
        const std::string key = head->substr(at + marker.size(), end - at - marker.size());
        return raw::sendText(client.get(),
                             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                 raw::acceptKeyFor(key) + "\r\n\r\n");
    }

    /// Reads the next data message; none when the stream ends or stays silent for 20 s.
    std::optional<Bytes> readMessage() {
        while (auto frame = raw::readFrame(client.get())) {
            if (frame->opcode == 0x1 || frame->opcode == 0x2) return std::move(frame->payload);
            if (frame->opcode == 0x8) return std::nullopt;
        }
        return std::nullopt;
    }

    std::uint16_t port = 0;
    RawSocket listener;
    RawSocket client;
};

/// A WebSocket client to 127.0.0.1 that writes what it is given and never reads after the
/// upgrade.
class SilentWebSocketClient {
  public:
    explicit SilentWebSocketClient(std::uint16_t port)
        : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = raw::smallReceiveBuffer;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        const sockaddr_in address = raw::loopback(port);
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                              sizeof address) == 0;
    }

    /// Sends the upgrade request and reads the answer. False unless it is 101.
    bool upgrade() {
        if (!connected) return false;
        if (!raw::sendText(socket.get(),
                           "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")) {
            return false;
        }
        const auto head = raw::readHead(socket.get());
        return head && head->rfind("HTTP/1.1 101", 0) == 0;
    }

    /// One binary message; false once the peer has gone.
    bool send(const Bytes& payload) {
        const Bytes frame = raw::frame(payload, /*masked=*/true);
        return raw::sendAll(socket.get(), frame.data(), frame.size());
    }

    /// True once the server has closed or reset the connection (what it sent is discarded).
    bool closedByPeer(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::uint8_t buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            if (!raw::waitReadable(socket.get(), std::chrono::milliseconds(100))) continue;
            const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    bool connected = false;
    RawSocket socket;
};

}  // namespace velmora::testing
