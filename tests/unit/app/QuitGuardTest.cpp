// The quit guard: who may quit, the password prompt, records old and new; one console per user.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/PasswordHasher.h"
#include "app/QuitGuard.h"
#include "app/SingleInstance.h"
#include "platform/Settings.h"

namespace velmora {
namespace {

/// Scripted answers to the guard's dialogs, and what it showed.
struct ScriptedPrompts final : QuitPrompts {
    // The answer askPassword hands back; std::nullopt plays the role of the user cancelling the
    // prompt.
    std::optional<std::string> typed;
    std::vector<std::string> shown;  // titles, in order
    // Keeps the warning's text so a test can check which explanation was given, not only which
    // dialog appeared.
    void showWarning(const std::string& title, const std::string& message) override {
        shown.push_back(title);
        lastMessage = message;
    }
    // Records only the title and leaves lastMessage as the previous dialog set it.
    void showCritical(const std::string& title, const std::string&) override {
        shown.push_back(title);
    }
    // Every password prompt returns the same scripted answer, so a test changes typed between
    // requests to try several passwords.
    std::optional<std::string> askPassword(const std::string& title,
                                           const std::string& message) override {
        shown.push_back(title);
        lastMessage = message;
        return typed;
    }
    std::string lastMessage;
};

class QuitGuardTest : public ::testing::Test {
  protected:
    // Each test starts with its own empty in-memory store as the shared settings, and with the
    // guard's state reset, so no password or authorisation carries over from an earlier test.
    void SetUp() override {
        Settings::setShared(settings);
        QuitGuard::resetForTesting();
    }
    // Installs a fresh empty store after resetting, so this test's password record stays out of
    // any later test that uses the shared settings.
    void TearDown() override {
        QuitGuard::resetForTesting();
        Settings::setShared(std::make_shared<MemorySettingsStore>());
    }
    /// A record as an earlier version stored it: hex SHA-256 of salt + password, and the salt.
    void storeLegacy(const std::string& password) {
        // The record is the hex of SHA-256 over the salt bytes followed by the password's bytes,
        // with the salt kept as hex beside it under saltKey.
        const Bytes salt{0x01, 0x02, 0xa0, 0xff};
        Bytes input = salt;
        appendBytes(input, asBytes(password));
        const auto digest = SHA256Digest::hash(input);
        settings->set(QuitGuard::hashKey, hexString(digest));
        settings->set(QuitGuard::saltKey, hexString(salt));
    }
    std::shared_ptr<MemorySettingsStore> settings = std::make_shared<MemorySettingsStore>();
    ScriptedPrompts prompts;
};

// With no password set, the request is refused with a single dialog and no password prompt, and it
// does not count as authorisation.
TEST_F(QuitGuardTest, WithoutAPasswordQuittingIsRefusedWithTheExplanation) {
    EXPECT_FALSE(QuitGuard::requestQuit(prompts));
    EXPECT_EQ(prompts.shown, std::vector<std::string>{"無法退出"});
    EXPECT_EQ(prompts.lastMessage, QuitGuard::noPasswordMessage);
    EXPECT_FALSE(QuitGuard::isAuthorizedToQuit());
}

TEST_F(QuitGuardTest, TheRightPasswordQuitsAndAWrongOneOrCancelDoesNot) {
    // setPassword returns an empty result on success, so ASSERT_FALSE here means it reported no
    // QuitError.
    ASSERT_FALSE(QuitGuard::setPassword("classroom-7", std::nullopt));
    // Cancelling shows only the prompt, while a wrong password shows the prompt and then a
    // separate wrong-password dialog: three titles for these two requests.
    prompts.typed = std::nullopt;  // "取消"
    EXPECT_FALSE(QuitGuard::requestQuit(prompts));
    prompts.typed = "classroom-8";
    EXPECT_FALSE(QuitGuard::requestQuit(prompts));
    EXPECT_EQ(prompts.shown,
              (std::vector<std::string>{"需要密碼才能退出", "需要密碼才能退出", "密碼錯誤"}));
    EXPECT_NE(prompts.lastMessage.find("「Velmora 教師端」已啟用退出保護。"), std::string::npos);
    EXPECT_FALSE(QuitGuard::isAuthorizedToQuit());
    prompts.typed = "classroom-7";
    EXPECT_TRUE(QuitGuard::requestQuit(prompts));
    EXPECT_TRUE(QuitGuard::isAuthorizedToQuit());
    // Once authorised, every later request passes without a prompt.
    prompts.shown.clear();
    EXPECT_TRUE(QuitGuard::requestQuit(prompts));
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(QuitGuardTest, TheSystemEndingTheSessionPassesWithoutAPassword) {
    // A system power-off lets the quit through with no dialog at all, even though no password was
    // ever set.
    QuitGuard::noteSystemPowerOff();
    EXPECT_TRUE(QuitGuard::isSystemPowerOffRequest());
    EXPECT_TRUE(QuitGuard::requestQuit(prompts));
    EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(QuitGuardTest, ALegacyRecordAcceptsItsPasswordOnceAndIsUpgraded) {
    storeLegacy("old-secret");
    // A wrong password leaves the legacy record as it was; only a successful check rewrites it as
    // a modern hash and removes the separate salt.
    EXPECT_FALSE(QuitGuard::verify("wrong"));
    EXPECT_FALSE(PasswordHasher::isModernHash(*settings->string(QuitGuard::hashKey)));
    EXPECT_TRUE(QuitGuard::verify("old-secret"));
    EXPECT_TRUE(PasswordHasher::isModernHash(*settings->string(QuitGuard::hashKey)));
    EXPECT_FALSE(settings->string(QuitGuard::saltKey));
    EXPECT_TRUE(QuitGuard::verify("old-secret"));
    // A legacy record without its salt never verifies.
    storeLegacy("old-secret");
    settings->remove(QuitGuard::saltKey);
    EXPECT_FALSE(QuitGuard::verify("old-secret"));
}

TEST_F(QuitGuardTest, SetPasswordNeedsEightCharactersAndTheOldPassword) {
    // Length is counted in characters, not bytes: seven CJK characters are 21 UTF-8 bytes and are
    // still rejected, and eight are accepted.
    EXPECT_EQ(QuitGuard::setPassword("1234567", std::nullopt), QuitError::weakPassword);
    EXPECT_EQ(QuitGuard::setPassword("密碼密碼密碼密", std::nullopt), QuitError::weakPassword);
    EXPECT_FALSE(QuitGuard::hasPassword());
    EXPECT_FALSE(QuitGuard::setPassword("密碼密碼密碼密碼", std::nullopt));  // eight characters
    // The new password is rejected as weak even when the old password given is correct.
    EXPECT_EQ(QuitGuard::setPassword("1234567", std::string("密碼密碼密碼密碼")),
              QuitError::weakPassword);
    EXPECT_EQ(QuitGuard::setPassword("12345678", std::string("wrong")),
              QuitError::oldPasswordMismatch);
    // Once a password exists, giving no old password fails the same way as giving a wrong one.
    EXPECT_EQ(QuitGuard::setPassword("12345678", std::nullopt), QuitError::oldPasswordMismatch);
    EXPECT_FALSE(QuitGuard::setPassword("12345678", std::string("密碼密碼密碼密碼")));
    EXPECT_TRUE(QuitGuard::verify("12345678"));
    EXPECT_EQ(description(QuitError::weakPassword), "密碼至少需要 8 個字元");
    EXPECT_EQ(description(QuitError::oldPasswordMismatch), "舊密碼不正確");
}

TEST(SingleInstanceTest, ASecondConsoleIsRefusedAndNamesTheFirst) {
    // The lock sits in a folder named after this process's id, so concurrent test runs never
    // contend for the same lock file.
    const auto lock = std::filesystem::temp_directory_path() /
                      ("velmora-single-" + std::to_string(::getpid())) / "velmora-teacher.lock";
    {
        SingleInstance first(lock);
        ASSERT_TRUE(first.acquired());
        SingleInstance second(lock);
        EXPECT_FALSE(second.acquired());
        // The refused instance reports the process id of the instance holding the lock, which here
        // is this same process.
        EXPECT_EQ(second.holder(), static_cast<long>(::getpid()));
        EXPECT_NE(second.refusalMessage().find("already running"), std::string::npos);
    }
    // Once first and second have gone out of scope, the lock can be taken again.
    SingleInstance again(lock);  // the first let go when it ended
    EXPECT_TRUE(again.acquired());
    // Removes the per-process folder so no lock file is left behind in the temp directory.
    std::filesystem::remove_all(lock.parent_path());
}

}  // namespace
}  // namespace velmora
