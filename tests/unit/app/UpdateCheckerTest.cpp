/*
 * Tests UpdateChecker's pure helpers first: version ordering, normalisation and error texts. The
 * rest runs on the UpdaterTest fixture, whose loopback server plays both the release API and the
 * web release pages. checkNow runs one update check and reports whether it completed, any release
 * info found, and whether completion came on the main loop. prepareNow starts preparing a download
 * and records what was opened in the browser. Covered are the channel setting, choosing an archive
 * from a release record, the stable channel's web-redirect fallback and the preview channel's lack
 * of it, and one deadline for the whole check. Also covered are release choice by channel and
 * alpha build, the up-to-date case, the token header, and opening only web pages.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/UpdateChecker.h"
#include "unit/app/UpdaterTestFixture.h"

namespace velmora::test {
namespace {

using json = nlohmann::json;

TEST(UpdateCheckerVersionTest, IsOlderComparesDigitRunsPositionByPosition) {
    // Traced cases: "1.9.9" against "v1.10" compares 9 with 10 as numbers, so it is older. "2.0"
    // and "2.0.0" are equal either way, since a missing run counts as 0. "1.007" equals "1.7", so
    // neither is older.
    struct Case {
        const char* a;
        const char* than;
        bool older;
    };
    const Case cases[] = {
        {"1.9.9", "v1.10", true},
        {"2.0", "2.0.0", false},
        {"2.0.0", "2.0", false},
        {"2.0.1", "2.0", false},
        {"2.0", "2.0.1", true},
        {"1.10.2", "v1.10.2-alpha3", true},  // the alpha's fourth run counts against a missing 0
        {"v1.10.2-alpha3", "1.10.2-alpha4", true},
        {"1.2.3", "1.2.3", false},
        {"", "0.0.1", true},
        {"abc", "", false},
        {"1.0.99999999999999999999", "1.0.100000000000000000000", true},  // beyond 64 bits
        {"1.007", "1.7", false},                                          // leading zeros
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateChecker::isOlder(c.a, c.than), c.older) << c.a << " than " << c.than;
    }
}

TEST(UpdateCheckerVersionTest, NormalizeTrimsDropsOneLeadingVAndLowerCases) {
    // Surrounding whitespace, including tabs and line breaks, is trimmed, a single leading v or V
    // is dropped, and the rest is lower-cased. "vv3" therefore keeps one v.
    EXPECT_EQ(UpdateChecker::normalize("  v1.2.0-Alpha\n"), "1.2.0-alpha");
    EXPECT_EQ(UpdateChecker::normalize("V2.0"), "2.0");
    EXPECT_EQ(UpdateChecker::normalize("vv3"), "v3");
    EXPECT_EQ(UpdateChecker::normalize("\t\r\n"), "");
}

TEST(UpdateErrorTest, DescriptionsAreTheShownTexts) {
    EXPECT_EQ(UpdateError::downloadFailed(404).description(), "下載更新檔失敗（HTTP 404）");
    EXPECT_EQ(UpdateError::invalidAssetType().description(),
              "此版本未提供自動安裝映像檔，請前往發布頁面下載");
    EXPECT_EQ(UpdateError::signatureInvalid().description(),
              "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）");
    EXPECT_EQ(UpdateError::signatureMismatch().description(),
              "更新檔簽章身分與目前版本不符，已中止安裝");
    // A platform error's description is its message, unchanged.
    EXPECT_EQ(UpdateError::platform("disk full").description(), "disk full");
}

/// A release record with the given asset names (each with a download URL unless noted).
std::string releaseJSON(const std::string& tag, const std::vector<std::string>& assets,
                        bool withPage = true) {
    // Each asset's size is 1000 plus its name length, so the chosen archive can be told apart by
    // size too. A name containing "nourl" gets no download URL.
    json release{{"tag_name", tag}, {"assets", json::array()}};
    if (withPage) release["html_url"] = "https://example.test/releases/tag/" + tag;
    for (const auto& name : assets) {
        json asset{{"name", name}, {"size", 1000 + name.size()}};
        if (name.find("nourl") == std::string::npos) {
            asset["browser_download_url"] = "https://example.test/download/" + name;
        }
        release["assets"].push_back(asset);
    }
    return release.dump();
}

class UpdateCheckerTest : public UpdaterTest {};

// An unrecognised stored value such as "nightly" reads back as no preference, and setting no
// preference removes the key altogether.
TEST_F(UpdateCheckerTest, ChannelSettingRoundTripsAndIgnoresUnknownValues) {
    EXPECT_EQ(UpdateChecker::preferredChannel(), std::nullopt);
    UpdateChecker::setPreferredChannel(UpdateChecker::Channel::preview);
    EXPECT_EQ(settings->string("velmora.updateChannel"), "preview");
    EXPECT_EQ(UpdateChecker::preferredChannel(), UpdateChecker::Channel::preview);
    settings->set("velmora.updateChannel", std::string("nightly"));
    EXPECT_EQ(UpdateChecker::preferredChannel(), std::nullopt);
    UpdateChecker::setPreferredChannel(std::nullopt);
    EXPECT_FALSE(settings->value("velmora.updateChannel").has_value());
}

TEST_F(UpdateCheckerTest, MakeInfoPicksThisPlatformsArchiveForTheBuildKind) {
    // The expected picks assume the linux-x86_64 archives are this platform's. The .dmg, the .sig
    // and the aarch64 archive must never be chosen.
    const std::vector<std::string> all = {
        "Velmora-Teacher.dmg",
        "Velmora-Student-linux-x86_64.tar.gz",
        "Velmora-Alpha-Teacher-linux-x86_64.tar.gz",
        "Velmora-Teacher-linux-x86_64.tar.gz",
        "Velmora-Teacher-linux-x86_64.tar.gz.sig",
        "Velmora-Teacher-linux-aarch64.tar.gz",
    };
    struct Case {
        const char* identifier;
        std::vector<std::string> assets;
        // An empty expected name means makeInfo falls back to the release page as the download
        // URL.
        std::string expected;  // asset name, or "" for the release page
    };
    const Case cases[] = {
        {"velmora-teacher", all, "Velmora-Teacher-linux-x86_64.tar.gz"},
        {"velmora-teacher.alpha", all, "Velmora-Alpha-Teacher-linux-x86_64.tar.gz"},
        {"velmora-student", all, "Velmora-Student-linux-x86_64.tar.gz"},
        // An alpha build takes the plain archive when no alpha one exists (second pass).
        {"velmora-teacher.alpha",
         {"Velmora-Teacher-linux-x86_64.tar.gz"},
         "Velmora-Teacher-linux-x86_64.tar.gz"},
        // Only the student's archive, or one without a URL: the release page.
        {"velmora-teacher", {"Velmora-Student-linux-x86_64.tar.gz"}, ""},
        {"velmora-teacher", {"Velmora-Teacher-nourl-linux-x86_64.tar.gz"}, ""},
        {"velmora-teacher", {"Velmora-Teacher.dmg", "Velmora-Teacher-linux-aarch64.tar.gz"}, ""},
    };
    for (const auto& c : cases) {
        // configure switches the build identifier per case, so one release record is read as a
        // teacher, alpha teacher or student build.
        configure(c.identifier, key.publicKeyHex());
        const auto info = UpdateChecker::makeInfo(releaseJSON("v2.0.0", c.assets), "v2.0.0");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->version, "v2.0.0");
        EXPECT_EQ(info->pageURL, "https://example.test/releases/tag/v2.0.0");
        EXPECT_EQ(info->url, c.expected.empty() ? info->pageURL
                                                : "https://example.test/download/" + c.expected)
            << c.identifier;
        // The chosen archive's size comes along, so its download can be held to it.
        EXPECT_EQ(info->size, c.expected.empty() ? 0 : 1000 + c.expected.size()) << c.identifier;
        EXPECT_TRUE(info->isRelease);
    }
    // Without an html_url, the page falls back to the configured web base plus /releases/latest.
    // With no assets, the URL is that page as well.
    const auto noPage = UpdateChecker::makeInfo(releaseJSON("v2", {}, false), "v2");
    EXPECT_EQ(noPage->pageURL, server.url("/web") + "/releases/latest");
    EXPECT_EQ(noPage->url, noPage->pageURL);
}

TEST_F(UpdateCheckerTest, StableWithForbiddenApiFollowsTheWebRedirect) {
    // On the stable channel, a 403 from the API leads to the web page for the latest release. The
    // version comes from the tag in the redirect target, and the archive URL is built as
    // /web/releases/download/<tag>/<asset>.
    UpdateChecker::setPreferredChannel(UpdateChecker::Channel::stable);
    server.serve("/api/releases/latest", {403, "application/json", R"({"message":"rate"})", ""});
    server.serve("/web/releases/latest",
                 {302, "text/html", "", server.url("/web/releases/tag/v2.1.0")});
    server.serve("/web/releases/tag/v2.1.0", {200, "text/html", "<html></html>", ""});

    const auto result = checkNow();
    EXPECT_TRUE(result.completed);
    EXPECT_TRUE(result.onMainLoop);
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->version, "v2.1.0");
    EXPECT_EQ(result.info->url,
              server.url("/web/releases/download/v2.1.0/") + "Velmora-Teacher-linux-x86_64.tar.gz");
    EXPECT_EQ(result.info->pageURL, server.url("/web/releases/tag/v2.1.0"));

    const auto requests = server.requests();
    // Requests are recorded in order: the API request carries the GitHub v3 JSON accept header,
    // and the web fallback asks for HTML.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(requests[1].target, "/web/releases/latest");
    EXPECT_EQ(requests[1].headers.at("accept"), "text/html");
    EXPECT_NE(diagLog().find("更新檢查：遠端 v2.1.0 vs 本機 1.0.0（2.1.0 vs 1.0.0）→ 有新版本"),
              std::string::npos);
}

TEST_F(UpdateCheckerTest, CheckEndsAtOneDeadlineWhenTheServerStallsOrTrickles) {
    LoopbackHttpServer::Answer stall;
    stall.stall = true;
    // 20 bytes a second: above any "no progress" limit, yet it would never finish.
    LoopbackHttpServer::Answer trickle{200, "application/json", std::string(1 << 20, ' '), ""};
    trickle.pieceSize = 2;
    trickle.pieceDelay = std::chrono::milliseconds(100);
    auto config = UpdateChecker::configuration();
    // One 1.5 s limit for the whole check.
    config.checkTimeLimit = std::chrono::milliseconds(1500);
    UpdateChecker::setConfigurationForTesting(config);
    UpdateChecker::setPreferredChannel(UpdateChecker::Channel::stable);

    for (const auto& [name, answer] : {std::pair{"stall", stall}, std::pair{"trickle", trickle}}) {
        SCOPED_TRACE(name);
        // The web fallback misbehaves too: the one deadline covers both requests.
        server.serve("/api/releases/latest", answer);
        server.serve("/web/releases/latest", answer);
        // The elapsed time must reach about the limit, with 100 ms allowed for timer slack, and
        // stay far below 15 s, which the trickle alone would exceed.
        const auto started = std::chrono::steady_clock::now();
        const auto result = checkNow();
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(result.completed);
        EXPECT_FALSE(result.info);
        EXPECT_GE(took, std::chrono::milliseconds(1400));
        EXPECT_LT(took, std::chrono::seconds(15));
    }
    EXPECT_NE(diagLog().find("更新檢查失敗（無網路或 API 不可用）"), std::string::npos);
}

// The preview channel reads the release list. When that request is refused, the check fails even
// though a usable web redirect is served.
TEST_F(UpdateCheckerTest, PreviewWithForbiddenApiFailsWithoutTheWebFallback) {
    UpdateChecker::setPreferredChannel(UpdateChecker::Channel::preview);
    server.serve("/api/releases?per_page=10", {403, "application/json", "{}", ""});
    server.serve("/web/releases/latest",
                 {302, "text/html", "", server.url("/web/releases/tag/v9")});

    const auto result = checkNow();
    EXPECT_FALSE(result.completed);
    EXPECT_FALSE(result.info);
    EXPECT_TRUE(result.onMainLoop);
    EXPECT_TRUE(server.wasRequested("/api/releases?per_page=10"));
    EXPECT_FALSE(server.wasRequested("/web/releases/latest"));
    EXPECT_NE(diagLog().find("更新檢查失敗（無網路或 API 不可用）"), std::string::npos);
}

TEST_F(UpdateCheckerTest, ReleaseChoiceFollowsChannelAndAlphaBuild) {
    // Traced choices: on preview, a plain build takes the first listed release, v3.0.0. An alpha
    // build takes the first tag containing alpha in any case, v2.9.0-Alpha2, and does so with no
    // channel set too. A plain build with no channel, and an alpha build set to stable, take the
    // latest endpoint's v2.5.0.
    const std::string list = "[" + releaseJSON("v3.0.0", {}) + "," +
                             releaseJSON("v2.9.0-Alpha2", {}) + "," +
                             releaseJSON("v2.9.0-alpha1", {}) + "]";
    server.serve("/api/releases?per_page=10", {200, "application/json", list, ""});
    server.serve("/api/releases/latest", {200, "application/json", releaseJSON("v2.5.0", {}), ""});
    struct Case {
        std::optional<UpdateChecker::Channel> channel;
        const char* identifier;
        const char* expected;
    };
    const Case cases[] = {
        {UpdateChecker::Channel::preview, "velmora-teacher", "v3.0.0"},
        {UpdateChecker::Channel::preview, "velmora-teacher.alpha", "v2.9.0-Alpha2"},
        {std::nullopt, "velmora-teacher.alpha", "v2.9.0-Alpha2"},
        {std::nullopt, "velmora-teacher", "v2.5.0"},
        {UpdateChecker::Channel::stable, "velmora-teacher.alpha", "v2.5.0"},
    };
    for (const auto& c : cases) {
        UpdateChecker::setPreferredChannel(c.channel);
        configure(c.identifier, key.publicKeyHex());
        const auto result = checkNow();
        ASSERT_TRUE(result.info) << c.identifier;
        EXPECT_EQ(result.info->version, c.expected) << c.identifier;
    }
}

TEST_F(UpdateCheckerTest, PreviewWithoutAnAlphaTagOrTagNameFindsNothing) {
    UpdateChecker::setPreferredChannel(UpdateChecker::Channel::preview);
    configure("velmora-teacher.alpha", key.publicKeyHex());
    // An alpha build finds no alpha tag in the list, and the next record has no tag_name. Neither
    // check completes, and neither falls back to the web page.
    server.serve("/api/releases?per_page=10",
                 {200, "application/json", "[" + releaseJSON("v3.0.0", {}) + "]", ""});
    auto result = checkNow();
    EXPECT_FALSE(result.completed);

    configure("velmora-teacher", key.publicKeyHex());
    server.serve("/api/releases?per_page=10", {200, "application/json", R"([{"name":"x"}])", ""});
    result = checkNow();
    EXPECT_FALSE(result.completed);
    EXPECT_FALSE(server.wasRequested("/web/releases/latest"));
}

TEST_F(UpdateCheckerTest, CurrentVersionCompletesWithoutInfo) {
    // "v1.0" normalises to "1.0", which is not newer than the local 1.0.0, so the check completes
    // with no info. The log shows both raw and normalised forms.
    server.serve("/api/releases/latest", {200, "application/json", releaseJSON("v1.0", {}), ""});
    const auto result = checkNow();
    EXPECT_TRUE(result.completed);
    EXPECT_FALSE(result.info);
    EXPECT_NE(diagLog().find("更新檢查：遠端 v1.0 vs 本機 1.0.0（1.0 vs 1.0.0）→ 已是最新"),
              std::string::npos);
}

TEST_F(UpdateCheckerTest, TokenFromSettingOrEnvironmentIsSentButNeverLogged) {
    const std::string token = "ghp_secretTokenValue123";
    // The token stored under tokenDefaultsKey goes out as a Bearer authorization header beside a
    // non-empty user-agent. It must not appear anywhere in the diagnostic log.
    settings->set(UpdateChecker::tokenDefaultsKey, token);
    server.serve("/api/releases/latest", {200, "application/json", releaseJSON("v2.0", {}), ""});
    const auto result = checkNow();
    ASSERT_TRUE(result.info);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + token);
    EXPECT_FALSE(requests[0].headers.at("user-agent").empty());
    EXPECT_EQ(diagLog().find(token), std::string::npos);
}

TEST_F(UpdateCheckerTest, StudentOnlyReleaseOffersThePageAndDownloadOpensIt) {
    server.serve("/api/releases/latest",
                 {200, "application/json",
                  releaseJSON("v2.0.0", {"Velmora-Student-linux-x86_64.tar.gz"}), ""});
    const auto result = checkNow();
    ASSERT_TRUE(result.info);
    EXPECT_EQ(result.info->url, result.info->pageURL);

    // Preparing the release page URL is refused as invalidAssetType, opens that page in the
    // browser once, and leaves no work folder.
    const auto prepared = prepareNow(result.info->url);
    ASSERT_TRUE(prepared.outcome);
    EXPECT_EQ(std::get<UpdateError>(*prepared.outcome), UpdateError::invalidAssetType());
    EXPECT_TRUE(prepared.completionOnMainLoop);
    EXPECT_EQ(openedURLs(), std::vector<std::string>{result.info->pageURL});
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(UpdateCheckerTest, OnlyWebPagesAreOpenedInTheBrowser) {
    // A file: URL gets the same error but is never handed to the browser.
    const auto prepared = prepareNow("file:///etc/passwd");
    EXPECT_EQ(std::get<UpdateError>(*prepared.outcome), UpdateError::invalidAssetType());
    EXPECT_TRUE(openedURLs().empty());
}

}  // namespace
}  // namespace velmora::test
