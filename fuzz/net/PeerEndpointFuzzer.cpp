// Endpoint URL parsing and received-message classification on arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "net/IncomingMessage.h"
#include "net/PeerEndpoint.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A parsed URL must print back as the exact input, start with its scheme and ://, and have a
    // non-empty host without whitespace, slashes or brackets.
    if (auto url = PeerEndpoint::url(text)) {
        FUZZ_CHECK(url->kind == PeerEndpoint::Kind::url);
        FUZZ_CHECK(url->description() == text);
        FUZZ_CHECK(!url->host.empty());
        FUZZ_CHECK(url->host.find_first_of(" \t\r\n/[]") == std::string::npos);
        FUZZ_CHECK(text.find(url->scheme + "://") == 0);
        (void)url->hostHeader();
    }
    // The host text is arbitrary and unparsed, and formatting it must not crash.
    const PeerEndpoint plain = PeerEndpoint::hostPort(std::string(text), 4477);
    (void)plain.description();
    (void)plain.hostHeader();

    const IncomingKind kind = classifyIncoming(ByteSpan(data, size));
    // Only a command classification may come from fewer than five bytes.
    if (kind != IncomingKind::command) FUZZ_CHECK(size >= 5);
    return 0;
}
