#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "LibavDecoders.h"

namespace velmora {

/// @brief The --view window (SDL2): shows the latest decoded picture, scaled to the window.
/// Pictures are offered from the decoding threads and copied; the window lives on the thread
/// that opened it, which calls pump() often.
class StudentViewer {
  public:
    /// Opens the window; none (with the reason in `error`) without a display.
    static std::unique_ptr<StudentViewer> open(const std::string& title, std::string* error);
    ~StudentViewer();
    StudentViewer(const StudentViewer&) = delete;
    StudentViewer& operator=(const StudentViewer&) = delete;

    /// Keeps a copy of the picture for the next pump(). Any thread.
    void offer(const av::PictureView& picture);
    /// Handles the window's events and shows the newest picture. False once the window was
    /// closed. The opening thread only.
    bool pump();
    /// Pictures shown so far. Any thread.
    std::uint64_t presented() const;

  private:
    struct State;
    explicit StudentViewer(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace velmora
