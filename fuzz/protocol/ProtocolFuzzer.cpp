// Feeds arbitrary bytes to every reader of the control protocol: the envelope decoder and the
// strict and tolerant payload readers. Whatever decodes must encode again and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ops/DiagLog.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/CommandMessage.h"
#include "protocol/RelayPayloads.h"
#include "protocol/StreamTier.h"

using namespace velmora;

namespace {

template <typename T>
void checkRoundTrip(const std::optional<T>& value) {
    if (!value) return;
    const auto json = value->toJSON();
    if (!json) std::abort();  // a value read from JSON can always be written again
    const auto again = T::fromJSON(*json);
    if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // No PIN: every message that parses (apart from the two high-risk types) comes back, so
    // the round trip below sees it. Refusals are logged into a scratch folder.
    DiagLog::setDirectoryForTesting(std::filesystem::temp_directory_path() /
                                    "velmora-protocol-fuzz");
    Settings::setShared(std::make_shared<MemorySettingsStore>());
    ProcessArgs::set({"protocol_fuzzer"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan bytes(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    if (const auto message = CommandMessage::decode(bytes)) {
        const auto wire = message->encoded();
        if (!wire) std::abort();
        const auto again = CommandMessage::decode(*wire);
        if (!again || !(*again == *message)) std::abort();
        (void)message->declaredRole();
        (void)message->isLoopRejected();
    }

    checkRoundTrip(RelayRegisterPayload::fromJSON(text));
    checkRoundTrip(RelayDownstreamTarget::fromJSON(text));
    checkRoundTrip(RelayAssignPayload::fromJSON(text));
    checkRoundTrip(RelayTelemetryPayload::fromJSON(text));
    checkRoundTrip(RelayDegradePayload::fromJSON(text));
    (void)RelayRegisterPayload::decode(text, "id", "name");
    (void)RelayDegradePayload::decode(text);
    (void)streamTierFromFlexibleString(text);
    return 0;
}
