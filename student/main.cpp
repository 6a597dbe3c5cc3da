// velmora-student: the reference student peer for tests, benchmarks and the demo.
//
//   velmora-student [--port N] [--bind ADDRESS] [--role student|relay] [--id ID] [--name NAME]
//                   [--classroom-pin PIN] [--enable-tls | --disable-tls]
//                   [--status-file PATH] [--status-interval MS] [--no-advertise]
//                   [--multicast-interface ADDRESS] [--multicast-group ADDRESS]
//                   [--multicast-ports VIDEO,SOUND,PROBE] [--no-decode]
//                   [--view [--fullscreen] [--lock-text TEXT] [--sound-sink NAME | --no-sound]]
//
// Advertises its control service over mDNS (name, TXT role and id, port) unless --no-advertise.
// Encryption follows the console's rules: wss (TLS-PSK) when a PIN is given, unless
// --disable-tls; plain ws without a PIN. Prints one JSON status line when listening, then every
// status interval and once more at exit (or rewrites the status file instead).
// Told to stream over multicast, it joins the group on the interface of --multicast-interface
// (default: the same choice the console makes) and counts what arrives; it answers the
// console's throughput probe with reports.
// Every received H.264 frame and sound packet is decoded (libavcodec), and a stream it cannot
// decode makes it ask the console for a key frame; --no-decode only counts (benchmarks with
// many students). With --role relay it serves the students the console assigns to it. --view
// shows the decoded picture in a window (SDL2), covers it while the room is locked, shows the
// commands it does not carry out as a line, and plays the sound through PulseAudio; closing
// the window ends the program.
// The status fields are described in student/README.md.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "StudentPeer.h"
#include "StudentView.h"
#include "multicast/InterfaceSelection.h"
#include "multicast/MulticastTransport.h"
#include "net/PeerBrowser.h"
#include "net/PeerTransport.h"
#include "platform/ProcessArgs.h"
#include "platform/SerialQueue.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "protocol/ClassroomAuth.h"

namespace {

using namespace velmora;
using reference::StudentPeer;

struct Options {
    StudentConfig config;
    std::optional<std::string> multicastGroup;
    std::optional<std::filesystem::path> statusFile;
    long statusIntervalMs = 1000;  // 0: only when listening and at exit
    bool advertise = true;
    bool view = false;
    StudentView::Options viewOptions;
};

/// "--classroom-pin=": the PIN in the same argument.
constexpr std::string_view pinPrefix = "--classroom-pin=";

const char* const usage =
    "usage: velmora-student [--port N] [--bind ADDRESS] [--role student|relay] [--id ID]\n"
    "                       [--name NAME] [--classroom-pin PIN] [--enable-tls|--disable-tls]\n"
    "                       [--status-file PATH] [--status-interval MS] [--no-advertise]\n"
    "                       [--multicast-interface ADDRESS] [--multicast-group ADDRESS]\n"
    "                       [--multicast-ports VIDEO,SOUND,PROBE] [--no-decode]\n"
    "                       [--view [--fullscreen] [--lock-text TEXT]\n"
    "                               [--sound-sink NAME | --no-sound]]\n";

template <class Number>
bool parseNumber(std::string_view text, Number& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

/// "VIDEO,SOUND,PROBE": three non-zero ports.
bool parsePorts(std::string_view text, MulticastPorts& out) {
    std::uint16_t ports[3] = {};
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = i < 2 ? text.find(',') : text.size();
        if (comma == std::string_view::npos || !parseNumber(text.substr(0, comma), ports[i]) ||
            ports[i] == 0) {
            return false;
        }
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    out = {ports[0], ports[1], ports[2]};
    return true;
}

/// Reads the arguments; none (after a message) when they make no sense.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        std::optional<std::string_view> v;
        if (arg == "--enable-tls" || arg == "--disable-tls") continue;  // read by ClassroomAuth
        if (arg.rfind(pinPrefix, 0) == 0) continue;  // "--classroom-pin=PIN", as below
        if (arg == "--no-advertise") {
            options.advertise = false;
            continue;
        }
        if (arg == "--no-decode") {
            options.config.decode = false;
            continue;
        }
        if (arg == "--view") {
            options.view = true;
            continue;
        }
        if (arg == "--fullscreen") {
            options.viewOptions.fullscreen = true;
            continue;
        }
        if (arg == "--no-sound") {
            options.viewOptions.sound = false;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << usage;
            std::exit(0);
        }
        if (!(v = value())) {
            std::cerr << "velmora-student: " << arg << " needs a value\n" << usage;
            return std::nullopt;
        }
        if (arg == "--classroom-pin") continue;  // read by ClassroomAuth, never printed
        bool ok = true;
        if (arg == "--port") {
            ok = parseNumber(*v, options.config.port);
        } else if (arg == "--bind") {
            options.config.bindAddress = std::string(*v);
        } else if (arg == "--role") {
            auto role = peerNodeRoleFromRawValue(*v);
            ok = role && *role != PeerNodeRole::teacher;
            if (ok) options.config.role = *role;
        } else if (arg == "--id") {
            options.config.id = std::string(*v);
        } else if (arg == "--name") {
            options.config.name = std::string(*v);
        } else if (arg == "--multicast-interface") {
            ok = InterfaceSelection::parseIPv4(*v).has_value();
            if (ok) options.config.multicastInterface = std::string(*v);
        } else if (arg == "--multicast-group") {
            ok = InterfaceSelection::parseIPv4(*v).has_value();
            if (ok) options.multicastGroup = std::string(*v);
        } else if (arg == "--multicast-ports") {
            ok = parsePorts(*v, options.config.multicastPorts);
        } else if (arg == "--lock-text") {
            options.viewOptions.lockText = std::string(*v);
        } else if (arg == "--sound-sink") {
            options.viewOptions.soundSink = std::string(*v);
        } else if (arg == "--status-file") {
            options.statusFile = std::filesystem::path(*v);
        } else if (arg == "--status-interval") {
            ok = parseNumber(*v, options.statusIntervalMs) && options.statusIntervalMs >= 0;
        } else {
            std::cerr << "velmora-student: unknown argument " << arg << "\n" << usage;
            return std::nullopt;
        }
        if (!ok) {
            std::cerr << "velmora-student: bad value for " << arg << "\n" << usage;
            return std::nullopt;
        }
    }
    return options;
}

/// The arguments as the classroom settings read them: "--classroom-pin=PIN" becomes
/// "--classroom-pin" followed by the PIN.
std::vector<std::string> normalisedArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i > 0 && arg.rfind(pinPrefix, 0) == 0) {
            arguments.emplace_back(ClassroomAuth::pinArgument);
            arguments.emplace_back(arg.substr(pinPrefix.size()));
        } else {
            arguments.emplace_back(arg);
        }
    }
    return arguments;
}

/// Blanks every classroom PIN in the process's own argument memory, so other users cannot
/// read it from the command line (/proc/PID/cmdline, ps). Both "--classroom-pin PIN" and
/// "--classroom-pin=PIN" are covered; the arguments must have been read before.
void blankPINs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == ClassroomAuth::pinArgument && i + 1 < argc) {
            std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
            ++i;
        } else if (arg.rfind(pinPrefix, 0) == 0) {
            std::memset(argv[i] + pinPrefix.size(), 0, arg.size() - pinPrefix.size());
        }
    }
}

void publish(const StudentPeer& peer, const Options& options, const StudentView* view) {
    std::string line = peer.status().toJSON();
    if (view != nullptr) {
        // More members of the object: what the window showed and the sound played.
        line.pop_back();
        line += "," + view->statusMembers() + "}";
    }
    if (!options.statusFile) {
        std::cout << line << std::endl;
        return;
    }
    // Readers never see a half-written file.
    const auto temporary = options.statusFile->string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << line << '\n';
    }
    std::error_code ignored;
    std::filesystem::rename(temporary, *options.statusFile, ignored);
}

/// Publishes the status every interval until a stop signal arrives.
void waitUntilStopped(const StudentPeer& peer, const Options& options,
                      const sigset_t& stopSignals) {
    for (;;) {
        int received = 0;
        if (options.statusIntervalMs == 0) {
            sigwait(&stopSignals, &received);
        } else {
            const timespec interval{options.statusIntervalMs / 1000,
                                    (options.statusIntervalMs % 1000) * 1'000'000};
            received = sigtimedwait(&stopSignals, nullptr, &interval);
        }
        if (received == SIGINT || received == SIGTERM) return;
        publish(peer, options, nullptr);
    }
}

/// The same with the window, which waits for its events and for pictures and shows each as
/// soon as it is decoded, until a stop signal arrives or the window is closed.
void showUntilStopped(const StudentPeer& peer, const Options& options, const sigset_t& stopSignals,
                      StudentView& view) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // The window's thread waits in the window system, not for signals: a thread of its own
    // takes the stop signal and closes the window.
    std::thread signals([&] {
        ThreadName::setCurrent("velmora.student.signals");
        int received = 0;
        sigwait(&stopSignals, &received);
        view.close();
    });
    const milliseconds interval(options.statusIntervalMs);
    auto nextStatus = Clock::now() + interval;
    for (;;) {
        const milliseconds longest =
            options.statusIntervalMs > 0
                ? std::max(milliseconds(0),
                           std::chrono::ceil<milliseconds>(nextStatus - Clock::now()))
                : milliseconds::max();
        if (!view.pump(longest)) break;
        if (options.statusIntervalMs > 0 && Clock::now() >= nextStatus) {
            publish(peer, options, &view);
            nextStatus = Clock::now() + interval;
        }
    }
    // Sent to that thread alone, a stop signal ends its wait when none came from outside.
    pthread_kill(signals.native_handle(), SIGTERM);
    signals.join();
}

}  // namespace

int main(int argc, char** argv) {
    // Termination signals are taken by sigtimedwait below; block them before any thread starts
    // so none of the networking threads receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    ProcessArgs::set(normalisedArguments(argc, argv));
    // The student keeps no settings of its own: its classroom comes from the command line only.
    auto settings = std::make_shared<MemorySettingsStore>();
    Settings::setShared(settings);

    auto options = parse(argc, argv);
    blankPINs(argc, argv);
    if (!options) return 2;
    if (options->multicastGroup) {
        settings->set(std::string(MulticastTransport::groupSettingKey), *options->multicastGroup);
    }
    options->config.parameters = PeerTransport::webSocketParameters();

    std::string error;
    // Before the peer: its decoding threads hand pictures to the window until it stops.
    std::unique_ptr<StudentView> viewer;
    if (options->view) {
        // The name in the title tells apart the windows of several students on one screen.
        options->viewOptions.title = "velmora-student";
        if (!options->config.name.empty()) options->viewOptions.title += " " + options->config.name;
        viewer = StudentView::open(options->viewOptions, options->config, &error);
        if (!viewer) {
            std::cerr << "velmora-student: --view: " << error << "\n";
            return 1;
        }
    }

    SerialQueue mainQueue("velmora.student.main");
    StudentPeer peer(options->config, mainQueue);
    if (!peer.start(&error)) {
        std::cerr << "velmora-student: " << error << "\n";
        return 1;
    }
    publish(peer, *options, viewer.get());

    // Consoles find the student through this record; without a daemon it waits for one.
    std::unique_ptr<PeerAdvertiser> advertiser;
    if (options->advertise) {
        const StudentStatus identity = peer.status();
        advertiser = std::make_unique<PeerAdvertiser>(identity.name, peer.listenPort(),
                                                      options->config.role, identity.id);
    }

    if (viewer) {
        showUntilStopped(peer, *options, stopSignals, *viewer);
    } else {
        waitUntilStopped(peer, *options, stopSignals);
    }

    advertiser.reset();
    peer.stop();
    mainQueue.drain();
    publish(peer, *options, viewer.get());
    return 0;
}
