#include "net/IncomingMessage.h"

#include <array>
#include <string_view>

#include "media/AirPlayAudioPacket.h"
#include "media/MediaMagic.h"
#include "media/MediaPayload.h"
#include "media/MultiDisplayStreamPacket.h"

namespace velmora {
namespace {

struct Rule {
    std::size_t minimumSize;
    std::string_view magic;
    IncomingKind kind;
};

// Sizes: the smallest message of each kind that can carry anything (header plus one byte,
// except the sound packet's bare header, a multi-display packet's header, and the wire frame's
// magic plus one byte).
constexpr std::array<Rule, 6> rules{{
    {MediaMagic::soundCastHeaderSize, MediaMagic::soundCast, IncomingKind::soundCast},
    {AirPlayAudioPacket::headerSize, MediaMagic::airPlayAudio, IncomingKind::airPlayAudio},
    {MediaPayload::audioHeaderSize + 1, MediaMagic::rawAudio, IncomingKind::rawAudio},
    {MultiDisplayStreamPacket::headerSize, MediaMagic::multiDisplay, IncomingKind::multiDisplay},
    {MediaMagic::tierHeaderSize + 1, MediaMagic::tierPacket, IncomingKind::tierPacket},
    {5, MediaMagic::wireFrame, IncomingKind::wireFrame},
}};

}  // namespace

IncomingKind classifyIncoming(ByteSpan message) {
    for (const Rule& rule : rules) {
        if (message.size() >= rule.minimumSize && hasMagic(message, rule.magic)) return rule.kind;
    }
    return IncomingKind::command;
}

}  // namespace velmora
