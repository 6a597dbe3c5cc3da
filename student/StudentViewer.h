#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "LibavDecoders.h"
#include "PlayoutClock.h"

namespace velmora {

/// What the window has shown so far.
struct ViewerStatus {
    std::uint64_t presented = 0;  // pictures of the broadcast shown
    bool lockCover = false;       // the lock cover is on the screen now
    std::uint64_t covers = 0;     // times the cover was put up
    std::string notice;           // the latest command line shown, empty before any
    std::uint64_t notices = 0;
};

/// @brief The --view window (SDL2): shows the latest decoded picture, scaled to the window;
/// while the room is locked a full-screen cover with the lock text hides it; a command the
/// student does not carry out is shown as a line at the bottom for a few seconds.
/// Pictures are offered from the decoding threads and copied; the window lives on the thread
/// that opened it, which waits in pump() and is woken by whatever is handed over, so a picture
/// is shown as soon as it is decoded. Shown pictures feed the playout clock, so the sound can
/// follow them.
class StudentViewer {
  public:
    struct Options {
        std::string title = "velmora-student";
        bool fullscreen = false;
        std::string lockText;
        std::shared_ptr<PlayoutClock> clock;  // may be none
    };

    /// Opens the window; none (with the reason in `error`) without a display.
    static std::unique_ptr<StudentViewer> open(const Options& options, std::string* error);
    ~StudentViewer();
    StudentViewer(const StudentViewer&) = delete;
    StudentViewer& operator=(const StudentViewer&) = delete;

    /// Keeps a copy of the picture and wakes pump(). Any thread.
    void offer(const av::PictureView& picture);
    /// Puts the lock cover up or takes it down; wakes pump(). Any thread.
    void setLocked(bool locked);
    /// Shows a line at the bottom; wakes pump(). Any thread.
    void showNotice(std::string text);
    /// Makes the waiting or the next pump() return false. Any thread.
    void close();
    /// Waits at most `longest` for the window's events or something handed over, then handles
    /// them and shows what changed. False once the window was closed. The opening thread only.
    bool pump(std::chrono::milliseconds longest);
    /// Any thread.
    ViewerStatus status() const;

  private:
    struct State;
    explicit StudentViewer(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace velmora
