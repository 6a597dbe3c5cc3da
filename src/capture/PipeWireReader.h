#pragma once

// Internal to the portal screen source: a PipeWire video stream read on its own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "capture/BgraImage.h"
#include "capture/CaptureError.h"

namespace velmora::portal {

/// @brief What the reader hands out, on its own thread: each new picture (valid only during
/// the call; B, G, R, A byte order) and the end of the stream.
struct PictureHandlers {
    std::function<void(const BgraView&)> onPicture;
    std::function<void(const std::string&)> onEnd;
};

/// @brief A video stream of one PipeWire node, reached through a remote's file descriptor
/// (the portal's OpenPipeWireRemote), in shared memory, 32-bit RGB formats. The compositor
/// sends a buffer only when the output changed, so every picture is a damaged one.
class PipeWireReader {
  public:
    /// Takes `fd` (closed also on failure) and starts reading `nodeID`.
    static CaptureResult<std::unique_ptr<PipeWireReader>> open(int fd, std::uint32_t nodeID,
                                                               PictureHandlers handlers);
    /// Stops the thread: no handler runs after this returns.
    ~PipeWireReader();
    PipeWireReader(const PipeWireReader&) = delete;
    PipeWireReader& operator=(const PipeWireReader&) = delete;

    struct State;

  private:
    explicit PipeWireReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state;
};

}  // namespace velmora::portal
