#pragma once

#include <functional>

#include "sound/SampleBuffer.h"

namespace velmora {

/// @brief A source of the machine's system sound (what the speakers play). The capturer
/// starts it with each session and stops it with the session; the source calls `deliver`
/// with each block on a thread of its own and keeps going through outages by itself.
class SystemSoundSource {
  public:
    using Deliver = std::function<void(SampleBuffer)>;

    virtual ~SystemSoundSource() = default;

    /// Starts recording (again); blocks go to `deliver` until stop(). Does not block on the
    /// sound server: connecting happens in the background.
    virtual void start(Deliver deliver) = 0;
    /// Stops recording. No call to the last `deliver` starts after stop() returns.
    virtual void stop() = 0;
};

}  // namespace velmora
