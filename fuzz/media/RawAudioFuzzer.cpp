// The raw audio packet reader.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "media/MediaPayload.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto audio = MediaPayload::unpackAudio(ByteSpan(data, size));
    if (!audio) return 0;
    // Every byte after the fixed header is taken as PCM, with nothing left over.
    FUZZ_CHECK(audio->pcm.size() + MediaPayload::audioHeaderSize == size);
    // Packing the PCM again with the format that was read must give back an equal packet.
    FUZZ_CHECK(MediaPayload::unpackAudio(MediaPayload::packAudio(audio->pcm, audio->format)) ==
               audio);
    return 0;
}
