/*
 * Opens the window and, unless turned off, the sound output, both tied to one shared playout
 * clock, and points the student's picture, command and sound callbacks at them. Decoded pictures
 * go to the viewer, lock and unlock messages move its cover, other commands may show as a line,
 * and sound blocks go to the player. pump() and close() pass straight to the viewer.
 * statusMembers() gathers both sides' counters into two JSON members for the status line.
 */
#include "StudentView.h"

#include <iostream>
#include <nlohmann/json.hpp>

#include "CommandNotice.h"
#include "PlayoutClock.h"
#include "SoundPlayer.h"
#include "StudentViewer.h"

namespace velmora {

// Owns everything the view opened; the clock is handed to the viewer and the player so both work
// from the same one.
struct StudentView::Parts {
    std::shared_ptr<PlayoutClock> clock = std::make_shared<PlayoutClock>();
    std::unique_ptr<StudentViewer> viewer;
    std::unique_ptr<SoundPlayer> player;  // none with --no-sound or without a sound server
    // Tells "sound turned off" apart from "sound failed to open", so that the status can give the
    // right reason.
    bool soundWanted = true;
    std::string soundError;
};

std::unique_ptr<StudentView> StudentView::open(const Options& options, StudentConfig& config,
                                               std::string* error) {
    auto parts = std::make_unique<Parts>();
    parts->viewer = StudentViewer::open(
        {options.title, options.fullscreen, options.lockText, parts->clock}, error);
    // StudentViewer::open has already written the reason into `error`.
    if (!parts->viewer) return nullptr;
    parts->soundWanted = options.sound;
    if (options.sound) {
        parts->player = SoundPlayer::open(options.soundSink, parts->clock, &parts->soundError);
        // Failing to open sound is not fatal: the picture is still shown, and soundError is kept
        // for the status.
        if (!parts->player) {
            std::cerr << "velmora-student: no sound: " << parts->soundError << "\n";
        }
    }
    // The callbacks hold raw pointers into Parts, so this StudentView must outlive every call of
    // them.
    StudentViewer* viewer = parts->viewer.get();
    config.onPicture = [viewer](const av::PictureView& picture) { viewer->offer(picture); };
    // Lock and unlock only move the cover. Any other command is shown only when commandNotice
    // gives it a line, and is dropped otherwise.
    config.onCommand = [viewer](const CommandMessage& message) {
        if (message.type == CommandType::lock || message.type == CommandType::unlock) {
            viewer->setLocked(message.type == CommandType::lock);
        } else if (auto line = commandNotice(message)) {
            viewer->showNotice(std::move(*line));
        }
    };
    // Without a player, onSound is left as the config already had it.
    if (SoundPlayer* player = parts->player.get()) {
        config.onSound = [player](SoundBlock block) { player->submit(std::move(block)); };
    }
    return std::unique_ptr<StudentView>(new StudentView(std::move(parts)));
}

StudentView::StudentView(std::unique_ptr<Parts> parts) : parts(std::move(parts)) {}

StudentView::~StudentView() = default;

bool StudentView::pump(std::chrono::milliseconds longest) {
    return parts->viewer->pump(longest);
}

void StudentView::close() {
    parts->viewer->close();
}

std::string StudentView::statusMembers() const {
    const ViewerStatus view = parts->viewer->status();
    nlohmann::json viewJSON{{"presented", view.presented},
                            {"lockCover", view.lockCover},
                            {"covers", view.covers},
                            {"notice", view.notice},
                            {"notices", view.notices}};
    // "enabled" says whether a player opened, not whether sound was asked for.
    nlohmann::json sound{{"enabled", parts->player != nullptr}};
    if (!parts->player) {
        sound["error"] = parts->soundWanted ? parts->soundError : "off (--no-sound)";
    } else {
        const SoundPlayerStatus s = parts->player->status();
        sound["sink"] = s.sink;
        sound["blocksPlayed"] = s.blocksPlayed;
        sound["framesPlayed"] = s.framesPlayed;
        sound["silenceFrames"] = s.silenceFrames;
        sound["lateDrops"] = s.lateDrops;
        sound["overflowDrops"] = s.overflowDrops;
        sound["bufferedFrames"] = s.bufferedFrames;
        if (s.soundDelayUs) sound["delayUs"] = *s.soundDelayUs;
        if (s.pictureDelayUs) sound["pictureDelayUs"] = *s.pictureDelayUs;
        if (s.soundDelayUs && s.pictureDelayUs) {
            // Sound delay minus picture delay; for example, 120000 - 80000 = 40000, which is
            // positive when the sound lags more.
            sound["avOffsetUs"] = *s.soundDelayUs - *s.pictureDelayUs;
        }
        if (!s.error.empty()) sound["error"] = s.error;
    }
    // No braces, because publish() drops the closing brace of the peer's object and appends these
    // members.
    return "\"view\":" + viewJSON.dump() + ",\"sound\":" + sound.dump();
}

}  // namespace velmora
