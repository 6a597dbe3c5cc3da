#include "StripPainter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <utility>

#include "TimeStrip.h"
#include "platform/Clock.h"

namespace velmora::glass {

StripPainter::StripPainter(const std::string& display, double framesPerSecond) {
    connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) return;
    screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    gc = xcb_generate_id(connection);
    xcb_create_gc(connection, gc, screen->root, 0, nullptr);
    painter = std::thread([this, framesPerSecond] { paint(framesPerSecond); });
}

StripPainter::~StripPainter() {
    running = false;
    if (painter.joinable()) painter.join();
    xcb_disconnect(connection);
}

std::optional<std::uint64_t> StripPainter::drawnAt(std::uint64_t stamp) const {
    std::lock_guard guard(lock);
    for (const auto& drawn : recent)
        if (drawn.stamp == stamp && drawn.at != 0) return drawn.at;
    return std::nullopt;
}

std::vector<double> StripPainter::takeDrawTimes() {
    std::lock_guard guard(lock);
    return std::exchange(drawTimes, {});
}

std::optional<double> StripPainter::sweepSeconds(double framesPerSecond, double timerRate) {
    // The phase moves by the difference of the periods each frame, a whole timer period
    // after 1 / |rate difference| seconds.
    const double beat = std::abs(framesPerSecond - timerRate);
    if (beat < 1e-9) return std::nullopt;
    return 1.0 / beat;
}

void StripPainter::paint(double framesPerSecond) {
    using namespace std::chrono;
    const auto period =
        duration_cast<steady_clock::duration>(duration<double>(1.0 / framesPerSecond));
    auto next = steady_clock::now();
    std::mt19937 noise(7);
    // One picture a frame, the strip and the moving noise block (the encoder's work) in one
    // request: the screen changes once a frame, as under a playing video, and no grab can fall
    // between the two.
    static_assert(TimeStrip::left + TimeStrip::width <= canvasWidth);
    std::vector<std::uint32_t> canvas(static_cast<std::size_t>(canvasWidth) * canvasHeight);
    for (std::size_t frame = 0; running; ++frame) {
        std::fill(canvas.begin(), canvas.end(), 0u);
        const int noiseLeft = static_cast<int>(frame * 8 % 512);
        for (int y = noiseTop; y < noiseTop + noiseHeight; ++y) {
            std::uint32_t* row = canvas.data() + static_cast<std::size_t>(y) * canvasWidth;
            for (int x = noiseLeft; x < noiseLeft + noiseWidth; ++x) row[x] = noise() & 0x3F3F3Fu;
        }
        const std::uint64_t stamp = Clock::monotonicMicros();
        const auto pixels = TimeStrip::draw(stamp);
        for (int y = 0; y < TimeStrip::height; ++y) {
            std::copy_n(pixels.data() + static_cast<std::size_t>(y) * TimeStrip::width,
                        TimeStrip::width,
                        canvas.data() + static_cast<std::size_t>(TimeStrip::top + y) * canvasWidth +
                            TimeStrip::left);
        }
        xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, canvasWidth,
                      canvasHeight, 0, 0, 0, screen->root_depth,
                      static_cast<std::uint32_t>(canvas.size() * sizeof(std::uint32_t)),
                      reinterpret_cast<const std::uint8_t*>(canvas.data()));
        // A round trip: when its answer is here, the server has drawn the picture.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        const std::uint64_t at = Clock::monotonicMicros();
        {
            std::lock_guard guard(lock);
            recent[frame % remembered] = {stamp & ((std::uint64_t{1} << 48) - 1), at};
            drawTimes.push_back(static_cast<double>(at - stamp));
        }
        next += period;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace velmora::glass
