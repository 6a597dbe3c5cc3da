#pragma once

#include <string>
#include <string_view>

namespace velmora {

/// Every diagnostic line of the sound path starts with this prefix.
inline constexpr std::string_view soundCastLogPrefix = "SoundCast v2.5 ";

/// Writes "SoundCast v2.5 " + message to the diagnostic log.
void soundCastLog(std::string_view message);

}  // namespace velmora
