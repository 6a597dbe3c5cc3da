// The TLS-PSK transport against an independent implementation: the openssl command-line tool
// as server (for the console's client) and as client (for the student's listener). A handshake
// that completes proves the suite, the PIN-derived key and the identity.

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "NetTestSupport.h"
#include "protocol/ClassroomAuth.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Lowercase hex, two characters per byte, high nibble first; the byte 0x3A becomes "3a". Empty
// input gives an empty string. This is the key format the tool's -psk option reads.
std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Only these two fixed locations are checked for an executable file; PATH is not searched.
std::optional<std::string> opensslPath() {
    for (const char* candidate : {"/usr/bin/openssl", "/usr/local/bin/openssl"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

class TLSPSKInteropTest : public NetTest {
  protected:
    // setPIN makes the transport under test derive its key from the same PIN that keyHex hands to
    // the tool.
    void SetUp() override {
        NetTest::SetUp();
        auto path = opensslPath();
        if (!path) GTEST_SKIP() << "the openssl command-line tool is not installed";
        openssl = *path;
        setPIN(pin);
    }

    // The hex form of the key derived from pin, so the tool and the code under test share one key.
    std::string keyHex() const { return hexOf(ClassroomAuth::derivedKeyData(pin)); }

    const std::string pin = "7315";
    std::string openssl;
};

// -nocert leaves the server with PSK only, and -naccept 1 makes it exit after one connection.
TEST_F(TLSPSKInteropTest, ConsoleCompletesTheHandshakeWithOpenSSLServer) {
    const std::uint16_t port = freePort();
    ChildProcess server(
        {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-nocert", "-psk",
         keyHex(), "-psk_identity", std::string(ClassroomAuth::pskIdentity), "-cipher",
         std::string(PeerTLSOptions::cipherSuite), "-naccept", "1"},
        "");
    // Waiting for ACCEPT ensures the server is listening before the console connects.
    ASSERT_TRUE(waitUntil([&] { return server.printed("ACCEPT"); })) << server.output();

    auto [connection, probe] = connectionTo(PeerTransport::endpoint("127.0.0.1", port),
                                            PeerTransport::webSocketParameters());
    connection.start();
    // The tool answers no WebSocket upgrade, but it prints the request it decrypted.
    ASSERT_TRUE(waitUntil([&] { return server.printed("Upgrade: websocket"); })) << server.output();
    // The negotiated cipher name confirms that the handshake used exactly this suite.
    EXPECT_TRUE(server.printed("CIPHER is PSK-AES128-GCM-SHA256")) << server.output();
    EXPECT_TRUE(server.printed("GET / HTTP/1.1")) << server.output();
    EXPECT_TRUE(server.printed("Host: 127.0.0.1:" + std::to_string(port))) << server.output();
    // No upgrade reply ever comes back, so the connection must never reach ready even though TLS
    // succeeded.
    EXPECT_FALSE(probe.sawState(PeerConnectionState::ready));
}

// The server holds a key derived from a different PIN. The handshake must fail: the connection is
// lost exactly once, reaches failed, and the server never decrypts a request.
TEST_F(TLSPSKInteropTest, ConsoleFailsAgainstOpenSSLServerWithAnotherKey) {
    const std::uint16_t port = freePort();
    const std::string otherKey = hexOf(ClassroomAuth::derivedKeyData("0000"));
    ChildProcess server(
        {openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-nocert", "-psk",
         otherKey, "-psk_identity", std::string(ClassroomAuth::pskIdentity), "-cipher",
         std::string(PeerTLSOptions::cipherSuite), "-naccept", "1"},
        "");
    ASSERT_TRUE(waitUntil([&] { return server.printed("ACCEPT"); })) << server.output();
    auto [connection, probe] = connectionTo(PeerTransport::endpoint("127.0.0.1", port),
                                            PeerTransport::webSocketParameters());
    connection.start();
    ASSERT_TRUE(waitUntil([&] { return probe.lost() == 1; }));
    EXPECT_TRUE(probe.sawState(PeerConnectionState::failed));
    EXPECT_FALSE(server.printed("Upgrade: websocket"));
}

// The request is fed to s_client on stdin. -ign_eof keeps the client open after stdin ends so it
// can print the reply. -tls1_2 matters because -cipher selects TLS 1.2 suites.
TEST_F(TLSPSKInteropTest, StudentListenerAcceptsOpenSSLClientAndUpgrades) {
    StudentPeer& student = startStudent(PeerTransport::webSocketParameters());
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ChildProcess client(
        {openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(student.listenPort()),
         "-psk", keyHex(), "-psk_identity", std::string(ClassroomAuth::pskIdentity), "-cipher",
         std::string(PeerTLSOptions::cipherSuite), "-tls1_2", "-ign_eof"},
        request);
    ASSERT_TRUE(waitUntil([&] { return client.printed("HTTP/1.1 101 Switching Protocols"); }))
        << client.output();
    // This is the Sec-WebSocket-Accept value for the request's key. Seeing it shows the listener
    // decrypted the request and answered the upgrade correctly.
    EXPECT_TRUE(client.printed("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")) << client.output();
    EXPECT_TRUE(client.printed("PSK-AES128-GCM-SHA256")) << client.output();
    // The student must also count the tool's connection as ready, not merely upgraded.
    ASSERT_TRUE(waitUntil([&] { return student.status().connectionsReady == 1; }));
}

}  // namespace
}  // namespace velmora::testing
