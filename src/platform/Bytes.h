/*
 * Encoding helpers append or store integers in big- or little-endian order, and loading helpers
 * read them back. The raw load functions trust the caller to have checked the length. ByteReader
 * wraps them with that check: it advances an offset and latches a failure flag on the first short
 * read, so every later read also fails.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmora {

/// @brief An owned byte buffer, the unit every wire format reads and writes.
using Bytes = std::vector<std::uint8_t>;
/// @brief A read-only view of bytes; decoders take these so tests can feed any buffer.
using ByteSpan = std::span<const std::uint8_t>;

// Reinterprets the characters' storage as bytes without copying, so the span is valid only while
// the viewed text lives.
inline ByteSpan asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline void appendU8(Bytes& out, std::uint8_t v) { out.push_back(v); }

// Most significant byte first: 0x1234 appends 0x12 then 0x34.
inline void appendBE16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void appendBE32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void appendBE64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Least significant byte first: 0x11223344 appends 0x44, 0x33, 0x22, 0x11.
inline void appendLE32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift <= 24; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void appendBytes(Bytes& out, ByteSpan data) { out.insert(out.end(), data.begin(), data.end()); }

inline void appendText(Bytes& out, std::string_view text) { appendBytes(out, asBytes(text)); }

/// Unchecked big-endian loads; the caller has checked the length.
inline std::uint16_t loadBE16(const std::uint8_t* p) {
    // p[0] and p[1] are promoted to int before the shift, so the high byte is not lost; the cast
    // narrows the result back to 16 bits.
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t loadBE32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits before shifting, since a promoted int shifted left by 24
    // could overflow into the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
inline std::uint64_t loadBE64(const std::uint8_t* p) {
    // Two 32-bit halves, with the first four bytes forming the high word.
    return (std::uint64_t{loadBE32(p)} << 32) | loadBE32(p + 4);
}
inline std::uint32_t loadLE32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

inline void storeBE16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
inline void storeBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

/// @brief Bounds-checked sequential reader over a byte span. Every read past the end
/// yields nothing and leaves the reader failed, so a decoder can read a whole header and
/// check once.
class ByteReader {
public:
    explicit ByteReader(ByteSpan data) : data(data) {}

    std::optional<std::uint8_t> u8() {
        if (!need(1)) return std::nullopt;
        return data[pos++];
    }
    std::optional<std::uint16_t> be16() {
        if (!need(2)) return std::nullopt;
        auto v = loadBE16(data.data() + pos);
        pos += 2;
        return v;
    }
    std::optional<std::uint32_t> be32() {
        if (!need(4)) return std::nullopt;
        auto v = loadBE32(data.data() + pos);
        pos += 4;
        return v;
    }
    std::optional<std::uint64_t> be64() {
        if (!need(8)) return std::nullopt;
        auto v = loadBE64(data.data() + pos);
        pos += 8;
        return v;
    }
    std::optional<std::uint32_t> le32() {
        if (!need(4)) return std::nullopt;
        auto v = loadLE32(data.data() + pos);
        pos += 4;
        return v;
    }
    // The returned span views the reader's data without copying, so it is valid only while the
    // underlying buffer lives.
    std::optional<ByteSpan> bytes(std::size_t count) {
        if (!need(count)) return std::nullopt;
        auto v = data.subspan(pos, count);
        pos += count;
        return v;
    }
    /// Everything not read yet.
    ByteSpan rest() const { return data.subspan(pos); }
    std::size_t remaining() const { return data.size() - pos; }
    std::size_t offset() const { return pos; }
    bool failed() const { return fail; }

private:
    // Written as count > size - pos, not pos + count > size, so a huge count cannot wrap around;
    // pos never exceeds the size, so the subtraction cannot underflow. Once fail is set, every
    // later read is refused even if it would fit.
    bool need(std::size_t count) {
        if (fail || count > data.size() - pos) {
            fail = true;
            return false;
        }
        return true;
    }

    ByteSpan data;
    std::size_t pos = 0;
    bool fail = false;
};

}  // namespace velmora
