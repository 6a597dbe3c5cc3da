#pragma once

#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::glass {

/// @brief Draws the time strip on the root window of an X server `framesPerSecond` times a
/// second, on a thread of its own, together with a moving block of noise (the encoder's work)
/// below it, in one picture: the screen changes once a frame, as under a playing video. Each stamp
/// is the monotonic time taken just before its strip is sent; after the request the painter waits
/// for the server's answer to a round trip (the picture is then in the screen's memory) and keeps
/// that moment as the stamp's "drawn" time.
///
/// A rate a little off a capture's rate makes the strip's phase sweep evenly against that
/// capture's timer, as real changes of a screen come at any moment; at exactly the capture's
/// rate one phase, lucky or not, would hold for a whole run.
class StripPainter {
  public:
    StripPainter(const std::string& display, double framesPerSecond);

    /// How long the strip's phase takes to sweep a whole frame period of a timer running at
    /// `timerRate` frames a second; none when the two rates are the same.
    static std::optional<double> sweepSeconds(double framesPerSecond, double timerRate);
    ~StripPainter();
    StripPainter(const StripPainter&) = delete;
    StripPainter& operator=(const StripPainter&) = delete;

    bool ok() const { return screen != nullptr; }

    /// The moment the strip with `stamp` was on the screen, in microseconds of the monotonic
    /// clock; nothing for a stamp this painter did not draw lately.
    std::optional<std::uint64_t> drawnAt(std::uint64_t stamp) const;

    /// Microseconds from each stamp to its round trip's answer, so far (and forgets them).
    std::vector<double> takeDrawTimes();

  private:
    void paint(double framesPerSecond);

    static constexpr std::size_t remembered = 256;
    static constexpr int noiseWidth = 256;
    static constexpr int noiseHeight = 200;
    static constexpr int noiseTop = 100;
    static constexpr int canvasWidth = 1280;  // the strip (64 + 1088) and the block's path
    static constexpr int canvasHeight = noiseTop + noiseHeight;
    struct Drawn {
        std::uint64_t stamp = 0;
        std::uint64_t at = 0;
    };

    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_gcontext_t gc = 0;
    mutable std::mutex lock;
    std::array<Drawn, remembered> recent{};  // guarded by lock, a ring by frame number
    std::vector<double> drawTimes;           // guarded by lock
    std::atomic<bool> running{true};
    std::thread painter;
};

}  // namespace velmora::glass
