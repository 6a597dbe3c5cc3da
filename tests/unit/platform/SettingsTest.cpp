#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/ProcessArgs.h"
#include "platform/Settings.h"

namespace velmora {
namespace {

class FileSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("velmora-settings-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(FileSettingsTest, PersistsEveryKindPrivately) {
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
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    FileSettingsStore reread(file);
    EXPECT_EQ(reread.string("velmora.classroom.pin"), "4812");
    EXPECT_EQ(reread.boolean("velmora.transport.tls"), false);
    EXPECT_EQ(reread.integer("count"), 7);
    EXPECT_EQ(reread.real("ratio"), 0.5);
    EXPECT_FALSE(reread.value("gone"));
    // Typed reads do not convert between kinds.
    EXPECT_FALSE(reread.boolean("velmora.classroom.pin"));
    // Nothing but the store itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
}

TEST_F(FileSettingsTest, CorruptFileStartsEmpty) {
    std::filesystem::create_directories(dir);
    auto file = dir / "settings.json";
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("{not json", f);
    std::fclose(f);
    FileSettingsStore store(file);
    EXPECT_FALSE(store.value("anything"));
    store.set("k", true);
    EXPECT_EQ(FileSettingsStore(file).boolean("k"), true);
}

TEST(ProcessArgsTest, ScopedArgsRestore) {
    ProcessArgs::set({"velmora-teacher"});
    {
        ScopedProcessArgs args({"velmora-teacher", "--raw-audio"});
        EXPECT_TRUE(ProcessArgs::contains("--raw-audio"));
    }
    EXPECT_FALSE(ProcessArgs::contains("--raw-audio"));
}

}  // namespace
}  // namespace velmora
