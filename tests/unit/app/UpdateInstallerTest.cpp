/*
 * Tests how UpdateChecker prepares an update. prepareNow fetches an archive from the loopback
 * server and checks its .sig file against the configured release key. It then unpacks the archive
 * in a work folder and stages the Velmora-Teacher tree under StagedUpdate, reporting progress and
 * the result on the main loop. Failure cases go through expectFailure, which demands one exact
 * UpdateError, no leftover work folder, no staged tree and no progress beyond 0.9. Further tests
 * cover size ceilings on the download and on unpacking, the signing-authority fingerprint, and
 * consoles installed by a Debian package. For those, both preparing and restarting are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "app/UpdateChecker.h"
#include "unit/app/UpdaterTestFixture.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Same layout as the archive URLs the checker builds, /web/releases/download/<tag>/<asset>, for
// tag v2.0.0.
constexpr const char* archiveTarget =
    "/web/releases/download/v2.0.0/Velmora-Teacher-linux-x86_64.tar.gz";

class UpdateInstallerTest : public UpdaterTest {
  protected:
    /// Publishes an archive and its signature file at archiveTarget.
    void publish(const std::string& archive, const std::string& signatureFile,
                 const std::string& contentType = "application/gzip") {
        // Serves the signature at the archive path plus ".sig". Passing another content type lets
        // a test serve a web page instead of an archive.
        server.serve(archiveTarget, {200, contentType, archive, ""});
        server.serve(std::string(archiveTarget) + ".sig",
                     {200, "application/octet-stream", signatureFile, ""});
    }
    std::string signedBy(const SigningKey& signer, const std::string& archive) {
        return signer.signatureFile(asBytes(archive));
    }
    fs::path stagingFolder() const { return folder.path() / "data" / "velmora" / "StagedUpdate"; }

    // Besides the exact error, a failure must finish on the main loop, remove its work folder and
    // stage nothing. Its progress never reaches the 1.0 step, and every reported fraction stays at
    // or below 0.9.
    void expectFailure(const std::string& url, const UpdateError& expected) {
        const auto result = prepareNow(url);
        ASSERT_TRUE(result.outcome);
        ASSERT_TRUE(std::holds_alternative<UpdateError>(*result.outcome));
        EXPECT_EQ(std::get<UpdateError>(*result.outcome), expected)
            << std::get<UpdateError>(*result.outcome).description();
        EXPECT_TRUE(result.completionOnMainLoop);
        EXPECT_TRUE(workFolders().empty()) << "a work folder was left behind";
        EXPECT_FALSE(fs::exists(stagingFolder() / "Velmora-Teacher"));
        for (const auto& p : result.progress) EXPECT_LE(p.fraction, 0.9);
    }
};

TEST_F(UpdateInstallerTest, GoodReleaseIsVerifiedUnpackedAndStaged) {
    // 3 MiB sent in paced pieces, so the download reports progress in several steps.
    auto tree = installTree("#!/bin/sh\necho v2\n");
    // 3 << 20 is 3,145,728 bytes; with "end" appended the staged file is 3,145,731 bytes, as
    // checked below.
    std::string payload(3 << 20, '\0');  // incompressible, so the archive stays 3 MiB
    std::uint32_t noise = 12345;
    for (char& c : payload) {
        // A linear congruential step whose top byte fills each character, giving bytes that gzip
        // cannot shrink.
        noise = noise * 1664525u + 1013904223u;
        c = static_cast<char>(noise >> 24);
    }
    tree.push_back(
        {"Velmora-Teacher/share/payload.bin", ArchiveEntry::Type::file, payload + "end", "", 0644});
    const std::string archive = makeTarGz(tree);
    publish(archive, signedBy(key, archive));
    // Serves the same archive again with a 2 ms pause, so the download arrives in paced pieces and
    // reports several progress steps.
    server.serve(archiveTarget,
                 {200, "application/gzip", archive, "", std::chrono::milliseconds(2)});

    const auto result = prepareNow(server.url(archiveTarget));
    ASSERT_TRUE(result.outcome);
    ASSERT_TRUE(std::holds_alternative<fs::path>(*result.outcome))
        << std::get<UpdateError>(*result.outcome).description();
    const fs::path staged = std::get<fs::path>(*result.outcome);
    EXPECT_EQ(staged, stagingFolder() / "Velmora-Teacher");
    EXPECT_EQ(readFile(staged / "bin" / "velmora-teacher"), "#!/bin/sh\necho v2\n");
    EXPECT_EQ(fs::status(staged / "bin" / "velmora-teacher").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_EQ(readFile(staged / "bin" / "library"), "library v2");
    EXPECT_TRUE(fs::is_symlink(staged / "lib" / "libvelmora.so"));
    EXPECT_EQ(fs::file_size(staged / "share" / "payload.bin"), (3u << 20) + 3);
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(result.completionOnMainLoop);

    // Progress: download reports up to 0.85, then 0.9, then 1.0, all on the main loop.
    const auto& progress = result.progress;
    // At least five reports: two or more between 0 and 0.85, the final 0.85, then 0.9 and 1.0.
    ASSERT_GE(progress.size(), 5u);
    EXPECT_EQ(progress[progress.size() - 2].fraction, 0.9);
    EXPECT_EQ(progress[progress.size() - 2].message, "正在解壓並準備更新...");
    EXPECT_EQ(progress.back().fraction, 1.0);
    EXPECT_EQ(progress.back().message, "更新已就緒，點擊重啟即可完成");
    double previous = 0;
    // Every report before the last two is a download step. Its percentage is the fraction times
    // 100, truncated, so 0.427 shows as 42%.
    for (std::size_t i = 0; i + 2 < progress.size(); ++i) {
        EXPECT_LE(progress[i].fraction, 0.85);
        EXPECT_GE(progress[i].fraction, previous);
        previous = progress[i].fraction;
        EXPECT_EQ(progress[i].message,
                  "正在下載更新 (" + std::to_string(static_cast<int>(progress[i].fraction * 100)) +
                      "%)...");
    }
    // The download's last report is exactly 0.85.
    EXPECT_EQ(progress[progress.size() - 3].fraction, 0.85);
    EXPECT_EQ(progress[progress.size() - 3].message, "正在下載更新 (85%)...");
    const auto between = std::count_if(progress.begin(), progress.end(), [](const auto& p) {
        return p.fraction > 0.0 && p.fraction < 0.85;
    });
    EXPECT_GE(between, 2) << "the download reported no steps between start and end";
    for (const auto& p : progress) EXPECT_TRUE(p.onMainLoop);
}

TEST_F(UpdateInstallerTest, AnEarlierStagedCopyIsReplaced) {
    // A file left in an earlier staged copy must be gone afterwards, so the old tree is replaced
    // rather than merged into.
    writeFile(stagingFolder() / "Velmora-Teacher" / "stale.txt", "old");
    const std::string archive = makeTarGz(installTree("#!/bin/sh\n"));
    publish(archive, signedBy(key, archive));
    const auto result = prepareNow(server.url(archiveTarget));
    ASSERT_TRUE(std::holds_alternative<fs::path>(*result.outcome));
    EXPECT_FALSE(fs::exists(stagingFolder() / "Velmora-Teacher" / "stale.txt"));
    EXPECT_TRUE(fs::exists(stagingFolder() / "Velmora-Teacher" / ".velmora-install"));
}

TEST_F(UpdateInstallerTest, MissingAssetFailsWithItsHttpStatus) {
    // Nothing is served, so the download gets a 404 and reports that status.
    const auto result = prepareNow(server.url(archiveTarget));
    const auto& error = std::get<UpdateError>(*result.outcome);
    EXPECT_EQ(error, UpdateError::downloadFailed(404));
    EXPECT_EQ(error.description(), "下載更新檔失敗（HTTP 404）");
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(UpdateInstallerTest, HtmlAnswerIsNotAnArchive) {
    // An HTML answer with an empty signature is refused as the wrong asset type, not as a
    // signature failure.
    publish("<html><body>Sign in</body></html>", "", "text/html; charset=utf-8");
    expectFailure(server.url(archiveTarget), UpdateError::invalidAssetType());
}

TEST_F(UpdateInstallerTest, TamperedArchiveFailsSignatureCheck) {
    std::string archive = makeTarGz(installTree("#!/bin/sh\necho v2\n"));
    const std::string signature = signedBy(key, archive);
    // Flips the lowest bit of the middle byte after signing, so the signature no longer matches
    // the content.
    archive[archive.size() / 2] = static_cast<char>(archive[archive.size() / 2] ^ 0x01);
    publish(archive, signature);
    expectFailure(server.url(archiveTarget), UpdateError::signatureInvalid());
    EXPECT_NE(diagLog().find("更新準備失敗：更新檔簽章驗證失敗"), std::string::npos);
}

TEST_F(UpdateInstallerTest, ReleaseSignedByAnotherKeyIsAMismatch) {
    const std::string archive = makeTarGz(installTree("#!/bin/sh\n"));
    // A well-formed signature from a freshly generated key is a mismatch of identity, not an
    // invalid signature.
    publish(archive, signedBy(SigningKey::generate(), archive));
    expectFailure(server.url(archiveTarget), UpdateError::signatureMismatch());
}

TEST_F(UpdateInstallerTest, BuildWithoutReleaseKeyNeverUpdates) {
    // With an empty release key, a correctly signed archive is still refused, and there is no
    // local signing authority.
    configure("velmora-teacher", "");
    const std::string archive = makeTarGz(installTree("#!/bin/sh\n"));
    publish(archive, signedBy(key, archive));
    expectFailure(server.url(archiveTarget), UpdateError::signatureMismatch());
    EXPECT_EQ(UpdateChecker::localSigningAuthority(), std::nullopt);
}

TEST_F(UpdateInstallerTest, PemReleaseKeyIsAcceptedLikeHex) {
    configure("velmora-teacher", key.publicKeyPEM());
    const std::string archive = makeTarGz(installTree("#!/bin/sh\n"));
    publish(archive, signedBy(key, archive));
    const auto result = prepareNow(server.url(archiveTarget));
    EXPECT_TRUE(std::holds_alternative<fs::path>(*result.outcome));
}

TEST_F(UpdateInstallerTest, UnsignedOrGarbledSignatureIsInvalid) {
    const std::string archive = makeTarGz(installTree("#!/bin/sh\n"));
    server.serve(archiveTarget, {200, "application/gzip", archive, ""});
    // A missing .sig (the server answers 404) counts as an invalid signature, not as a failed
    // download.
    expectFailure(server.url(archiveTarget), UpdateError::signatureInvalid());  // no .sig: 404

    std::string garbled = signedBy(key, archive);
    // Overwrites the four characters that follow "signature " in the signature file.
    garbled.replace(garbled.find("signature ") + 10, 4, "zzzz");
    publish(archive, garbled);
    expectFailure(server.url(archiveTarget), UpdateError::signatureInvalid());
}

TEST_F(UpdateInstallerTest, ArchiveWithoutAnInstallFolderIsRefused) {
    auto tree = installTree("#!/bin/sh\n");
    // installTree's second entry is the install marker; without it, no installable tree is found.
    tree.erase(tree.begin() + 1);  // the install marker
    const std::string archive = makeTarGz(tree);
    publish(archive, signedBy(key, archive));
    expectFailure(server.url(archiveTarget), UpdateError::noAppBundleFound());
}

TEST_F(UpdateInstallerTest, SignedArchiveThatEscapesTheWorkFolderIsRefused) {
    auto tree = installTree("#!/bin/sh\n");
    // The entry climbs two levels out of Velmora-Teacher. It is refused as mountFailed, and
    // nothing is written in the fixture folder or its tmp folder.
    tree.push_back({"Velmora-Teacher/../../escaped.txt", ArchiveEntry::Type::file, "x", "", 0644});
    const std::string archive = makeTarGz(tree);
    publish(archive, signedBy(key, archive));
    expectFailure(server.url(archiveTarget), UpdateError::mountFailed());
    EXPECT_FALSE(fs::exists(folder.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "tmp" / "escaped.txt"));
}

TEST_F(UpdateInstallerTest, EndlessDownloadStopsAtTheReleaseSizeOrTheCeiling) {
    // endless keeps sending 64 KiB blocks without end, so only a size limit can stop the download.
    LoopbackHttpServer::Answer endless{200, "application/gzip", std::string(64 * 1024, 'x'), ""};
    endless.endless = true;
    server.serve(archiveTarget, endless);
    const UpdateError tooLarge = UpdateError::platform("更新檔大小超過上限，已中止下載");

    // The release record's size holds the download to it.
    const auto bySize = prepareNow(server.url(archiveTarget), 100'000);
    ASSERT_TRUE(bySize.outcome);
    EXPECT_EQ(std::get<UpdateError>(*bySize.outcome), tooLarge);
    EXPECT_NE(diagLog().find("（more than 100000 bytes）"), std::string::npos) << diagLog();

    // Without a size, the configured ceiling does.
    auto config = UpdateChecker::configuration();
    // 1 << 20 is 1,048,576 bytes; the signature is never fetched because the download is stopped
    // first.
    config.maxArchiveBytes = 1 << 20;
    UpdateChecker::setConfigurationForTesting(config);
    expectFailure(server.url(archiveTarget), tooLarge);
    EXPECT_NE(diagLog().find("（more than 1048576 bytes）"), std::string::npos) << diagLog();
    EXPECT_FALSE(server.wasRequested(std::string(archiveTarget) + ".sig"));
}

TEST_F(UpdateInstallerTest, SignedArchiveThatUnpacksBeyondTheLimitIsRefused) {
    auto tree = installTree("#!/bin/sh\necho v2\n");
    // 2 MiB of zeros: a few KiB packed.
    tree.push_back({"Velmora-Teacher/share/zeros.bin", ArchiveEntry::Type::file,
                    std::string(2 << 20, '\0'), "", 0644});
    const std::string archive = makeTarGz(tree);
    ASSERT_LT(archive.size(), 64u * 1024);
    publish(archive, signedBy(key, archive));
    auto config = UpdateChecker::configuration();
    // The archive stays under 64 KiB, but it unpacks past the 1 MiB limit. The failure is reported
    // as mountFailed, and the log names the entry that crossed the limit.
    config.maxUnpackedBytes = 1 << 20;
    UpdateChecker::setConfigurationForTesting(config);

    expectFailure(server.url(archiveTarget), UpdateError::mountFailed());
    EXPECT_NE(diagLog().find("unpacked size over the limit at Velmora-Teacher/share/zeros.bin"),
              std::string::npos)
        << diagLog();
}

TEST_F(UpdateInstallerTest, SignatureAuthorityIsTheKeyFingerprint) {
    const std::string archive = "bytes";
    writeFile(folder.path() / "a.sig", signedBy(key, archive));
    EXPECT_EQ(UpdateChecker::signingAuthority(folder.path() / "a.sig"),
              UpdateChecker::localSigningAuthority());
    EXPECT_TRUE(UpdateChecker::localSigningAuthority()->starts_with("ed25519:"));
    // The authority is "ed25519:" followed by 64 characters: 8 + 64 = 72.
    EXPECT_EQ(UpdateChecker::localSigningAuthority()->size(), 8u + 64u);
    // A file that is not a signature has no authority.
    writeFile(folder.path() / "b.sig", "not a signature");
    EXPECT_EQ(UpdateChecker::signingAuthority(folder.path() / "b.sig"), std::nullopt);
}

// A console that a Debian package installed is updated by the package manager: the updater
// asks dpkg (here a stand-in that answers like dpkg-query --search) and neither downloads
// nor swaps anything.
TEST_F(UpdateInstallerTest, PackagedConsoleLeavesUpdatesToThePackageManager) {
    std::error_code ec;
    // The test binary's own path is the file the package query is asked about.
    const std::string self = fs::read_symlink("/proc/self/exe", ec).string();
    ASSERT_FALSE(ec);
    const fs::path answer = folder.path() / "dpkg-answer.txt";
    const fs::path query = folder.path() / "dpkg-query";
    // The script exits with status 2 unless its first two arguments are exactly "--search --".
    // Otherwise it prints whatever answer file the current case wrote.
    writeFile(query,
              "#!/bin/sh\n[ \"$1 $2\" = '--search --' ] || exit 2\ncat '" + answer.string() + "'\n",
              0755);
    auto config = UpdateChecker::configuration();
    config.packageQuery = query;
    UpdateChecker::setConfigurationForTesting(config);

    struct Case {
        std::string answer;
        std::optional<std::string> package;
    };
    // Traced answers: a match on self plus ".bak" and a diversion line name no owner. An exact
    // path gives the package; an architecture suffix such as ":amd64" is dropped; from a
    // comma-separated list the first package is taken, with or without a trailing newline.
    const Case cases[] = {
        {"", std::nullopt},
        // a pattern match on another path, and a diversion, do not count
        {"velmora-teacher: " + self + ".bak\ndiversion by x from: " + self + "\n", std::nullopt},
        {"velmora-teacher: " + self + "\n", "velmora-teacher"},
        {"velmora-teacher:amd64: " + self + "\n", "velmora-teacher"},
        {"velmora-teacher, velmora-extra: " + self, "velmora-teacher"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        writeFile(answer, c.answer);
        EXPECT_EQ(UpdateChecker::managingPackage(), c.package);
    }
    // A query program that does not exist means no managing package, not an error.
    config.packageQuery = folder.path() / "no-dpkg-here";
    UpdateChecker::setConfigurationForTesting(config);
    EXPECT_EQ(UpdateChecker::managingPackage(), std::nullopt);
    config.packageQuery = query;
    UpdateChecker::setConfigurationForTesting(config);
    writeFile(answer, "velmora-teacher: " + self + "\n");

    const std::string archive = makeTarGz(installTree("#!/bin/sh\n"));
    publish(archive, signedBy(key, archive));
    const UpdateError expected = UpdateError::packageManaged("velmora-teacher");
    expectFailure(server.url(archiveTarget), expected);
    // A packaged console is refused before the archive is ever requested.
    EXPECT_FALSE(server.wasRequested(archiveTarget));
    EXPECT_NE(expected.description().find("velmora-teacher"), std::string::npos);

    bool quitAsked = false;
    UpdateChecker::setQuitHandler([&] { quitAsked = true; });
    writeFile(folder.path() / "install" / ".velmora-install", "velmora-teacher 1.0.0\n");
    // Restarting is refused with the same error, even with an install marker in place and a
    // staging folder given, and the quit handler is never called.
    EXPECT_EQ(UpdateChecker::restartAndApplyUpdate(stagingFolder(), folder.path() / "install"),
              expected);
    EXPECT_FALSE(quitAsked);
    // Clears the handler, whose lambda holds a reference to the local quitAsked and must not
    // outlive this test.
    UpdateChecker::setQuitHandler({});
}

}  // namespace
}  // namespace velmora::test
