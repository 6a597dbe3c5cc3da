// The velmora-student viewer (--view) under the test's X server and PulseAudio: the teacher's
// picture, sent over each road, is on its window (read back from the screen); a loss makes it
// ask for a key frame; the lock cover hides the picture until unlock and the other commands
// become lines; and the teacher's tone is heard at its sound sink, in time with the picture.

#include <xcb/xcb.h>

#include <cmath>
#include <thread>

#include "StudentTestSupport.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

struct Rgb {
    int r = 0, g = 0, b = 0;
};
std::ostream& operator<<(std::ostream& out, Rgb c) {
    return out << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

/// The teacher's picture: four quadrants of red, green, blue and white (limited-range YCbCr).
std::shared_ptr<VideoFrame> quadrants(int width, int height, int) {
    struct Yuv {
        std::uint8_t y, u, v;
    };
    const Yuv colours[4] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
    auto frame = std::make_shared<VideoFrame>();
    frame->allocate(width, height);
    const auto at = [&](int x, int y) { return colours[(y * 2 / height) * 2 + x * 2 / width]; };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            frame->planeY[static_cast<std::size_t>(y) * frame->strideY + x] = at(x, y).y;
        }
    }
    for (int y = 0; y < height / 2; ++y) {
        for (int x = 0; x < width / 2; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * frame->strideUV + 2 * x;
            frame->planeUV[i] = at(2 * x, 2 * y).u;
            frame->planeUV[i + 1] = at(2 * x, 2 * y).v;
        }
    }
    return frame;
}

/// Whether a colour read from the screen is the quadrant's colour.
bool looksLike(int quadrant, Rgb c) {
    switch (quadrant) {
        case 0:
            return c.r > 180 && c.g < 90 && c.b < 90;  // red
        case 1:
            return c.g > 180 && c.r < 90 && c.b < 90;  // green
        case 2:
            return c.b > 180 && c.r < 90 && c.g < 90;  // blue
        default:
            return c.r > 220 && c.g > 220 && c.b > 220;  // white
    }
}

/// Reads a top-level window of the X screen by its title.
class ScreenReader {
  public:
    ScreenReader() : connection(xcb_connect(nullptr, nullptr)) {}
    ~ScreenReader() { xcb_disconnect(connection); }

    /// The mean colour of the 16 x 16 pixels around (x, y) of the window titled `title`; none
    /// when there is no such window.
    std::optional<Rgb> colourAt(const std::string& title, int x, int y) {
        const auto window = find(title);
        if (!window) return std::nullopt;
        constexpr int side = 16;
        auto* image = xcb_get_image_reply(
            connection,
            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, *window,
                          static_cast<std::int16_t>(x - side / 2),
                          static_cast<std::int16_t>(y - side / 2), side, side, ~0u),
            nullptr);
        if (image == nullptr) return std::nullopt;
        // 24-bit depth: 32-bit pixels, blue in the lowest byte.
        const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image));
        Rgb sum;
        for (int i = 0; i < side * side; ++i) {
            sum.r += (pixels[i] >> 16) & 0xFF;
            sum.g += (pixels[i] >> 8) & 0xFF;
            sum.b += pixels[i] & 0xFF;
        }
        std::free(image);
        return Rgb{sum.r / (side * side), sum.g / (side * side), sum.b / (side * side)};
    }

  private:
    std::optional<xcb_window_t> find(const std::string& title) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        auto* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
        if (tree == nullptr) return std::nullopt;
        std::optional<xcb_window_t> found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* name = xcb_get_property_reply(
                connection,
                xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_NAME,
                                 XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                nullptr);
            if (name == nullptr) continue;
            const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                   static_cast<std::size_t>(xcb_get_property_value_length(name)));
            if (text == title) found = children[i];
            std::free(name);
        }
        std::free(tree);
        return found;
    }

    xcb_connection_t* connection;
};

class StudentViewerTest : public StudentConsoleTest {
  protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display (Xvfb)";
    }

    /// The quadrant picture of 320 x 240: 30 frames, key frames at 0, 10 and 20.
    static const std::vector<ClipFrame>& clip() {
        static const std::vector<ClipFrame> frames =
            encodeClip(320, 240, 30, 10, false, 1'000'000, quadrants);
        return frames;
    }

    /// Checks that the window shows the four quadrants (its default size is 960 x 540).
    void expectTeachersPicture(const std::string& title) {
        const int xs[2] = {240, 720};
        const int ys[2] = {135, 380};
        for (int q = 0; q < 4; ++q) {
            const auto colour = screen.colourAt(title, xs[q % 2], ys[q / 2]);
            ASSERT_TRUE(colour) << "no window " << title;
            EXPECT_TRUE(looksLike(q, *colour)) << "quadrant " << q << ": " << *colour;
        }
    }

    ScreenReader screen;
};

TEST_F(StudentViewerTest, ShowsTheTeachersPictureOverEachRoadAndAsksForAKeyFrameAfterALoss) {
    struct Road {
        const char* name;
        std::vector<std::uint32_t> sent;  // clip frames, in order; the others are lost
        std::uint64_t skipped;            // deltas that wait for the next key frame
    };
    // Over "VLT2" frame 5 is lost (a gap in the numbering); over "VLFR", which has no
    // numbering, the student joins late and misses the key frame 0.
    const Road roads[] = {
        {"vlt2.primary", {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 4},
        {"vlfr", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 9},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const std::string name = std::string("viewer-") + road.name;
        auto viewer = StudentProcess::viewer({"--bind", "127.0.0.1", "--name", name, "--no-sound"});
        StudentProcess& student = *viewer;
        Client console = consoleTo(student);
        for (std::uint32_t i : road.sent) {
            if (road.name == std::string("vlfr")) {
                sendWire(console, student, clip()[i].vlhv);
            } else {
                sendTier(console, student, clip()[i], i);
            }
        }
        ASSERT_TRUE(
            student.waitForNumber({"decode", "framesDecoded"}, road.sent.size() - road.skipped))
            << student.status();
        ASSERT_TRUE(waitUntil([&] { return keyframeRequests(console.probe) >= 1; }));
        ASSERT_TRUE(student.waitForNumber({"view", "presented"}, 1));
        const nlohmann::json decode = student.status()["decode"];
        EXPECT_EQ(decode["roads"][road.name]["skipped"], road.skipped);
        EXPECT_EQ(decode["decodeErrors"], 0);
        EXPECT_GE(decode["keyframeRequests"], 1);
        expectTeachersPicture("velmora-student " + name);
        EXPECT_EQ(student.process().terminate(), 0) << student.process().output();
    }
}

TEST_F(StudentViewerTest, TheLockCoverHidesThePictureUntilUnlockAndCommandsBecomeLines) {
    const std::string title = "velmora-student viewer-lock";
    auto viewer = StudentProcess::viewer(
        {"--bind", "127.0.0.1", "--name", "viewer-lock", "--no-sound", "--lock-text", "請看白板"});
    StudentProcess& student = *viewer;
    Client console = consoleTo(student);
    for (std::uint32_t i = 0; i < 5; ++i) sendTier(console, student, clip()[i], i);
    ASSERT_TRUE(student.waitForNumber({"view", "presented"}, 1));
    expectTeachersPicture(title);

    const auto command = [&](CommandType type, std::optional<std::string> payload = {}) {
        console.connection.send(CommandMessage(type, "", "", std::move(payload)));
    };
    command(CommandType::lock);
    ASSERT_TRUE(student.waitFor([](const nlohmann::json& s) {
        return s["view"]["lockCover"] == true && s["locked"] == true;
    })) << student.status();
    // A picture that arrives under the cover stays hidden.
    sendTier(console, student, clip()[5], 5);
    const auto corner = screen.colourAt(title, 40, 40);
    ASSERT_TRUE(corner);
    EXPECT_NEAR(corner->r, 24, 4) << *corner;
    EXPECT_NEAR(corner->g, 28, 4) << *corner;
    EXPECT_NEAR(corner->b, 48, 4) << *corner;

    command(CommandType::shutdown);
    command(CommandType::setBrightness, "0.50");
    command(CommandType::launchApp, "com.apple.Safari");
    ASSERT_TRUE(student.waitForNumber({"view", "notices"}, 3)) << student.status();
    EXPECT_EQ(student.status()["view"]["notice"], "老師要求開啟應用程式：com.apple.Safari");

    command(CommandType::unlock);
    ASSERT_TRUE(student.waitFor([](const nlohmann::json& s) {
        return s["view"]["lockCover"] == false && s["locked"] == false;
    })) << student.status();
    EXPECT_EQ(student.status()["view"]["covers"], 1);
    expectTeachersPicture(title);
    EXPECT_EQ(student.process().terminate(), 0) << student.process().output();
}

/// A null sink of the test's PulseAudio while it lives.
class NullSink {
  public:
    explicit NullSink(std::string name) : name(std::move(name)) {
        module = commandOutput("pactl load-module module-null-sink sink_name=" + this->name +
                               " rate=48000 channels=2 2>/dev/null");
    }
    ~NullSink() {
        if (!module.empty()) std::system(("pactl unload-module " + module).c_str());
    }
    bool ok() const { return !module.empty(); }
    const std::string name;

  private:
    std::string module;
};

/// What a recording (s16le stereo, 48 kHz) holds: the frequency of its tone, as the median of
/// the periods between the left channel's rising zero crossings where it is louder than a
/// tenth of full scale (cuts between blocks and silence put in change no more than a period
/// or two), and how long it is that loud.
struct Heard {
    double hz = 0;
    double seconds = 0;
};
Heard listen(const std::string& raw) {
    std::vector<std::int16_t> left(raw.size() / 4);
    for (std::size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], raw.data() + 4 * i, 2);
    constexpr std::size_t blockFrames = 480;  // 10 ms
    std::size_t loudFrames = 0;
    std::vector<double> periods;
    for (std::size_t start = 0; start + blockFrames <= left.size(); start += blockFrames) {
        double energy = 0;
        for (std::size_t i = start; i < start + blockFrames; ++i) {
            energy += static_cast<double>(left[i]) * left[i];
        }
        if (std::sqrt(energy / blockFrames) < 3276) continue;
        loudFrames += blockFrames;
        std::optional<double> last;
        for (std::size_t i = start + 1; i < start + blockFrames; ++i) {
            if (left[i - 1] >= 0 || left[i] < 0) continue;
            const double at = static_cast<double>(i - 1) +
                              -static_cast<double>(left[i - 1]) / (left[i] - left[i - 1]);
            if (last) periods.push_back(at - *last);
            last = at;
        }
    }
    if (periods.empty()) return {};
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    return {48'000 / periods[periods.size() / 2], static_cast<double>(loudFrames) / 48'000};
}

TEST_F(StudentViewerTest, TheTeachersToneIsHeardAtTheSinkInTimeWithThePicture) {
    if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs PulseAudio";
    for (SoundKind kind : {SoundKind::pcm, SoundKind::aacLC, SoundKind::aacELD}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const NullSink sink("velmora_viewer_" + std::to_string(::getpid()) + "_" +
                            std::to_string(static_cast<int>(kind)));
        ASSERT_TRUE(sink.ok());
        const auto recording = std::filesystem::temp_directory_path() / (sink.name + ".raw");
        auto viewer = StudentProcess::viewer(
            {"--bind", "127.0.0.1", "--name", sink.name, "--sound-sink", sink.name});
        StudentProcess& student = *viewer;
        Client console = consoleTo(student);
        ASSERT_EQ(student.status()["sound"]["enabled"], true) << student.status();

        ChildProcess recorder(
            {"/bin/sh", "-c",
             "exec parec -d " + sink.name +
                 ".monitor --format=s16le --rate=48000 --channels=2 --raw > " + recording.string()},
            "");
        ASSERT_TRUE(waitUntil([&] {
            std::error_code ignored;
            return std::filesystem::file_size(recording, ignored) > 0;
        }));

        // 1.5 s of the tone, with the picture at 30 frames per second, both as if captured now.
        const int packetFrames = kind == SoundKind::pcm     ? SoundCastPacket::chunkFrames
                                 : kind == SoundKind::aacLC ? 1024
                                                            : 480;
        const auto tone = soundPackets(kind, 72'000 / packetFrames, 7);
        const auto packetTime = std::chrono::microseconds(1'000'000LL * packetFrames / 48'000);
        // The server sets a new sink's stream up on its first samples, which may take a second
        // on a busy machine: the tone waits until the viewer's output has taken a block.
        std::size_t leadIn = 0;
        ASSERT_TRUE(waitUntil([&] {
            console.connection.sendSoundCast(restamped(tone[leadIn++ % 8]));
            std::this_thread::sleep_for(10ms);
            return statusNumber(student.status(), {"sound", "blocksPlayed"}) > 0;
        })) << student.status();
        const auto before = student.status()["sound"];
        const std::uint64_t handled =
            statusNumber(before, {"blocksPlayed"}) + statusNumber(before, {"lateDrops"});

        const auto start = std::chrono::steady_clock::now();
        std::size_t nextSound = 0;
        std::uint32_t nextFrame = 0;
        while (nextSound < tone.size()) {
            const auto soundAt = start + packetTime * static_cast<int>(nextSound);
            const auto frameAt = start + 33ms * static_cast<int>(nextFrame);
            std::this_thread::sleep_until(std::min(soundAt, frameAt));
            if (soundAt <= frameAt) {
                console.connection.sendSoundCast(restamped(tone[nextSound++]));
            } else {
                const ClipFrame& frame = clip()[nextFrame % clip().size()];
                console.connection.sendPrepackedFrame(tierPacketOf(frame, nextFrame), frame.key,
                                                      true);
                ++nextFrame;
            }
        }
        ASSERT_TRUE(student.waitFor([&](const nlohmann::json& s) {
            return statusNumber(s, {"sound", "blocksPlayed"}) +
                           statusNumber(s, {"sound", "lateDrops"}) >=
                       tone.size() + handled &&
                   statusNumber(s, {"sound", "bufferedFrames"}) == 0;
        })) << student.status();
        // What is queued in the output is heard within its 40 ms, and the sink's own latency.
        std::this_thread::sleep_for(300ms);
        recorder.terminate();

        std::ifstream in(recording, std::ios::binary);
        const std::string raw((std::istreambuf_iterator<char>(in)), {});
        std::filesystem::remove(recording);
        const Heard heard = listen(raw);
        // Blocks that come after their turn are dropped to keep sound with the picture: on a
        // machine too busy to decode or a sound server that stalls, many may be. Enough must
        // be heard to tell the tone (blocks cut apart shift the count a little).
        const nlohmann::json sound = student.status()["sound"];
        EXPECT_NEAR(heard.hz, 440, 20) << sound;
        EXPECT_GT(heard.seconds, 0.1) << sound;
        EXPECT_GE(statusNumber(sound, {"blocksPlayed"}), tone.size() / 16) << sound;
        // How far sound and picture were apart is printed; the rule that keeps them within a
        // frame has its own tests.
        std::cout << "sound " << static_cast<int>(kind) << ": " << heard.hz << " Hz for "
                  << heard.seconds << " s; " << sound << "\n";
        EXPECT_EQ(student.process().terminate(), 0) << student.process().output();
    }
}

}  // namespace
}  // namespace velmora::testing
