/*
 * Checks writeFileAtomically(path, contents, mode). The target must end up holding exactly the new
 * contents with exactly the requested mode, or keep its old contents and mode when the write
 * fails. Either way no temporary file may be left in the folder. Failures come back as a value
 * carrying the failing step and an errno. The fixture starts each test with a per-process folder
 * holding settings.json, which contains "old" and has mode 0644.
 */
#include "platform/AtomicFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("velmora-atomic-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "settings.json";
        std::ofstream(file) << "old";
        fs::permissions(file, fs::perms(0644));
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string contents() const {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Masks with 07777 so setuid, setgid and sticky bits would show too; a failed stat reads as 0.
    unsigned mode() const {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    /// The folder holds nothing but the target: no temporary file is left behind.
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
    }

    fs::path dir;
    fs::path file;
};

// The mode must survive any umask: for example, 0644 requested under umask 077 would otherwise be
// created as 0600.
TEST_F(AtomicFileTest, ReplacesTheFileWithTheCallersModeWhateverTheUmask) {
    struct Case {
        mode_t mode;
        mode_t umask;
    };
    for (const Case c : {Case{0600, 022}, Case{0644, 077}, Case{0755, 027}}) {
        // umask returns the previous mask, which is put back before any ASSERT can leave the test
        // early.
        const mode_t saved = ::umask(c.umask);
        const auto failure = writeFileAtomically(file, "new", c.mode);
        ::umask(saved);
        ASSERT_FALSE(failure) << "step " << static_cast<int>(failure->step) << " errno "
                              << failure->error;
        EXPECT_EQ(contents(), "new");
        EXPECT_EQ(mode(), c.mode);
        EXPECT_EQ(entries(), 1u);
    }
}

TEST_F(AtomicFileTest, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    // The file-size limit makes the write itself fail (EFBIG) part way.
    struct sigaction ignore {};
    struct sigaction saved {};
    // Ignoring SIGXFSZ makes a write past the size limit fail with EFBIG instead of killing the
    // process.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // A 16-byte soft limit, with the hard limit unchanged, so the 4096-byte write fails part way;
    // the limit and the handler are restored before any assertion.
    const rlimit small{16, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failure = writeFileAtomically(file, std::string(4096, 'x'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::sigaction(SIGXFSZ, &saved, nullptr);

    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, AtomicWriteError::Step::write);
    EXPECT_EQ(failure->error, EFBIG);
    EXPECT_EQ(contents(), "old");
    // The old mode survives as well, so the failed write never touched the target.
    EXPECT_EQ(mode(), 0644u);
    EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, FailuresToCreateOrReplaceNameTheirStep) {
    // The parent folder does not exist, so the temporary file cannot be created.
    const auto missingFolder = writeFileAtomically(dir / "missing" / "file", "new", 0600);
    ASSERT_TRUE(missingFolder);
    EXPECT_EQ(missingFolder->step, AtomicWriteError::Step::create);
    EXPECT_EQ(missingFolder->error, ENOENT);

    // A folder with something in it cannot be replaced by a file.
    const fs::path folder = dir / "folder";
    fs::create_directories(folder / "inside");
    // Renaming a file over a non-empty directory fails, and that failure is reported as the
    // replace step.
    const auto overFolder = writeFileAtomically(folder, "new", 0600);
    ASSERT_TRUE(overFolder);
    EXPECT_EQ(overFolder->step, AtomicWriteError::Step::replace);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_EQ(entries(), 2u);  // the target file and the folder, no temporary file
    EXPECT_EQ(contents(), "old");
}

}  // namespace
}  // namespace velmora
