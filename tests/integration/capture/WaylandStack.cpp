/*
 * Brings up or joins a headless Wayland desktop driven by a shell script, and gives tests handles
 * to steer it. start either reuses the shared directory named by VELMORA_WAYLAND_STACK_DIR or
 * makes a private temporary directory and runs the script's start command in it. It then reads the
 * key=value env file written there into the bus, output, socket and runtime fields. The other
 * methods work through that directory and the sway socket: swaymsg commands, a refuse flag file, a
 * PNG written for the background, and a chooser log. The destructor clears the refuse flag and,
 * only for a private stack, stops it and deletes the directory.
 */
#include "integration/capture/WaylandStack.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace velmora::testing {
namespace {

// Splits each line at its first '=', so a value may itself contain '='. Lines without '=' are
// skipped, a later duplicate key overwrites an earlier one, and a missing file yields an empty
// map.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// Gives the command's exit code from the shell, or -1 when std::system's status does not report a
// normal exit.
int run(const std::string& command) {
    int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes one PNG chunk: the data length as 4 big-endian bytes, then the 4-byte type and the data,
// then a zlib CRC-32 computed over type plus data (not over the length).
void chunk(std::ofstream& out, const char* type, const std::string& data) {
    auto be32 = [&](std::uint32_t v) {
        // Shifting and truncating to char keeps one byte each, most significant first; 0x0000000D
        // becomes 00 00 00 0D.
        char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        out.write(b, 4);
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out.write(body.data(), static_cast<std::streamsize>(body.size()));
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

/// An RGB PNG of the picture, for swaybg.
bool writePNG(const std::string& path, const std::vector<std::uint8_t>& bgra, int width,
              int height) {
    // Each row starts with filter byte 0 (no filter), followed by 3 bytes per pixel, so a 2x1
    // picture packs into 1 + 6 = 7 bytes.
    std::string raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + 3 * width));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* px = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            // The source is B, G, R, A in memory, so bytes 2, 1, 0 give R, G, B and alpha is
            // dropped.
            raw.push_back(static_cast<char>(px[2]));
            raw.push_back(static_cast<char>(px[1]));
            raw.push_back(static_cast<char>(px[0]));
        }
    }
    // compressBound gives a buffer large enough for any input; compress2 then updates size to the
    // real length, which the resize below trims to. Level 1 favours speed.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  1) != Z_OK) {
        return false;
    }
    packed.resize(size);
    std::ofstream out(path, std::ios::binary);
    out.write("\x89PNG\r\n\x1a\n", 8);
    // IHDR is 13 bytes: width and height big-endian, then bit depth and colour type. The last
    // three bytes (compression, filter, interlace) stay 0.
    std::string header(13, '\0');
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<char>(width >> (24 - 8 * i));
        header[4 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per channel
    header[9] = 2;  // RGB
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", "");
    // Reports false when any write on the stream failed, including opening the file.
    return static_cast<bool>(out);
}

}  // namespace

// Returns a stack only after its env file names both a bus and a sway socket.
std::unique_ptr<WaylandStack> WaylandStack::start(std::string& why) {
    std::unique_ptr<WaylandStack> stack(new WaylandStack());
    // The services' desktop serves only when it can cast (a render node or the test back end).
    const char* shared = std::getenv("VELMORA_WAYLAND_STACK_DIR");
    if (shared && *shared) {
        auto env = readEnvFile(std::string(shared) + "/env");
        // A shared stack whose env reports no screencast is treated as absent, so a private stack
        // is started in its place. std::map::operator[] makes a missing key read as an empty
        // string.
        if (env["VELMORA_WAYLAND_SCREENCAST"] == "none") shared = nullptr;
    }
    if (shared && *shared) {
        stack->dir = shared;
    } else {
        char pattern[] = "/tmp/velmora-wayland.XXXXXX";
        if (!mkdtemp(pattern)) {
            why = "no temporary directory";
            return nullptr;
        }
        stack->dir = pattern;
        // Marks the directory as this object's, so the destructor stops the stack and deletes it.
        stack->owned = true;
        const std::string script =
            std::string(VELMORA_SOURCE_DIR) + "/scripts/lib/wayland-stack.sh";
        const std::string command = "VELMORA_TEST_SCREENCAST_BACKEND='" +
                                    std::string(VELMORA_TEST_SCREENCAST_BACKEND) + "' " + script +
                                    " start " + stack->dir + " >" + stack->dir + "/start.log 2>&1";
        // On failure the log is read before the directory is removed, and owned is cleared so the
        // destructor does not stop or delete it again.
        if (run(command) != 0) {
            std::ifstream log(stack->dir + "/start.log");
            std::stringstream text;
            text << log.rdbuf();
            why = "the headless Wayland stack did not start: " + text.str();
            run("rm -rf " + stack->dir);
            stack->owned = false;
            return nullptr;
        }
    }
    auto env = readEnvFile(stack->dir + "/env");
    stack->bus = env["VELMORA_WAYLAND_BUS"];
    stack->output = env["VELMORA_WAYLAND_OUTPUT"];
    stack->swaySocket = env["VELMORA_WAYLAND_SWAYSOCK"];
    stack->waylandDisplay = env["VELMORA_WAYLAND_DISPLAY"];
    stack->runtimeDir = env["VELMORA_WAYLAND_RUNTIME_DIR"];
    stack->screencast = env["VELMORA_WAYLAND_SCREENCAST"];
    // Returning null here destroys the object; for a private stack its destructor runs the stop
    // command and removes the directory.
    if (stack->bus.empty() || stack->swaySocket.empty()) {
        why = "no Wayland stack description in " + stack->dir + "/env";
        return nullptr;
    }
    // Starts every test with the chooser picking the output, whatever an earlier user of a shared
    // stack left behind.
    stack->setRefusing(false);
    return stack;
}

WaylandStack::~WaylandStack() {
    // Runs for shared stacks as well, so the refuse flag never outlives this object.
    setRefusing(false);
    if (!owned) return;
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/scripts/lib/wayland-stack.sh";
    run(script + " stop " + dir + " >/dev/null 2>&1");
    run("rm -rf " + dir);
}

std::string WaylandStack::pulseServer() const {
    const std::string socket = runtimeDir + "/pulse/native";
    struct stat info {};
    // Empty when there is no runtime directory, no file at that path, or the path is not a Unix
    // socket.
    if (runtimeDir.empty() || ::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
        return "";
    }
    return "unix:" + socket;
}

bool WaylandStack::swaymsg(const std::string& arguments) const {
    return run("swaymsg -s '" + swaySocket + "' " + arguments + " >/dev/null 2>&1") == 0;
}

bool WaylandStack::setOutputSize(int width, int height) const {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Waits only after sway accepts the mode; a refused command returns false at once.
    if (!swaymsg("output " + output + " mode " + size)) return false;
    const std::string check = "swaymsg -s '" + swaySocket +
                              "' -t get_outputs -r | grep -q '\"width\": " + std::to_string(width) +
                              ",'";
    // Polls get_outputs up to 100 times 50 ms apart, about 5 s, and looks only for the new width
    // in its JSON.
    for (int i = 0; i < 100; ++i) {
        if (run(check) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool WaylandStack::showPicture(const std::vector<std::uint8_t>& bgra, int width, int height) const {
    // The counter is shared by every instance, so each call writes a new file name and earlier
    // pictures stay in the directory.
    static int serial = 0;
    const std::string path = dir + "/picture" + std::to_string(++serial) + ".png";
    if (!writePNG(path, bgra, width, height)) return false;
    // Made readable for all users before sway is told to use it as the output background.
    run("chmod a+r '" + path + "'");
    return swaymsg("output " + output + " bg '" + path + "' stretch");
}

void WaylandStack::setRefusing(bool refusing) const {
    // The flag is only the presence of the file named refuse in the stack directory; rm -f makes
    // clearing it succeed when it is absent.
    run(std::string(refusing ? "touch" : "rm -f") + " '" + dir + "/refuse'");
}

int WaylandStack::dialogCount() const {
    // Counts the lines of chooser.log; a missing log counts as 0.
    std::ifstream log(dir + "/chooser.log");
    int lines = 0;
    std::string line;
    while (std::getline(log, line)) ++lines;
    return lines;
}

}  // namespace velmora::testing
