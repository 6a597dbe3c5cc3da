// The JSON form of a display descriptor.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzCheck.h"
#include "media/DisplayDescriptor.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto display = DisplayDescriptor::fromJSON(text);
    if (!display) return 0;
    (void)display->displayTitle();
    // Non-finite scale factors (from an overflowing literal) have no JSON form to come back from.
    if (std::isfinite(display->scaleFactor)) {
        FUZZ_CHECK(DisplayDescriptor::fromJSON(display->toJSON()) == display);
    }
    return 0;
}
