#pragma once

// Keeps the test's X screen moving: a thread paints a block of fresh noise onto the root window
// about 30 times a second, so the broadcaster has a new, sizeable picture for every frame.

#include <xcb/xcb.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace velmora::testing {

class ScreenAnimator {
  public:
    static constexpr int width = 256;
    static constexpr int height = 200;

    ScreenAnimator() {
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection) != 0) return;
        screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        gc = xcb_generate_id(connection);
        xcb_create_gc(connection, gc, screen->root, 0, nullptr);
        painter = std::thread([this] { paint(); });
    }
    ~ScreenAnimator() {
        running = false;
        if (painter.joinable()) painter.join();
        xcb_disconnect(connection);
    }
    bool ok() const { return screen != nullptr; }

  private:
    void paint() {
        std::mt19937 noise(7);
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
        for (int n = 0; running; ++n) {
            for (auto& pixel : pixels) pixel = noise() & 0x3F3F3Fu;
            const auto x = static_cast<std::int16_t>(n * 8 % 512);
            xcb_put_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, width, height, x,
                          100, 0, screen->root_depth,
                          static_cast<std::uint32_t>(pixels.size() * sizeof(std::uint32_t)),
                          reinterpret_cast<const std::uint8_t*>(pixels.data()));
            xcb_flush(connection);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    }

    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_gcontext_t gc = 0;
    std::atomic<bool> running{true};
    std::thread painter;
};

}  // namespace velmora::testing
