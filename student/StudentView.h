#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "StudentPeer.h"

namespace velmora {

/// @brief What --view adds to the student: the window (StudentViewer) with the lock cover and
/// the command lines, and the broadcast's sound played through PulseAudio (SoundPlayer),
/// both tied to one playout clock.
class StudentView {
  public:
    struct Options {
        std::string title;
        bool fullscreen = false;
        std::string lockText = "螢幕已由老師鎖定";
        bool sound = true;
        std::string soundSink;  // empty: the default sink
    };

    /// Opens the window and the sound output and points `config`'s picture, sound and command
    /// callbacks at them. None (with the reason in `error`) without a window; without sound it
    /// shows the picture and says why in its status.
    static std::unique_ptr<StudentView> open(const Options& options, StudentConfig& config,
                                             std::string* error);
    ~StudentView();
    StudentView(const StudentView&) = delete;
    StudentView& operator=(const StudentView&) = delete;

    /// The window's events and drawing, waiting at most `longest` for them; false once it was
    /// closed. The opening thread only.
    bool pump(std::chrono::milliseconds longest);
    /// Ends the waiting or the next pump(). Any thread.
    void close();
    /// The "view" and "sound" members of the status object, as JSON text without braces.
    std::string statusMembers() const;

  private:
    struct Parts;
    explicit StudentView(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts;
};

}  // namespace velmora
