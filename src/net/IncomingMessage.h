#pragma once

#include <cstdint>

#include "platform/Bytes.h"

namespace velmora {

/// The kind of a received WebSocket message, from its length and first four bytes.
enum class IncomingKind : std::uint8_t {
    soundCast,     // "VLS2", at least 16 bytes
    airPlayAudio,  // "APAU", at least 28
    rawAudio,      // "VLAU", at least 15
    multiDisplay,  // "APVD", at least 24
    tierPacket,    // "VLT2", at least 18
    wireFrame,     // "VLFR", at least 5
    command,       // anything else: a control message, or nothing
};

/// Tests in a fixed order and takes the first match. A known magic on a message too short for
/// its kind falls through to the next tests (a 17-byte "VLT2" message ends up as a command).
IncomingKind classifyIncoming(ByteSpan message);

}  // namespace velmora
