#pragma once

#include <vector>

namespace velmora {

/// @brief The test chime the teacher plays on the students' speakers: 420 ms at 48 kHz, a
/// C5 then a G5 of 180 ms each with an 8 ms attack and an exponential decay, then 60 ms of
/// silence. The same in both channels.
class TestChime {
  public:
    static constexpr int frameCount = 20'160;
    static constexpr int toneFrames = 8'640;
    static constexpr int attackFrames = 384;

    /// The chime's frames, synthesised once.
    static const std::vector<float>& samples();
};

}  // namespace velmora
