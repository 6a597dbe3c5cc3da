/*
 * Tests ArchiveExtractor's path checks and its extraction of tar.gz archives built in memory by
 * makeTarGz. isSafeEntryPath and isSafeLinkTarget are called directly on strings. The other tests
 * write an archive into a TempFolder, call extract into an output folder and inspect what lands on
 * disk. extract returns std::nullopt on success and an error otherwise, so EXPECT_TRUE on its
 * result means it failed.
 */
#include "app/ArchiveExtractor.h"

#include <gtest/gtest.h>

#include "unit/app/UpdaterFixtures.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Type = ArchiveEntry::Type;

TEST(ArchiveExtractorTest, EntryAndLinkPathRules) {
    // Entry paths must be relative, may contain . components and dots inside names, and must never
    // climb above the top with .. components.
    EXPECT_TRUE(ArchiveExtractor::isSafeEntryPath("a/b.txt"));
    EXPECT_TRUE(ArchiveExtractor::isSafeEntryPath("./a/./b"));
    EXPECT_TRUE(ArchiveExtractor::isSafeEntryPath("a..b/c.."));  // dots inside names are fine
    EXPECT_FALSE(ArchiveExtractor::isSafeEntryPath(""));
    EXPECT_FALSE(ArchiveExtractor::isSafeEntryPath("/etc/passwd"));
    EXPECT_FALSE(ArchiveExtractor::isSafeEntryPath("a/../../b"));
    EXPECT_FALSE(ArchiveExtractor::isSafeEntryPath(".."));

    // Link targets are resolved from the link's own folder: app/bin/x with ../lib/x lands in
    // app/lib, inside. A link l at the top with .. would point outside, so it is refused.
    EXPECT_TRUE(ArchiveExtractor::isSafeLinkTarget("app/bin/x", "../lib/x"));
    EXPECT_TRUE(ArchiveExtractor::isSafeLinkTarget("app/lib/x.so", "x.so.1"));
    EXPECT_TRUE(ArchiveExtractor::isSafeLinkTarget("app/l", ".."));  // the folder itself
    EXPECT_FALSE(ArchiveExtractor::isSafeLinkTarget("app/l", "../.."));
    EXPECT_FALSE(ArchiveExtractor::isSafeLinkTarget("l", ".."));
    EXPECT_FALSE(ArchiveExtractor::isSafeLinkTarget("app/l", "/etc/passwd"));
    EXPECT_FALSE(ArchiveExtractor::isSafeLinkTarget("app/l", ""));
}

TEST(ArchiveExtractorTest, UnpacksFilesFoldersAndInnerLinks) {
    TempFolder folder("extract");
    const fs::path archive = folder.path() / "a.tar.gz";
    const fs::path out = folder.path() / "out";
    fs::create_directory(out);
    writeFile(archive, makeTarGz(installTree("#!/bin/sh\n")));
    ASSERT_EQ(ArchiveExtractor::extract(archive, out), std::nullopt);
    EXPECT_EQ(readFile(out / "Velmora-Teacher/bin/library"), "library v2");
    // The inner relative link must be recreated as a link with its text unchanged.
    EXPECT_EQ(fs::read_symlink(out / "Velmora-Teacher/bin/library"), "../lib/libvelmora.so");
}

TEST(ArchiveExtractorTest, SetIdBitsAndWideWritePermissionAreDropped) {
    TempFolder folder("extract");
    const fs::path archive = folder.path() / "a.tar.gz";
    fs::create_directory(folder.path() / "out");
    // Mode 06777 sets set-uid, set-gid and every rwx bit. The extracted file must keep owner
    // execute but lose the set-id bits and group and other write.
    writeFile(archive, makeTarGz({{"tool", Type::file, "x", "", 06777}}));
    ASSERT_EQ(ArchiveExtractor::extract(archive, folder.path() / "out"), std::nullopt);
    const auto perms = fs::status(folder.path() / "out" / "tool").permissions();
    EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write |
                       fs::perms::group_write),
              fs::perms::none);
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST(ArchiveExtractorTest, EntriesThatLeaveTheFolderAreRefused) {
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
    };
    // Each case unpacks into work/unpacked, so a victim.txt in work or in the temp folder above it
    // would mean an entry escaped.
    const std::vector<Case> cases = {
        {"absolute path", {{"/ESCAPE/victim.txt", Type::file, "x", "", 0644}}},
        {"dot-dot path", {{"app/../../victim.txt", Type::file, "x", "", 0644}}},
        {"absolute link", {{"app/l", Type::symlink, "", "/etc", 0777}}},
        {"dot-dot link", {{"app/l", Type::symlink, "", "../../victim.txt", 0777}}},
        {"write through a link",
         {{"app/", Type::directory, "", "", 0755},
          {"app/up", Type::symlink, "", "..", 0777},
          {"app/up/../victim.txt", Type::file, "x", "", 0644}}},
        // Each link's text stays inside, but "s/.." resolves through s = the folder itself.
        {"link through a link",
         {{"s", Type::symlink, "", ".", 0777}, {"t", Type::symlink, "", "s/..", 0777}}},
        {"hard link outside", {{"app/h", Type::hardlink, "", "../victim.txt", 0644}}},
        {"device or fifo", {{"app/pipe", Type::fifo, "", "", 0644}}},
    };
    // A fresh TempFolder per case keeps a file left by one case from affecting the next.
    for (const auto& c : cases) {
        TempFolder folder("escape");
        const fs::path work = folder.path() / "work";
        const fs::path out = work / "unpacked";
        fs::create_directories(out);
        writeFile(work / "a.tar.gz", makeTarGz(c.entries));
        const auto error = ArchiveExtractor::extract(work / "a.tar.gz", out);
        // Every case must fail as a whole, not just skip the bad entry.
        EXPECT_TRUE(error.has_value()) << c.name;
        EXPECT_FALSE(fs::exists(work / "victim.txt")) << c.name;
        EXPECT_FALSE(fs::exists(folder.path() / "victim.txt")) << c.name;
    }
}

TEST(ArchiveExtractorTest, CorruptArchiveIsAnError) {
    TempFolder folder("extract");
    // The content begins like gzip but continues as plain text, so decompression must fail. A
    // missing archive must fail too.
    writeFile(folder.path() / "a.tar.gz", "\x1f\x8b not really gzip");
    fs::create_directory(folder.path() / "out");
    EXPECT_TRUE(ArchiveExtractor::extract(folder.path() / "a.tar.gz", folder.path() / "out"));
    EXPECT_TRUE(ArchiveExtractor::extract(folder.path() / "missing.tar.gz", folder.path() / "out"));
}

}  // namespace
}  // namespace velmora::test
