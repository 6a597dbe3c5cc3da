/*
 * Tests the teacher console's argument handling and the PIN strength advice.
 * ConsoleArguments::parse returns either options or a non-empty error. options.normalized is the
 * argument list rebuilt for the restart after an update, always beginning with the program name.
 * takePIN replaces a --classroom-pin-fd descriptor with the PIN read from it, and blankPINs masks
 * PINs inside argv. The local parse helper prepends the program name so each case lists only
 * flags.
 */
#include "app/ConsoleArguments.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "session/PINAdvice.h"

namespace velmora {
namespace {

ConsoleArgumentsResult parse(std::vector<std::string> args) {
    args.insert(args.begin(), "velmora-teacher");
    return ConsoleArguments::parse(args);
}

TEST(ConsoleArgumentsTest, UnknownFlagsAndBadValuesAreRefused) {
    // Every list must be refused. The lists include missing or flag-like values, bad descriptors,
    // both PIN forms at once, bare IPv6 targets, ports 0 and 99999, an unknown stress duration,
    // and a report without a test or at an unusable path.
    const std::vector<std::vector<std::string>> refused{
        {"--bogus"},
        {"-x"},
        {"--classroom-pin"},
        {"--classroom-pin", "--enable-tls"},
        {"--classroom-pin="},
        {"--classroom-pin=--x"},
        {"--classroom-pin", "  "},
        {"--classroom-pin-fd"},
        {"--classroom-pin-fd", "three"},
        {"--classroom-pin-fd", "-1"},
        {"--classroom-pin-fd=3x"},
        {"--classroom-pin", "4321", "--classroom-pin-fd", "3"},
        {"--connect"},
        {"--connect", "::1:4477"},
        {"--connect", "[::1"},
        {"--connect", "host:0"},
        {"--connect", "host:99999"},
        {"--connect", "host:"},
        {"--stress-test"},
        {"--stress-test", "1h"},
        {"--stress-test="},
        {"--stress-test", "--headless"},
        {"--stress-report", "report.txt"},  // without a test
        {"--stress-test", "10m", "--stress-report"},
        {"--stress-test", "10m", "--stress-report", "/no/such/folder/report.txt"},
        {"--stress-test", "10m", "--stress-report", "/tmp"},
    };
    for (const auto& args : refused) {
        const auto result = parse(args);
        std::string joined;
        for (const auto& arg : args) joined += arg + " ";
        EXPECT_FALSE(result.options) << joined;
        // Every refusal carries a message.
        EXPECT_FALSE(result.error.empty());
    }
}

TEST(ConsoleArgumentsTest, BothPINFormsAreAcceptedAndTheLastWins) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--classroom-pin=4321"},
                                                                  {"--classroom-pin", "4321"}}) {
        const auto result = parse(args);
        ASSERT_TRUE(result.options);
        EXPECT_EQ(result.options->classroomPIN, "4321");
        // Both forms are normalized to the separate two-argument form.
        EXPECT_EQ(result.options->normalized,
                  (std::vector<std::string>{"velmora-teacher", "--classroom-pin", "4321"}));
    }
    // With repeated PINs the last one wins, and only it stays in normalized, placed after the
    // flags that came between.
    const auto twice =
        parse({"--classroom-pin", "first", "--enable-tls", "--classroom-pin=second"});
    ASSERT_TRUE(twice.options);
    EXPECT_EQ(twice.options->classroomPIN, "second");
    EXPECT_EQ(
        twice.options->normalized,
        (std::vector<std::string>{"velmora-teacher", "--enable-tls", "--classroom-pin", "second"}));
}

/// The options of "--classroom-pin-fd N" for a pipe that holds `input`, after takePIN.
struct TakenPIN {
    std::string error;
    ConsoleOptions options;
    bool closed = false;  // the descriptor was closed
};
// Writes input into a pipe and closes the write end, so takePIN reads up to end of file. The read
// end's number is passed as the descriptor.
TakenPIN takePINFromPipe(const std::string& input) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    EXPECT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(ends[1]);
    auto parsed = parse({"--headless", "--classroom-pin-fd", std::to_string(ends[0])});
    EXPECT_TRUE(parsed.options) << parsed.error;
    TakenPIN taken;
    taken.options = std::move(*parsed.options);
    taken.error = ConsoleArguments::takePIN(taken.options);
    // F_GETFD fails on a closed descriptor, which is how closing is detected; otherwise the helper
    // closes it itself.
    taken.closed = ::fcntl(ends[0], F_GETFD) == -1;
    if (!taken.closed) ::close(ends[0]);
    return taken;
}

TEST(ConsoleArgumentsTest, APINFromADescriptorIsReadOnceAndTheDescriptorClosed) {
    const struct {
        std::string input;
        std::optional<std::string> pin;  // none: refused
    } cases[] = {
        {"s3cret-lab-PIN", "s3cret-lab-PIN"},
        {"s3cret-lab-PIN\n", "s3cret-lab-PIN"},
        {"s3cret-lab-PIN\r\nsecond line", "s3cret-lab-PIN"},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"--enable-tls\n", std::nullopt},
        {std::string(ConsoleArguments::maxPINLength + 1, 'p'), std::nullopt},
    };
    // Only the first line counts, without its line ending. Empty, blank, flag-like or over-long
    // input is refused, and the descriptor is closed either way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        const TakenPIN taken = takePINFromPipe(c.input);
        EXPECT_TRUE(taken.closed);
        // After takePIN the descriptor option is cleared whether or not the PIN was accepted.
        EXPECT_FALSE(taken.options.classroomPINDescriptor);
        EXPECT_EQ(taken.error.empty(), c.pin.has_value()) << taken.error;
        EXPECT_EQ(taken.options.classroomPIN, c.pin);
        if (!c.pin) continue;
        // Readers of the process arguments find it as if it had been given in the command line.
        EXPECT_EQ(
            taken.options.normalized,
            (std::vector<std::string>{"velmora-teacher", "--headless", "--classroom-pin", *c.pin}));
    }
    // Without --classroom-pin-fd, takePIN does nothing and returns an empty error.
    ConsoleOptions without = *parse({"--headless"}).options;
    EXPECT_EQ(ConsoleArguments::takePIN(without), "");
    EXPECT_FALSE(without.classroomPIN);
}

// A target without a port gets 4477. An IPv6 address with a zone goes in brackets, and the
// brackets are dropped from the parsed host.
TEST(ConsoleArgumentsTest, FlagsAndTargets) {
    const auto result =
        parse({"--headless", "--autochime", "--disable-tls", "--connect", "[fe80::1%eth0]:4480",
               "--connect=10.0.0.5:4477", "--connect", "lab-pc"});
    ASSERT_TRUE(result.options);
    const auto& options = *result.options;
    EXPECT_TRUE(options.headless);
    EXPECT_TRUE(options.autoChime);
    EXPECT_FALSE(options.help);
    ASSERT_EQ(options.connect.size(), 3u);
    EXPECT_EQ(options.connect[0], (ConsoleOptions::Target{"fe80::1%eth0", 4480}));
    EXPECT_EQ(options.connect[1], (ConsoleOptions::Target{"10.0.0.5", 4477}));
    EXPECT_EQ(options.connect[2], (ConsoleOptions::Target{"lab-pc", 4477}));
    // All of it is kept for the restart after an update.
    EXPECT_EQ(options.normalized,
              (std::vector<std::string>{"velmora-teacher", "--headless", "--autochime",
                                        "--disable-tls", "--connect", "[fe80::1%eth0]:4480",
                                        "--connect=10.0.0.5:4477", "--connect", "lab-pc"}));
    // Stress testing stays off unless --stress-test is given.
    EXPECT_FALSE(options.stressTest);
    EXPECT_TRUE(parse({"--help"}).options->help);

    const auto stress = parse({"--stress-test", "48h", "--stress-report=/tmp/report.txt"});
    ASSERT_TRUE(stress.options);
    EXPECT_EQ(stress.options->stressTest, StressTestTarget::fortyEightHours);
    EXPECT_EQ(stress.options->stressReport, std::filesystem::path("/tmp/report.txt"));
    const auto joined = parse({"--stress-test=10m", "--stress-report", "report.txt"});
    ASSERT_TRUE(joined.options);
    EXPECT_EQ(joined.options->stressTest, StressTestTarget::tenMinutes);
    // normalized keeps each flag in the form it was given, whether joined with = or as separate
    // words.
    EXPECT_EQ(joined.options->normalized,
              (std::vector<std::string>{"velmora-teacher", "--stress-test=10m", "--stress-report",
                                        "report.txt"}));
    EXPECT_TRUE(parse({"-h"}).options->help);
    // The screen source switch reaches the process arguments the capture reads.
    const auto forced = parse({"--capture-source=portal"});
    ASSERT_TRUE(forced.options);
    EXPECT_EQ(forced.options->normalized.back(), "--capture-source=portal");
    // Only known capture sources are accepted.
    EXPECT_FALSE(parse({"--capture-source=vnc"}).options);
    // Update checks are on unless --no-update-check is given, and the usage text must mention that
    // flag.
    EXPECT_TRUE(options.updateCheck);
    EXPECT_FALSE(parse({"--headless", "--no-update-check"}).options->updateCheck);
    EXPECT_NE(ConsoleArguments::usage().find("--no-update-check"), std::string::npos);
}

// blankPINs overwrites in place with one * per PIN character in both forms. The flag words and the
// other arguments are left as they were.
TEST(ConsoleArgumentsTest, EveryPINOccurrenceIsBlanked) {
    std::vector<std::string> storage{
        "velmora-teacher",      "--classroom-pin", "4321", "--headless",
        "--classroom-pin=abcd", "--classroom-pin", "zz"};
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    ConsoleArguments::blankPINs(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[2], "****");
    EXPECT_STREQ(argv[3], "--headless");
    EXPECT_STREQ(argv[4], "--classroom-pin=****");
    EXPECT_STREQ(argv[6], "**");
}

// A PIN is guessable when it is short or all digits: 4 digits, 11 digits and 7 characters are
// guessable, while 8 mixed characters are not. 4 Chinese characters are guessable but 9 are not,
// which shows length counts characters, not UTF-8 bytes.
TEST(PINAdviceTest, ShortOrDigitOnlyPINsCanBeGuessed) {
    const std::pair<const char*, bool> cases[] = {
        {"4321", true},      {"12345678901", true},         {"abc1234", true},
        {"abcd1234", false}, {"課堂密碼安全長度八", false}, {"課堂密碼", true},
    };
    for (const auto& [pin, guessable] : cases) {
        EXPECT_EQ(PINAdvice::isGuessable(pin), guessable) << pin;
        EXPECT_EQ(PINAdvice::warning(pin).has_value(), guessable) << pin;
    }
    // The console warning and the other warning are checked for different phrases.
    EXPECT_NE(PINAdvice::consoleWarning("4321")->find("can be guessed"), std::string::npos);
    EXPECT_NE(PINAdvice::warning("4321")->find("可被猜出"), std::string::npos);
}

}  // namespace
}  // namespace velmora
