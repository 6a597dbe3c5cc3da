#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/EventLoop.h"
#include "sound/PulseLoop.h"
#include "sound/SystemSoundSource.h"

namespace velmora {

/// @brief The system sound from a PulseAudio server (PipeWire's pulse server serves too):
/// records the monitor of the default sink in the sink's own format, in fragments of about
/// 10 ms, and hands each fragment on as a SampleBuffer. It follows a change of the default
/// sink, and when the server is missing or goes away it logs so once and reconnects every
/// `retryInterval` until the server is back.
///
/// The PulseAudio work runs on a PulseLoop: one of its own ("velmora.pulse"), or the
/// consumer's queue, which then reads the sound itself and is not woken by another thread for
/// every block. start(), stop() and the reconnection timer only take the loop's lock briefly.
/// While the consumer waits for more sound than the next pieces can bring (setFramesWanted),
/// the loop sleeps past them and reads them together, instead of waking for every piece the
/// server pushes.
class PulseSystemSoundSource final : public SystemSoundSource {
  public:
    struct Options {
        std::string server;  // empty: the default server (PULSE_SERVER, else the user's)
        std::chrono::milliseconds fragment{10};
        std::chrono::milliseconds retryInterval{1000};
    };

    /// A source on a PulseAudio thread of its own, made by start() and ended by stop();
    /// reconnection attempts are posted to `retryQueue`.
    PulseSystemSoundSource(EventLoop& retryQueue, Options options);
    explicit PulseSystemSoundSource(EventLoop& retryQueue)
        : PulseSystemSoundSource(retryQueue, Options{}) {}
    /// A source on `loop`, the consumer's own queue: its blocks are delivered on that queue's
    /// thread, and start(), stop() and the retries are meant to run there too. The loop must
    /// outlive the source's last stop().
    PulseSystemSoundSource(PulseLoop& loop, Options options);
    explicit PulseSystemSoundSource(PulseLoop& loop) : PulseSystemSoundSource(loop, Options{}) {}
    ~PulseSystemSoundSource() override;
    PulseSystemSoundSource(const PulseSystemSoundSource&) = delete;
    PulseSystemSoundSource& operator=(const PulseSystemSoundSource&) = delete;

    void start(Deliver deliver) override;
    void stop() override;
    void setFramesWanted(std::size_t frames) override;
    void dropSilenceAfter(std::uint64_t blocksSeen) override;

    /// The PulseAudio source being recorded (a sink's monitor), or "" while none is.
    std::string recordedSourceName() const;

    /// Whether the system sound can be recorded now: connects to `server` (empty: the
    /// default) and looks for the default sink's monitor, waiting at most `timeout`. Nothing
    /// when it can; else why not. Blocks the calling thread.
    static std::optional<std::string> probe(
        const std::string& server,
        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  private:
    class Impl;
    std::shared_ptr<Impl> impl;
};

}  // namespace velmora
