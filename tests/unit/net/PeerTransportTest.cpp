/*
 * Checks how PeerTransport turns a host and port into an endpoint, how PeerEndpoint parses
 * WebSocket URLs, and which connection parameters it hands out. A fixture gives each test a fresh
 * in-memory settings store and a command line of just the program name. Both the TLS setting and a
 * --disable-tls argument change the scheme and parameters on every call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/PeerEndpoint.h"
#include "net/PeerTransport.h"
#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "protocol/ClassroomAuth.h"

namespace velmora {
namespace {

class PeerTransportTest : public ::testing::Test {
  protected:
    // Installed as the shared store before each test body, so settings written through store are
    // what PeerTransport reads.
    void SetUp() override { Settings::setShared(store); }

    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();
    ScopedProcessArgs arguments{{"velmora-teacher"}};
};

TEST_F(PeerTransportTest, EndpointURLs) {
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* url;
    };
    // Surrounding whitespace is trimmed, port 0 means the default 4477, and a bare IPv6 address
    // gets brackets in the URL.
    const Case cases[] = {
        {"  10.0.0.5 \n", 0, "ws://10.0.0.5:4477/"},
        {"192.168.1.20", 4477, "ws://192.168.1.20:4477/"},
        {"fe80::1", 4477, "ws://[fe80::1]:4477/"},
        {"[fe80::1]", 5000, "ws://[fe80::1]:5000/"},  // bracketed once only
        {"student-01.local", 4477, "ws://student-01.local:4477/"},
    };
    for (const Case& c : cases) {
        const PeerEndpoint endpoint = PeerTransport::endpoint(c.host, c.port);
        EXPECT_EQ(endpoint.kind, PeerEndpoint::Kind::url) << c.host;
        EXPECT_EQ(endpoint.description(), c.url) << c.host;
    }
    // The stored host stays unbracketed; only the URL text and the Host header add brackets.
    const PeerEndpoint v6 = PeerTransport::endpoint("fe80::1");
    EXPECT_EQ(v6.host, "fe80::1");
    EXPECT_EQ(v6.port, 4477);
    EXPECT_EQ(v6.hostHeader(), "[fe80::1]");
}

TEST_F(PeerTransportTest, HostsThatAreNoURLFallBackToHostAndPort) {
    // A scoped IPv6 address is not URL text ("%" must start an escape); nor are inner blanks.
    const PeerEndpoint scoped = PeerTransport::endpoint(" fe80::1%eth0 ", 0);
    EXPECT_EQ(scoped.kind, PeerEndpoint::Kind::hostPort);
    EXPECT_EQ(scoped.host, "fe80::1%eth0");
    EXPECT_EQ(scoped.port, 4477);
    EXPECT_EQ(scoped.description(), "[fe80::1%eth0]:4477");
    EXPECT_EQ(scoped.hostHeader(), "[fe80::1]");

    // Brackets around a scoped address are stripped from the host before the fallback.
    const PeerEndpoint bracketedScope = PeerTransport::endpoint("[fe80::1%eth0]", 4477);
    EXPECT_EQ(bracketedScope.kind, PeerEndpoint::Kind::hostPort);
    EXPECT_EQ(bracketedScope.host, "fe80::1%eth0");

    const PeerEndpoint blanks = PeerTransport::endpoint("my host", 4477);
    EXPECT_EQ(blanks.kind, PeerEndpoint::Kind::hostPort);
    EXPECT_EQ(blanks.description(), "my host:4477");
}

TEST_F(PeerTransportTest, URLParsing) {
    // Brackets are removed from the parsed host, and a ws URL without a port takes 80.
    auto url = PeerEndpoint::url("wss://[::1]:4477/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "wss");
    EXPECT_EQ(url->host, "::1");
    EXPECT_EQ(url->port, 4477);
    EXPECT_EQ(PeerEndpoint::url("ws://host")->port, 80);
    EXPECT_EQ(PeerEndpoint::url("ws://h%41st:1/")->host, "h%41st");
    // Refused in turn: an empty host, a blank in the host, a port above 65535, a non-digit port,
    // an unbracketed IPv6 address, a scope escape inside brackets, no scheme, an unclosed bracket,
    // a cut-off escape and a blank in the path.
    for (const char* bad :
         {"ws://:4477/", "ws://a b:1/", "ws://h:99999/", "ws://h:12x/", "ws://fe80::1:4477/",
          "ws://[fe80::1%25eth0]:1/", "host:4477", "ws://[::1/", "ws://h%4:1/", "ws://h:1/a b"}) {
        EXPECT_FALSE(PeerEndpoint::url(bad)) << bad;
    }
}

TEST_F(PeerTransportTest, EncryptionFollowsTheClassroomSettingsAtEachCall) {
    // No PIN: no TLS even when switched on.
    store->set("velmora.transport.tls", true);
    // The TLS switch alone is not enough: without a PIN the scheme stays ws.
    EXPECT_EQ(PeerTransport::endpoint("10.0.0.5", 0).description(), "ws://10.0.0.5:4477/");
    EXPECT_FALSE(PeerTransport::webSocketParameters().tls);

    store->set("velmora.classroom.pin", std::string("2468"));
    EXPECT_EQ(PeerTransport::endpoint("10.0.0.5", 0).description(), "wss://10.0.0.5:4477/");
    const auto parameters = PeerTransport::webSocketParameters();
    ASSERT_TRUE(parameters.tls);
    // The preshared key is the PIN's derived key, 32 bytes long.
    EXPECT_EQ(parameters.tls->presharedKey, ClassroomAuth::derivedKeyData("2468"));
    EXPECT_EQ(parameters.tls->presharedKey.size(), 32u);
    EXPECT_EQ(parameters.tls->pskIdentity, ClassroomAuth::pskIdentity);
    EXPECT_EQ(PeerTLSOptions::cipherSuite, "PSK-AES128-GCM-SHA256");
    EXPECT_EQ(PeerTLSOptions::cipherSuiteCode, 0x00A8);

    {
        // The --disable-tls argument wins over both the switch and the PIN while it is in place.
        ScopedProcessArgs disabled({"velmora-teacher", "--disable-tls"});
        EXPECT_FALSE(PeerTransport::webSocketParameters().tls);
        EXPECT_EQ(PeerTransport::endpoint("10.0.0.5", 0).scheme, "ws");
    }
    // With the PIN still set, turning the switch off is enough to drop TLS.
    store->set("velmora.transport.tls", false);
    EXPECT_FALSE(PeerTransport::webSocketParameters().tls);
}

TEST_F(PeerTransportTest, ConnectionParameters) {
    const PeerTransportParameters p = PeerTransport::webSocketParameters();
    EXPECT_TRUE(p.noDelay);
    EXPECT_TRUE(p.keepAlive);
    EXPECT_EQ(p.keepAliveIdle.count(), 5);
    EXPECT_EQ(p.keepAliveInterval.count(), 2);
    EXPECT_EQ(p.keepAliveCount, 3);
    EXPECT_EQ(p.webSocketVersion, 13);
    EXPECT_TRUE(p.autoReplyPing);
    EXPECT_EQ(p.maximumMessageSize, 16u * 1024 * 1024);
    EXPECT_TRUE(p.allowLocalEndpointReuse);
    EXPECT_EQ(PeerTransport::serviceType, "_classroom-ctrl._tcp.");
    EXPECT_EQ(PeerTransport::defaultPort, 4477);
}

}  // namespace
}  // namespace velmora
