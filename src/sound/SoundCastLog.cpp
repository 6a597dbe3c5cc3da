/*
 * Prepends the sound path's prefix to each message and passes the line to DiagLog.
 */
#include "sound/SoundCastLog.h"

#include "ops/DiagLog.h"

namespace velmora {

void soundCastLog(std::string_view message) {
    std::string line(soundCastLogPrefix);
    line += message;
    DiagLog::log(std::move(line));
}

}  // namespace velmora
