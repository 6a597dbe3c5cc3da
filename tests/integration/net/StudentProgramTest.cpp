// The velmora-student program as scripts and the demo run it: arguments, the status file and
// its JSON, a clean exit on SIGTERM.

#include <nlohmann/json.hpp>

#include "NetTestSupport.h"
#include "protocol/RelayPayloads.h"

namespace velmora::testing {
namespace {

class StudentProgramTest : public NetTest {
  protected:
    // Reads only the first line of the status file and parses it with exceptions turned off. A
    // missing file, an empty file or a line that does not parse (for example one caught
    // half-written) gives nullopt, so a waitUntil poll simply tries again.
    std::optional<nlohmann::json> statusFile() const {
        std::ifstream in(statusPath);
        std::string line;
        if (!std::getline(in, line)) return std::nullopt;
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded()) return std::nullopt;
        return json;
    }

    // The name includes this test process's pid, so separate test binaries running at once do not
    // share a status file.
    std::filesystem::path statusPath = std::filesystem::temp_directory_path() /
                                       ("velmora-student-status-" + std::to_string(::getpid()));
};

TEST_F(StudentProgramTest, RunsAsARelayOverTLSAndReportsItsCounters) {
    setPIN("2222");  // this side's PIN; the program gets its own on the command line
    // Removing any earlier file means the wait below can only succeed on a status written by this
    // child.
    std::filesystem::remove(statusPath);
    // Port 0 leaves the choice of port to the program. The port it actually bound is read back
    // from the status JSON.
    ChildProcess student(
        {VELMORA_STUDENT_PROGRAM, "--port", "0", "--bind", "127.0.0.1", "--role", "relay", "--id",
         "relay-7", "--name", "Relay Seven", "--classroom-pin", "2222", "--status-file",
         statusPath.string(), "--status-interval", "50", "--no-advertise"},
        "");
    // The test polls until a whole, parseable status line exists. On timeout, the child's output
    // goes into the failure message.
    ASSERT_TRUE(waitUntil([&] { return statusFile().has_value(); })) << student.output();
    const nlohmann::json first = *statusFile();
    EXPECT_EQ(first["role"], "relay");
    EXPECT_EQ(first["id"], "relay-7");
    EXPECT_EQ(first["tls"], true);
    // The status must report the bound port, never the requested 0; every connection below depends
    // on that value.
    const std::uint16_t port = first["port"];
    ASSERT_NE(port, 0);

    // Connects as a console over WebSocket. The relay's own hello reply is what carries its
    // register payload.
    auto [connection, probe] = connectionTo(PeerTransport::endpoint("127.0.0.1", port),
                                            PeerTransport::webSocketParameters());
    connection.start();
    connection.send(CommandMessage::hello(PeerNodeRole::teacher, "teacher-1", "TeacherApp"));
    // The test waits for the pong before reading any counters, because the pong shows that both
    // the hello and the ping have been handled.
    connection.send(CommandMessage(CommandType::ping, "", "", std::string("1.5")));
    ASSERT_TRUE(waitUntil([&] { return probe.firstOfType(CommandType::pong).has_value(); }));
    const auto hello = probe.firstOfType(CommandType::hello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->senderName, "Relay Seven");
    auto announced = RelayRegisterPayload::decode(hello->payload, "", "");
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->role, PeerNodeRole::relay);
    // The port announced in the hello must match the one in the status file.
    EXPECT_EQ(announced->listenPort, port);

    // A zero exit status on termination is required. The status read after exit then holds the
    // final counters: one hello, one ping and one ready connection.
    EXPECT_EQ(student.terminate(), 0);
    const auto last = statusFile();
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["commands"]["byType"]["hello"], 1);
    EXPECT_EQ((*last)["commands"]["byType"]["ping"], 1);
    EXPECT_EQ((*last)["connections"]["ready"], 1);
    EXPECT_EQ(student.output().find("2222"), std::string::npos);  // the PIN is never printed
    std::filesystem::remove(statusPath);
}

// /proc/<pid>/cmdline holds the arguments separated by NUL bytes. A find on the whole string
// therefore matches text inside any single argument.
std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The PIN is tried in both forms: as a separate value and joined to the option with '='.
TEST_F(StudentProgramTest, BlanksItsPINInTheCommandLineAndStillUsesIt) {
    setPIN("48151623");
    for (std::vector<std::string> pinArguments :
         {std::vector<std::string>{"--classroom-pin", "48151623"}, {"--classroom-pin=48151623"}}) {
        SCOPED_TRACE(pinArguments[0]);
        std::filesystem::remove(statusPath);
        std::vector<std::string> arguments = {
            VELMORA_STUDENT_PROGRAM, "--port",        "0", "--bind", "127.0.0.1", "--status-file",
            statusPath.string(),     "--no-advertise"};
        arguments.insert(arguments.begin() + 3, pinArguments.begin(), pinArguments.end());
        ChildProcess student(arguments, "");
        ASSERT_TRUE(waitUntil([&] { return statusFile().has_value(); })) << student.output();
        // The command line is read only after the status file exists. By then the option names
        // must still be there but the PIN digits must be gone.
        const std::string commandLine = commandLineOf(student.processID());
        EXPECT_NE(commandLine.find("--classroom-pin"), std::string::npos);
        EXPECT_NE(commandLine.find("--status-file"), std::string::npos);
        EXPECT_EQ(commandLine.find("48151623"), std::string::npos);

        // The PIN was read before it was blanked: a console holding it gets in over TLS.
        const nlohmann::json status = *statusFile();
        EXPECT_EQ(status["tls"], true);
        auto [connection, probe] =
            connectionTo(PeerTransport::endpoint("127.0.0.1", status["port"].get<std::uint16_t>()),
                         PeerTransport::webSocketParameters());
        connection.start();
        // This sends a ping with no hello first. A pong proves that the PSK the program derived
        // from its blanked argument matches the one set on this side.
        connection.send(CommandMessage(CommandType::ping, "", "", std::string("2.5")));
        EXPECT_TRUE(waitUntil([&] { return probe.firstOfType(CommandType::pong).has_value(); }));
        EXPECT_EQ(student.terminate(), 0);
    }
    std::filesystem::remove(statusPath);
}

// Each case is rejected with exit status 2 and the usage text. The cases are: a role the program
// does not accept, a port above 65535, an unknown option, and an option missing its value.
TEST_F(StudentProgramTest, RefusesBadArguments) {
    for (std::vector<std::string> arguments : {std::vector<std::string>{"--role", "teacher"},
                                               {"--port", "70000"},
                                               {"--bogus"},
                                               {"--name"}}) {
        // The program path is put first, so arguments[1] is always the offending argument named in
        // the failure messages.
        arguments.insert(arguments.begin(), VELMORA_STUDENT_PROGRAM);
        ChildProcess student(arguments, "");
        EXPECT_EQ(student.wait(), 2) << arguments[1];
        EXPECT_TRUE(student.printed("usage: velmora-student")) << arguments[1];
    }
}

}  // namespace
}  // namespace velmora::testing
