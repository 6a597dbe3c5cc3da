/*
 * Runs scripts/release end to end with --no-build, giving it a freshly generated signing key and a
 * two-line shell script where the build output would be. The archive it writes must then pass the
 * updater's own checks. Its signature must verify against the key's public half, and its signing
 * authority must match the local one. A configured key from another pair must yield
 * signatureMismatch. Extracted, the archive must hold a single Velmora-Teacher tree with its
 * install marker, executable program and installer, desktop entry and icon. The test configuration
 * is cleared before extraction, and the test skips when no openssl command is on the PATH.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/ArchiveExtractor.h"
#include "app/UpdateChecker.h"
#include "unit/app/UpdaterFixtures.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// scripts/release packs and signs what a build made; the updater must accept the result.
// --no-build packs a stand-in program, so the test needs no release build.
TEST(ReleaseScriptTest, PackedAndSignedReleaseIsAcceptedByTheUpdater) {
    // command -v exits non-zero when openssl is not found, and the test then skips instead of
    // failing.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the openssl command is not installed";
    }
    TempFolder folder("release");
    const SigningKey key = SigningKey::generate();
    // The private key is written with mode 0600 and handed to the script through --key.
    writeFile(folder.path() / "release.pem", key.privateKeyPEM(), 0600);
    // The script finds this file under the folder it is given as --build-dir, so the path must
    // keep the src/app layout.
    writeFile(folder.path() / "build" / "src" / "app" / "velmora-teacher", "#!/bin/sh\necho hi\n",
              0755);
    const fs::path out = folder.path() / "dist";
    // Every path is wrapped in single quotes for the shell, and both output streams go to log.txt
    // so a failing run can print what the script said.
    const std::string command = std::string(VELMORA_SOURCE_DIR) + "/scripts/release --no-build" +
                                " --key '" + (folder.path() / "release.pem").string() + "'" +
                                " --build-dir '" + (folder.path() / "build").string() + "'" +
                                " --out '" + out.string() + "' > '" +
                                (folder.path() / "log.txt").string() + "' 2>&1";
    // std::system returns 0 only when the script itself exits with status 0.
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(folder.path() / "log.txt");

    UpdaterConfiguration config;
    config.identifier = "velmora-teacher";
    config.releasePublicKey = key.publicKeyHex();
    UpdateChecker::setConfigurationForTesting(config);
    // The file name comes from UpdateChecker::assetName(), so the script must name its archive
    // exactly as the updater will look for it.
    const fs::path archive = out / UpdateChecker::assetName();
    ASSERT_TRUE(fs::exists(archive)) << readFile(folder.path() / "log.txt");
    EXPECT_EQ(UpdateChecker::verifyReleaseSignature(archive, archive.string() + ".sig"),
              std::nullopt);
    EXPECT_EQ(UpdateChecker::signingAuthority(archive.string() + ".sig"),
              UpdateChecker::localSigningAuthority());

    // A signature from an intact file but a different key is reported as a mismatch of signing
    // identity, not as an invalid signature.
    config.releasePublicKey = SigningKey::generate().publicKeyHex();
    UpdateChecker::setConfigurationForTesting(config);
    EXPECT_EQ(UpdateChecker::verifyReleaseSignature(archive, archive.string() + ".sig"),
              UpdateError::signatureMismatch());
    // Clears the test configuration so that later tests get the default one.
    UpdateChecker::setConfigurationForTesting(std::nullopt);

    fs::create_directory(folder.path() / "unpacked");
    ASSERT_EQ(ArchiveExtractor::extract(archive, folder.path() / "unpacked"), std::nullopt);
    const fs::path app = folder.path() / "unpacked" / "Velmora-Teacher";
    EXPECT_TRUE(fs::is_regular_file(app / ".velmora-install"));
    EXPECT_EQ(readFile(app / "bin" / "velmora-teacher"), "#!/bin/sh\necho hi\n");
    // Masking with owner_exec checks only that the owner may run the program and ignores the other
    // permission bits.
    EXPECT_EQ(fs::status(app / "bin" / "velmora-teacher").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // The tree installs itself for one user and brings its launcher entry and icon.
    EXPECT_EQ(fs::status(app / "install").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_regular_file(app / "share" / "applications" / "velmora-teacher.desktop"));
    EXPECT_TRUE(fs::is_regular_file(app / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                                    "velmora-teacher.svg"));
}

}  // namespace
}  // namespace velmora::test
