#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

/// @brief A capture failure as a value. `description` is the text the teacher is shown.
struct CaptureError {
    enum class Code {
        noXDisplay,            // the display server cannot be reached
        connectionLost,        // the connection to the display server broke while running
        noDisplays,            // the server lists no display at all
        displayNotFound,       // the requested display is not listed
        displayGone,           // the captured display disappeared while running
        unsupportedFormat,     // the screen's pixel format cannot be converted
        grabFailed,            // the server refused to hand out the pixels
        invalidConfiguration,  // size, frame interval or queue depth out of range
        stopped,               // the stream was stopped before the request ran
    };

    Code code = Code::grabFailed;
    std::string description;

    const std::string& localizedDescription() const { return description; }
};

/// @brief Either a value or a CaptureError. Nothing of the capture code throws.
template <typename T>
class CaptureResult {
  public:
    CaptureResult() requires std::is_same_v<T, std::monostate>
    = default;
    CaptureResult(T value) : state(std::move(value)) {}             // NOLINT: implicit by design
    CaptureResult(CaptureError error) : state(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return std::holds_alternative<T>(state); }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<T>(state); }
    const T& value() const& { return std::get<T>(state); }
    T&& value() && { return std::get<T>(std::move(state)); }
    const CaptureError& error() const { return std::get<CaptureError>(state); }

  private:
    std::variant<T, CaptureError> state;
};

/// Success or a CaptureError.
using CaptureStatus = CaptureResult<std::monostate>;

}  // namespace velmora
