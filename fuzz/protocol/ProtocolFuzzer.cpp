// Feeds arbitrary bytes to every reader of the control protocol: the envelope decoder and the
// strict and tolerant payload readers. Whatever decodes must encode again and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "ops/DiagLog.h"
#include "platform/Clock.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"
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

namespace {

std::shared_ptr<SettingsStore> withoutPIN;
std::shared_ptr<SettingsStore> withPIN;

// Any eight bytes as a time stamp, NaN and infinities included: the window arithmetic must
// refuse what it cannot represent without undefined behaviour.
void checkTimeStamp(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double)) return;
    double stamp = 0;
    std::memcpy(&stamp, data, sizeof stamp);
    (void)ClassroomAuth::timeWindow(stamp);
    Settings::setShared(withPIN);
    const auto tag = ClassroomAuth::computeAuthTag(CommandType::lock, "", {}, stamp, "4812");
    (void)ClassroomAuth::verify(
        CommandMessage::withFields(CommandType::lock, "", "", std::nullopt, stamp, tag));
    Settings::setShared(withoutPIN);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Mostly without a PIN, so every message that parses (apart from the two high-risk types)
    // comes back and the round trip below sees it. Refusals are logged into a scratch folder.
    DiagLog::setDirectoryForTesting(std::filesystem::temp_directory_path() /
                                    "velmora-protocol-fuzz");
    withoutPIN = std::make_shared<MemorySettingsStore>();
    withPIN = std::make_shared<MemorySettingsStore>();
    withPIN->set(ClassroomAuth::pinSettingKey, std::string("4812"));
    Settings::setShared(withoutPIN);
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
    checkTimeStamp(data, size);
    return 0;
}
