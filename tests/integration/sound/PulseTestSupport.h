#pragma once

// PulseAudio helpers for the sound integration tests and the capture benchmark: a private
// server that a test may stop and restart, pactl against it, and a player that writes a
// tone into a sink. Header-only so the benchmark can share it.

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::test {

/// Polls `condition` every 20 ms until it holds or `limit` passes.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

/// Runs a program with extra environment entries; returns its pid, or -1.
inline pid_t spawnWith(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::string& outputFile = "/dev/null") {
    std::vector<std::string> environment = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto key = entry.substr(0, entry.find('=') + 1);
        bool overridden = false;
        for (const auto& mine : env) overridden = overridden || mine.rfind(key, 0) == 0;
        if (!overridden) environment.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

inline int waitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// True when a client can connect to `server` and open a playback stream.
inline bool pulseReachable(const std::string& server) {
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48'000, 2};
    int error = 0;
    pa_simple* s = pa_simple_new(server.c_str(), "velmora-test", PA_STREAM_PLAYBACK, nullptr,
                                 "probe", &spec, nullptr, nullptr, &error);
    if (!s) return false;
    pa_simple_free(s);
    return true;
}

/// The server that scripts/test starts (PULSE_SERVER), when it answers.
inline std::optional<std::string> sharedPulseServer() {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server || !pulseReachable(server)) return std::nullopt;
    return std::string(server);
}

/// @brief A PulseAudio server of the test's own, on a socket in a temporary folder, with one
/// null sink; stop() and start() again simulate the server going away and coming back.
class PrivatePulseServer {
  public:
    PrivatePulseServer() {
        char pattern[] = "/tmp/velmora-pulse-XXXXXX";
        folder = ::mkdtemp(pattern);
        std::filesystem::create_directories(folder / "runtime");
        ::chmod((folder / "runtime").c_str(), 0700);
    }
    ~PrivatePulseServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    static bool available() {
        const pid_t pid = spawnWith({"pulseaudio", "--version"}, {});
        return pid > 0 && waitExit(pid) == 0;
    }

    bool start(const std::string& firstSink = "velmora_a") {
        pid =
            spawnWith({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                       "-n", "--use-pid-file=no", "--load=module-native-protocol-unix",
                       "--load=module-null-sink sink_name=" + firstSink + " rate=48000 channels=2",
                       "--load=module-always-sink"},
                      environment(), (folder / "pulse.log").string());
        return pid > 0 && waitFor([this] { return pulseReachable(server()); });
    }

    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        if (!waitFor([this] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                     std::chrono::seconds(5))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    std::string server() const { return "unix:" + (folder / "runtime/pulse/native").string(); }

    /// Runs pactl against this server; its exit code.
    int pactl(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"pactl"};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t child = spawnWith(argv, environment());
        return child > 0 ? waitExit(child) : -1;
    }

  private:
    std::vector<std::string> environment() const {
        return {"XDG_RUNTIME_DIR=" + (folder / "runtime").string(), "HOME=" + folder.string(),
                "PULSE_SERVER=" + server()};
    }

    std::filesystem::path folder;
    pid_t pid = -1;
};

/// @brief Writes 16-bit stereo into a sink through a low-latency playback stream.
class PulsePlayer {
  public:
    PulsePlayer(const std::string& server, const std::string& sink, int rate = 48'000)
        : rate(rate) {
        pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(rate), 2};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(rate / 50 * 4);  // 20 ms
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(rate / 200 * 4);  // 5 ms
        attr.fragsize = static_cast<std::uint32_t>(-1);
        int error = 0;
        stream = pa_simple_new(server.c_str(), "velmora-test", PA_STREAM_PLAYBACK, sink.c_str(),
                               "tone", &spec, nullptr, &attr, &error);
    }
    ~PulsePlayer() {
        if (stream) pa_simple_free(stream);
    }
    PulsePlayer(const PulsePlayer&) = delete;
    PulsePlayer& operator=(const PulsePlayer&) = delete;

    bool isOpen() const { return stream != nullptr; }

    /// Writes `seconds` of a sine (amplitude 0 = silence) in 5 ms chunks; blocks in real time.
    bool play(double seconds, double frequency, double amplitude) {
        const int chunk = rate / 200;
        const auto total = static_cast<long>(seconds * rate);
        std::vector<std::int16_t> samples(static_cast<std::size_t>(chunk) * 2);
        for (long done = 0; done < total; done += chunk) {
            for (int i = 0; i < chunk; ++i) {
                const double t = static_cast<double>(phase++) / rate;
                const auto s = static_cast<std::int16_t>(std::lround(
                    amplitude * 32767 * std::sin(2 * std::numbers::pi * frequency * t)));
                samples[2 * static_cast<std::size_t>(i)] = s;
                samples[2 * static_cast<std::size_t>(i) + 1] = s;
            }
            if (!write(samples)) return false;
        }
        return true;
    }

    bool write(const std::vector<std::int16_t>& interleaved) {
        int error = 0;
        return pa_simple_write(stream, interleaved.data(), interleaved.size() * 2, &error) == 0;
    }

    /// Microseconds until the last sample written is heard.
    std::uint64_t latencyMicros() {
        int error = 0;
        return pa_simple_get_latency(stream, &error);
    }

    void drain() {
        int error = 0;
        pa_simple_drain(stream, &error);
    }

    int sampleRate() const { return rate; }

  private:
    pa_simple* stream = nullptr;
    int rate;
    long phase = 0;
};

}  // namespace velmora::test
