/*
 * Checks the byte writers and ByteReader in platform/Bytes.h. Each reader call gives nullopt once
 * the data runs out, and from then on the reader reports failed().
 */
#include <gtest/gtest.h>

#include "platform/Bytes.h"

namespace velmora {
namespace {

TEST(BytesTest, WritersAreBigEndianExceptLE32) {
    Bytes out;
    appendBE16(out, 0x0102);
    appendBE32(out, 0x03040506);
    appendBE64(out, 0x0708090A0B0C0D0Eull);
    appendLE32(out, 44100);
    // 44100 is 0xAC44, so the little-endian form is 0x44, 0xAC, 0, 0, while all the other writers
    // put the most significant byte first.
    EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x44, 0xAC, 0, 0}));
}

TEST(BytesTest, ReaderRoundTripsAndFailsPastTheEnd) {
    Bytes data;
    appendU8(data, 7);
    appendBE16(data, 0xBEEF);
    appendBE32(data, 0xDEADBEEF);
    appendBE64(data, 42);
    appendLE32(data, 48000);
    ByteReader reader(data);
    EXPECT_EQ(reader.u8(), 7);
    EXPECT_EQ(reader.be16(), 0xBEEF);
    EXPECT_EQ(reader.be32(), 0xDEADBEEFu);
    EXPECT_EQ(reader.be64(), 42u);
    EXPECT_EQ(reader.le32(), 48000u);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(reader.u8(), std::nullopt);
    EXPECT_TRUE(reader.failed());
    // A failed reader stays failed even for a zero-length read.
    EXPECT_EQ(reader.bytes(0), std::nullopt);
}

TEST(BytesTest, OversizedLengthDoesNotWrap) {
    Bytes data{1, 2, 3};
    ByteReader reader(data);
    ASSERT_TRUE(reader.u8());
    // With two bytes left, asking for SIZE_MAX must fail instead of letting the position plus the
    // length wrap around to a small value.
    EXPECT_EQ(reader.bytes(SIZE_MAX), std::nullopt);
}

}  // namespace
}  // namespace velmora
