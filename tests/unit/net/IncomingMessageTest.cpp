/*
 * Checks that classifyIncoming picks a kind from a message's first four bytes only when the
 * message is long enough for that kind, and treats everything else as a command.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/IncomingMessage.h"

namespace velmora {
namespace {

// Fills the message with 0x01 and copies as much of the magic as fits, so an empty magic with size
// 0 gives an empty message.
Bytes messageOf(std::string_view magic, std::size_t size) {
    Bytes bytes(size, 0x01);
    std::copy(magic.begin(), magic.begin() + std::min(magic.size(), size), bytes.begin());
    return bytes;
}

TEST(IncomingMessageTest, ClassifiesByMagicAndLengthWithFallThrough) {
    struct Case {
        std::string_view magic;
        std::size_t size;
        IncomingKind kind;
    };
    // Each pair sits on a boundary: VLS2 at 16 bytes is soundCast, while at 15 bytes it falls back
    // to command.
    const Case cases[] = {
        {"VLS2", 16, IncomingKind::soundCast},    {"VLS2", 15, IncomingKind::command},
        {"APAU", 28, IncomingKind::airPlayAudio}, {"APAU", 27, IncomingKind::command},
        {"VLAU", 15, IncomingKind::rawAudio},     {"VLAU", 14, IncomingKind::command},
        {"APVD", 24, IncomingKind::multiDisplay}, {"APVD", 23, IncomingKind::command},
        {"VLT2", 18, IncomingKind::tierPacket},   {"VLT2", 17, IncomingKind::command},
        {"VLFR", 5, IncomingKind::wireFrame},     {"VLFR", 4, IncomingKind::command},
        {"VLHV", 100, IncomingKind::command},     {"{\"ty", 40, IncomingKind::command},
        {"", 0, IncomingKind::command},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classifyIncoming(messageOf(c.magic, c.size)), c.kind) << c.magic << " " << c.size;
    }
}

}  // namespace
}  // namespace velmora
