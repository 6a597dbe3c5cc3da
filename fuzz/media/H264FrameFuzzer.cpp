// The encoded video frame reader and the parameter-set scanners.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "media/MediaPayload.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSpan input(data, size);
    // Only a frame that unpacks is re-packed, with its optional parameter sets passed as views
    // into the frame's own bytes.
    if (auto frame = MediaPayload::unpackH264Frame(input)) {
        FUZZ_CHECK(!frame->annexB.empty());
        std::optional<ByteSpan> sps, pps;
        if (frame->sps) sps = ByteSpan(*frame->sps);
        if (frame->pps) pps = ByteSpan(*frame->pps);
        Bytes again = MediaPayload::packH264Frame(frame->annexB, frame->key, sps, pps);
        // This compares against the first decode, not the raw input, so pack may normalise the
        // bytes.
        FUZZ_CHECK(MediaPayload::unpackH264Frame(again) == frame);
    }
    // Both scanners run on every input, whether or not it is a frame, and any set they return must
    // pass isParameterSetNAL.
    auto annexB = MediaPayload::extractParameterSets(input);
    auto avcc = MediaPayload::extractParameterSetsFromAVCC(input);
    for (const auto* sets : {&annexB, &avcc}) {
        if (sets->sps) FUZZ_CHECK(MediaPayload::isParameterSetNAL(*sets->sps));
        if (sets->pps) FUZZ_CHECK(MediaPayload::isParameterSetNAL(*sets->pps));
    }
    return 0;
}
