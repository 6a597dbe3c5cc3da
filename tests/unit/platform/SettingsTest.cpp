/*
 * Checks FileSettingsStore, which keeps typed values (string, boolean, integer, real) as JSON in
 * one file. The file and its folder are kept private, and every problem is reported both on
 * standard error and in the diagnostic log. A file that cannot be parsed is set aside under a new
 * name, and values of the wrong kind are named and ignored but left in the file. Write failures
 * come back to the caller as a SettingsWriteResult. The fixture's sayings() runs an action,
 * captures standard error, and checks that each line also reached the log captured by DiagCapture.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/ProcessArgs.h"
#include "platform/Settings.h"
#include "support/DiagCapture.h"

namespace velmora {
namespace {

class FileSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("velmora-settings-" + std::to_string(::getpid()));
        // The folder is removed but not recreated: some tests rely on the store creating the
        // missing folders itself.
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    static void writeFile(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static unsigned modeOf(const std::filesystem::path& path) {
        struct stat st {};
        // Only the permission bits are compared, masked with 0777.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
    std::vector<std::filesystem::path> filesStartingWith(const std::string& prefix) const {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
        }
        return found;
    }

    /// What `action` said on standard error; the diagnostic log must have got the same lines.
    std::string sayings(const std::function<void()>& action) {
        // The log's earlier length marks where this action's new lines start.
        const auto logged = diagnostics.text();
        ::testing::internal::CaptureStderr();
        action();
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::string added = diagnostics.text().substr(logged.size());
        std::istringstream lines(said);
        for (std::string line; std::getline(lines, line);) {
            // Drops everything up to the first ": " on the line; a line without one gives npos,
            // and npos + 2 wraps to 1, so only its first character is dropped.
            const std::string text = line.substr(line.find(": ") + 2);
            EXPECT_NE(added.find("] " + text + "\n"), std::string::npos)
                << "not in the diagnostic log: " << text;
        }
        return said;
    }

    std::filesystem::path dir;
    testing::DiagCapture diagnostics{"settings"};
};

TEST_F(FileSettingsTest, PersistsEveryKindPrivately) {
    // Neither folder on this path exists yet, so the store has to create them.
    auto file = dir / "velmora" / "settings.json";
    {
        FileSettingsStore store(file);
        store.set("velmora.classroom.pin", std::string("4812"));
        store.set("velmora.transport.tls", false);
        store.set("count", std::int64_t{7});
        store.set("ratio", 0.5);
        store.set("gone", std::string("x"));
        store.remove("gone");
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The store writes the file with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FileSettingsStore reread(file);
    EXPECT_EQ(reread.string("velmora.classroom.pin"), "4812");
    EXPECT_EQ(reread.boolean("velmora.transport.tls"), false);
    EXPECT_EQ(reread.integer("count"), 7);
    EXPECT_EQ(reread.real("ratio"), 0.5);
    // A removed key is gone for good and not kept as some empty value.
    EXPECT_FALSE(reread.value("gone"));
    // Typed reads do not convert between kinds.
    EXPECT_FALSE(reread.boolean("velmora.classroom.pin"));
    // Nothing but the store itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
}

TEST_F(FileSettingsTest, UnparseableFileIsKeptAsideAndSaidAndDefaultsApply) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "settings.json";
    // The file is missing its closing brace, so it cannot be parsed.
    const std::string broken = "{\"velmora.classroom.pin\": \"4812\"\n";  // no closing brace
    writeFile(file, broken);

    const std::string said = sayings([&] {
        FileSettingsStore store(file);
        // Nothing is read from a broken file, so the defaults apply.
        EXPECT_FALSE(store.value("velmora.classroom.pin"));
        // The next write must not destroy the PIN the teacher typed by hand.
        EXPECT_TRUE(store.set("velmora.transport.tls", true));
    });
    // The broken file is renamed with this prefix plus a suffix; exactly one such file, holding
    // the original bytes, must exist.
    const auto aside = filesStartingWith("settings.json.unreadable-");
    ASSERT_EQ(aside.size(), 1u) << said;
    EXPECT_EQ(readFile(aside[0]), broken);
    // Standard error must name the set-aside file and include the expected phrase.
    EXPECT_NE(said.find(aside[0].string()), std::string::npos) << said;
    EXPECT_NE(said.find("無法解析"), std::string::npos) << said;
    // The write made after setting the file aside produced a new, readable file.
    EXPECT_EQ(FileSettingsStore(file).boolean("velmora.transport.tls"), true);
}

TEST_F(FileSettingsTest, WrongKindIsNamedIgnoredAndKeptInTheFile) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "settings.json";
    writeFile(file,
              R"({"velmora.classroom.pin": 4321, "velmora.transport.tls": "yes", "list": [1],)"
              R"( "velmora.multicast.group": "239.1.2.3"})");
    std::string said = sayings([&] {
        FileSettingsStore store(file);
        // A number stored under a string key is ignored rather than converted.
        EXPECT_FALSE(store.string("velmora.classroom.pin"));
        EXPECT_FALSE(store.boolean("velmora.transport.tls"));
        EXPECT_EQ(store.string("velmora.multicast.group"), "239.1.2.3");
        // This write must keep the wrong-kind entries in the file.
        store.set("teacher.deviceID", std::string("D"));
    });
    // Each bad key is named in quotes; a key holding the right kind is never mentioned.
    for (const char* key : {"\"velmora.classroom.pin\"", "\"velmora.transport.tls\"", "\"list\""}) {
        EXPECT_NE(said.find(key), std::string::npos) << key << " not named in:\n" << said;
    }
    EXPECT_EQ(said.find("velmora.multicast.group"), std::string::npos) << said;
    // The number stays in the file for the user to mend.
    EXPECT_EQ(FileSettingsStore(file).integer("velmora.classroom.pin"), 4321);
}

TEST_F(FileSettingsTest, FailedWritesAreReportedToTheCaller) {
    struct Case {
        const char* name;
        // Each case prepares the failure on disk and returns the path the store is to use.
        std::function<std::filesystem::path()> arrange;  // returns the settings path
    };
    const std::vector<Case> cases{
        {"the file is a folder",
         [&] {
             // A folder sits where the settings file belongs.
             std::filesystem::create_directories(dir / "a" / "settings.json");
             return dir / "a" / "settings.json";
         }},
        {"the folder cannot be made",
         [&] {
             std::filesystem::create_directories(dir / "b");
             // A regular file sits where the parent folder belongs, so the folder cannot be
             // created.
             writeFile(dir / "b" / "velmora", "a file where the folder belongs");
             return dir / "b" / "velmora" / "settings.json";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = c.arrange();
        // Optionals let the results set inside the lambda be checked after sayings() returns.
        std::optional<SettingsWriteResult> stored, removed;
        const std::string said = sayings([&] {
            FileSettingsStore store(file);
            stored = store.set("velmora.classroom.pin", std::string("4812"));
            removed = store.remove("velmora.classroom.pin");
        });
        EXPECT_FALSE(*stored);
        EXPECT_FALSE(*removed);
        // The error returned to the caller and the line on standard error both carry the expected
        // phrase.
        EXPECT_NE(stored->error.find("設定無法儲存"), std::string::npos) << stored->error;
        EXPECT_NE(said.find("設定無法儲存"), std::string::npos) << said;
    }
    // A memory store has no file, so its writes always succeed.
    EXPECT_TRUE(MemorySettingsStore().set("k", true));
}

TEST_F(FileSettingsTest, LooseModesAreTightenedAndSaid) {
    std::filesystem::create_directories(dir);
    const auto file = dir / "settings.json";
    writeFile(file, R"({"velmora.classroom.pin": "4812"})");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // 0500 leaves the folder readable and searchable but not writable, looser than the 0700 the
    // store wants.
    ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);

    const std::string said = sayings([&] {
        FileSettingsStore store(file);
        EXPECT_EQ(store.string("velmora.classroom.pin"), "4812");
        // The file is made private as soon as it loads, not only on the next write.
        EXPECT_EQ(modeOf(file), 0600u) << "tightened on load, before any write";
        EXPECT_TRUE(store.set("velmora.transport.tls", false));
    });
    // The store's write has changed the folder to 0700.
    EXPECT_EQ(modeOf(dir), 0700u);
    // Both old modes are named in octal on standard error.
    EXPECT_NE(said.find("0644"), std::string::npos) << said;
    EXPECT_NE(said.find("0500"), std::string::npos) << said;
    // Once private, nothing more is said.
    EXPECT_EQ(sayings([&] { FileSettingsStore(file).set("velmora.transport.tls", true); }), "");
}

TEST(ProcessArgsTest, ScopedArgsRestore) {
    ProcessArgs::set({"velmora-teacher"});
    {
        // Replaces the process arguments for this scope only; the earlier list comes back when it
        // ends.
        ScopedProcessArgs args({"velmora-teacher", "--raw-audio"});
        EXPECT_TRUE(ProcessArgs::contains("--raw-audio"));
    }
    EXPECT_FALSE(ProcessArgs::contains("--raw-audio"));
}

}  // namespace
}  // namespace velmora
