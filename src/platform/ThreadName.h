#pragma once

#include <string>
#include <string_view>
#include <thread>

namespace velmora {

/// @brief Names threads after their queue label ("velmora.peer.io"). Linux keeps 15 bytes of a
/// thread name; a longer label keeps its "velmora." prefix and the end of the rest, so
/// "velmora.bonjour.browser" shows as "velmora.browser" in top and gdb.
class ThreadName {
  public:
    static constexpr std::size_t maxLength = 15;

    /// The name a thread with this label gets.
    static std::string shortened(std::string_view label);
    /// Names the calling thread.
    static void setCurrent(std::string_view label);
    /// Names another thread of this process.
    static void set(std::thread& thread, std::string_view label);
};

}  // namespace velmora
