#pragma once

#include <optional>
#include <string>

#include "protocol/CommandMessage.h"

namespace velmora {

/// @brief The line the viewer shows for a classroom command it does not carry out. The
/// reference student never shuts down, restarts, opens programs, deletes or changes settings:
/// it only says what a real student would do. The admin password is never part of the line.
/// None for the lock (the cover shows it), the stream, relay, probe and handshake messages.
std::optional<std::string> commandNotice(const CommandMessage& message);

}  // namespace velmora
