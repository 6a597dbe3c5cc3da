/*
 * Turns the teacher console's command line into ConsoleOptions and keeps an accepted copy of the
 * arguments for restarting after an update. parse walks the arguments once: fixed flags are
 * matched exactly, valued flags are read as "--flag VALUE" or "--flag=VALUE", and rules that tie
 * flags together are checked after the loop. The PIN enters the normalized list once, last, in
 * two-argument form, either from parse or later from takePIN, which reads it from a descriptor and
 * closes that descriptor. blankPINs overwrites PIN text in argv in place. A refusal returns an
 * error message and no options.
 */
#include "app/ConsoleArguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "protocol/ClassroomAuth.h"

namespace velmora {

namespace {

// Using ClassroomAuth's own argument name keeps this parser and that reader in agreement.
constexpr std::string_view pinFlag = ClassroomAuth::pinArgument;

const std::vector<std::string_view>& plainFlags() {
    // The list is built once, on first use; these flags take no value and are copied as given into
    // the normalized list.
    static const std::vector<std::string_view> flags{ClassroomAuth::enableTLSArgument,
                                                     ClassroomAuth::disableTLSArgument,
                                                     "--autochime",
                                                     "--autobroadcast",
                                                     "--capture-all-local-audio",
                                                     "--raw-audio",
                                                     "--no-dtx",
                                                     "--headless",
                                                     "--capture-source=x11",
                                                     "--capture-source=portal",
                                                     "--no-update-check",
                                                     "--install-update"};
    return flags;
}

bool isPlainFlag(std::string_view arg) {
    for (auto flag : plainFlags()) {
        // Only an exact match counts, so "--headless=1" falls through to "unknown argument".
        if (arg == flag) return true;
    }
    return false;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "80x" fails the end check, "0" and "70000" fail the range,
    // and "+80" or " 80" are refused by from_chars itself.
    if (error != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

/// Accepts the PIN unless it is missing, blank or looks like the next flag.
std::optional<std::string> pinValue(std::string_view value, std::string& error) {
    // Blank means only spaces, tabs, CRs and LFs.
    if (value.empty() || value.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        error = "--classroom-pin needs a PIN";
        return std::nullopt;
    }
    // For example, "--classroom-pin --headless" would otherwise take "--headless" as the PIN.
    if (value.substr(0, 2) == "--") {
        error = "--classroom-pin needs a PIN, not the flag " + std::string(value);
        return std::nullopt;
    }
    return std::string(value);
}

/// True when arguments[i] is `flag`, as "--flag VALUE" (moving i past the value) or
/// "--flag=VALUE"; `value` is empty when it is missing or looks like the next flag.
bool matchFlag(const std::vector<std::string>& arguments, std::size_t& i, std::string_view flag,
               std::string_view& value) {
    const std::string_view arg = arguments[i];
    const bool joined =
        arg.size() > flag.size() && arg.substr(0, flag.size()) == flag && arg[flag.size()] == '=';
    if (arg != flag && !joined) return false;
    if (joined) {
        value = arg.substr(flag.size() + 1);
    } else if (i + 1 < arguments.size()) {
        // Advancing i makes the caller's loop skip the value.
        value = arguments[++i];
    }
    // Callers treat an empty value as missing and stop with an error; `value` is left as the
    // caller passed it when no argument follows.
    if (value.substr(0, 2) == "--") value = {};
    return true;
}

/// The PIN's text on `fd`: up to the end of the input or of its first line.
std::optional<std::string> readPINText(int fd) {
    std::string text;
    char buffer[256];
    // Reading stops once a newline arrives or the text grows past maxPINLength, so at most
    // maxPINLength plus one buffer is read, and takePIN can still tell that the PIN is too long.
    while (text.size() <= ConsoleArguments::maxPINLength && text.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    // Without a newline, find returns npos and the whole text is kept.
    text.resize(std::min(text.size(), text.find('\n')));
    // A CRLF line end leaves a trailing '\r' that is not part of the PIN.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

/// Closes the descriptor the PIN came from; a standard one is left on /dev/null instead, so
/// the next file opened does not take its number.
void closePINDescriptor(int fd) {
    // Descriptors 0 to 2 are kept open on /dev/null; if /dev/null cannot be opened, the descriptor
    // stays as it was.
    if (fd > STDERR_FILENO) {
        ::close(fd);
        return;
    }
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0) return;
    ::dup2(devnull, fd);
    ::close(devnull);
}

std::string checkReportFile(const std::filesystem::path& file) {
    std::error_code ec;
    // A bare file name is checked against the current folder; the file itself need not exist yet.
    const auto folder = file.parent_path().empty() ? "." : file.parent_path();
    if (!std::filesystem::is_directory(folder, ec))
        return "--stress-report: no such folder: " + folder.string();
    if (std::filesystem::is_directory(file, ec))
        return "--stress-report: a folder, not a file: " + file.string();
    // An empty string means the path is acceptable.
    return {};
}

/// Takes --stress-test and --stress-report; false when arguments[i] is neither.
bool parseStressFlag(const std::vector<std::string>& arguments, std::size_t& i,
                     ConsoleOptions& options, std::string& error) {
    std::string_view value;
    if (matchFlag(arguments, i, "--stress-test", value)) {
        // The target is set first; an empty value or an unknown label then leaves the error that
        // parse returns.
        options.stressTest = stressTestTargetFromShortLabel(value);
        if (value.empty()) {
            error = "--stress-test needs 10m, 24h or 48h";
        } else if (!options.stressTest) {
            error = "--stress-test: not 10m, 24h or 48h: " + std::string(value);
        }
        return true;
    }
    if (matchFlag(arguments, i, "--stress-report", value)) {
        if (value.empty()) {
            error = "--stress-report needs a file";
        } else {
            options.stressReport = std::filesystem::path(value);
            // checkReportFile returns an empty string for a usable path, so `error` stays empty.
            error = checkReportFile(*options.stressReport);
        }
        return true;
    }
    return false;
}

/// Takes --classroom-pin-fd N; false when arguments[i] is not it.
bool parsePINDescriptorFlag(const std::vector<std::string>& arguments, std::size_t& i,
                            ConsoleOptions& options, std::string& error) {
    std::string_view value;
    if (!matchFlag(arguments, i, ConsoleArguments::pinDescriptorArgument, value)) return false;
    int fd = -1;
    // "-1" parses but is refused as negative, and "3x" fails the end check. The descriptor is only
    // recorded here; takePIN reads it.
    const auto [end, failed] = std::from_chars(value.data(), value.data() + value.size(), fd);
    if (value.empty() || failed != std::errc{} || end != value.data() + value.size() || fd < 0) {
        error = "--classroom-pin-fd needs a descriptor number";
    } else {
        options.classroomPINDescriptor = fd;
    }
    return true;
}

}  // namespace

std::string ConsoleArguments::usage() {
    return "usage: velmora-teacher [--headless] [--classroom-pin PIN | --classroom-pin=PIN]\n"
           "                       [--classroom-pin-fd N] [--enable-tls | --disable-tls]\n"
           "                       [--autochime] [--autobroadcast]\n"
           "                       [--connect HOST:PORT]... [--capture-source=x11|portal]\n"
           "                       [--stress-test 10m|24h|48h] [--stress-report FILE]\n"
           "                       [--no-update-check | --install-update] [--version] [--help]\n"
           "  --headless          run the classroom session without a window; the activity log\n"
           "                      goes to standard output; SIGINT or SIGTERM ends it\n"
           "  --classroom-pin-fd N\n"
           "                      read the classroom PIN from descriptor N (up to its first line\n"
           "                      end) and close it, so the PIN never stands in a command line\n"
           "  --connect HOST:PORT connect to a student directly (repeatable; IPv6 as "
           "[addr]:port),\n"
           "                      for rooms where discovery does not pass\n"
           "  --stress-test 10m|24h|48h\n"
           "                      run a stress test of the broadcast from the start: it starts\n"
           "                      the broadcast, restarts it when frames stall and relaunches it\n"
           "                      when it goes down; its events go to standard output and to\n"
           "                      Velmora-StressTest.log beside the diagnostic log\n"
           "  --stress-report FILE\n"
           "                      write the stress test's report to FILE every minute, when the\n"
           "                      test completes and when the console ends (needs --stress-test)\n"
           "  --capture-source=x11|portal\n"
           "                      read the screen from the X server or through the desktop's\n"
           "                      screen-sharing portal (default: the portal on Wayland)\n"

           "  --no-update-check   do not ask the release server for a newer version at start\n"
           "  --install-update    (headless) when the check at start finds a newer release,\n"
           "                      download, verify and install it, then start it again\n";
}

std::optional<ConsoleOptions::Target> ConsoleArguments::parseTarget(std::string_view text) {
    ConsoleOptions::Target target;
    std::string_view portText;
    // Brackets hold an IPv6 address: "[::1]:5000" gives host "::1" and port 5000, "[::1]" takes
    // the default port, and "[]" is refused.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        target.host = std::string(text.substr(1, close - 1));
        const auto rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
            if (portText.empty()) return std::nullopt;
        }
    } else {
        const auto colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos)
            return std::nullopt;  // a bare IPv6 address: brackets are required
        target.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            // "host:" with nothing after the colon is refused rather than given the default port.
            if (portText.empty()) return std::nullopt;
        }
    }
    // Hosts containing a space, tab or slash are refused.
    if (target.host.empty() || target.host.find_first_of(" \t/") != std::string::npos)
        return std::nullopt;
    // Applies when no port is given, as in "host" or "[::1]".
    target.port = 4477;
    if (!portText.empty()) {
        const auto port = parsePort(portText);
        if (!port) return std::nullopt;
        target.port = *port;
    }
    return target;
}

ConsoleArgumentsResult ConsoleArguments::parse(const std::vector<std::string>& arguments) {
    ConsoleOptions options;
    // The normalized list starts with the program name, or a fixed one when there are no
    // arguments.
    options.normalized.push_back(arguments.empty() ? "velmora-teacher" : arguments[0]);
    std::string error;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        // `first` marks where the flag began; keep copies from there through i, which the value
        // branches may have advanced, so "--connect host:1" keeps both arguments.
        const std::size_t first = i;
        // The flag and its value as given, for the restart after an update.
        const auto keep = [&] {
            options.normalized.insert(options.normalized.end(), arguments.begin() + first,
                                      arguments.begin() + i + 1);
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (isPlainFlag(arg)) {
            // Each plain flag sets only its own option, and updateCheck can only be cleared, so
            // repeating a flag changes nothing.
            options.headless |= arg == "--headless";
            options.autoChime |= arg == "--autochime";
            options.autoBroadcast |= arg == "--autobroadcast";
            options.updateCheck &= arg != "--no-update-check";
            options.installUpdate |= arg == "--install-update";
            options.normalized.emplace_back(arg);
        } else if (parsePINDescriptorFlag(arguments, i, options, error)) {
            if (!error.empty()) return {std::nullopt, error};
        } else if (arg == pinFlag ||
                   arg.substr(0, pinFlag.size() + 1) == std::string(pinFlag) + "=") {
            const bool joined = arg != pinFlag;
            if (!joined && i + 1 >= arguments.size())
                return {std::nullopt, "--classroom-pin needs a PIN"};
            const std::string_view value =
                joined ? arg.substr(pinFlag.size() + 1) : std::string_view(arguments[++i]);
            auto pin = pinValue(value, error);
            if (!pin) return {std::nullopt, error};
            // The PIN is not kept in place: a later one replaces an earlier one, and the last is
            // appended after the loop.
            options.classroomPIN = std::move(pin);
        } else if (arg == "--connect" || arg.substr(0, 10) == "--connect=") {
            const bool joined = arg != "--connect";
            if (!joined && i + 1 >= arguments.size())
                return {std::nullopt, "--connect needs HOST:PORT"};
            const std::string_view value =
                joined ? arg.substr(10) : std::string_view(arguments[++i]);
            auto target = parseTarget(value);
            if (!target) return {std::nullopt, "--connect: not HOST:PORT: " + std::string(value)};
            options.connect.push_back(std::move(*target));
            keep();
        } else if (parseStressFlag(arguments, i, options, error)) {
            if (!error.empty()) return {std::nullopt, error};
            keep();
        } else {
            // Any unrecognised argument stops parsing.
            return {std::nullopt, "unknown argument " + std::string(arg)};
        }
    }
    if (options.stressReport && !options.stressTest)
        return {std::nullopt, "--stress-report needs --stress-test"};
    // --no-update-check clears updateCheck, so it cannot be combined with --install-update.
    if (options.installUpdate && (!options.headless || !options.updateCheck))
        return {std::nullopt, "--install-update needs --headless and the update check"};
    if (options.classroomPIN && options.classroomPINDescriptor)
        return {std::nullopt, "--classroom-pin and --classroom-pin-fd exclude each other"};
    // Appending the PIN here puts it once, last, in its two-argument form.
    if (options.classroomPIN) {
        options.normalized.emplace_back(pinFlag);
        options.normalized.push_back(*options.classroomPIN);
    }
    return {std::move(options), {}};
}

std::string ConsoleArguments::takePIN(ConsoleOptions& options) {
    // Resetting the descriptor first makes a second call return at once.
    if (!options.classroomPINDescriptor) return {};
    const int fd = *options.classroomPINDescriptor;
    options.classroomPINDescriptor.reset();
    const auto text = readPINText(fd);
    // The descriptor is closed whether or not the read succeeded.
    closePINDescriptor(fd);
    if (!text) return "--classroom-pin-fd: cannot read descriptor " + std::to_string(fd);
    // An empty string from here on means success; parse has already refused giving both a PIN and
    // a descriptor.
    if (text->size() > maxPINLength) return "--classroom-pin-fd: the PIN is too long";
    std::string error;
    auto pin = pinValue(*text, error);
    if (!pin) return "--classroom-pin-fd: no PIN on descriptor " + std::to_string(fd);
    options.classroomPIN = std::move(pin);
    options.normalized.emplace_back(pinFlag);
    options.normalized.push_back(*options.classroomPIN);
    return {};
}

void ConsoleArguments::blankPINs(int argc, char** argv) {
    const std::string joined = std::string(pinFlag) + "=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == pinFlag && i + 1 < argc) {
            // Only characters are replaced, and lengths stay the same, so /proc shows asterisks:
            // "--classroom-pin=abc" becomes "--classroom-pin=***". A "--classroom-pin" given as
            // the last argument has no value to blank.
            std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
            ++i;
        } else if (arg.substr(0, joined.size()) == joined) {
            std::memset(argv[i] + joined.size(), '*', arg.size() - joined.size());
        }
    }
}

}  // namespace velmora
