/*
 * Finds the newest release on the chosen channel and reports whether it is newer than this build.
 * check posts lookUp to the check worker. lookUp asks the REST API for recent releases (preview
 * channel or alpha builds) or for the latest release, and falls back to following the web page's
 * redirect, all under one deadline. makeInfoFrom picks the archive that fits this platform and
 * edition. checkForUpdate compares versions by their digit runs and posts the result to the main
 * loop. The test configuration and the main loop sit in one mutex-guarded static.
 */
#include "app/UpdateChecker.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/BuildInfo.h"
#include "app/HttpClient.h"
#include "app/ReleaseConstants.h"
#include "app/UpdaterInternal.h"
#include "ops/DiagLog.h"
#include "platform/EventLoop.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace velmora {

using json = nlohmann::json;

namespace updater {
namespace {

// Process-wide overrides: a test configuration that replaces the build's facts, and the loop that
// callbacks go to. Readers copy them out under the mutex and use the copy unlocked.
struct Hooks {
    std::mutex mutex;
    std::optional<UpdaterConfiguration> configuration;  // guarded by mutex
    std::shared_ptr<EventLoop> mainLoop;                // guarded by mutex
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

bool isLoopbackHost(std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return false;
    std::string_view authority = url.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // Checked before the port split, because the IPv6 form itself holds colons.
    if (authority.starts_with("[::1]")) return true;
    const std::string_view host = authority.substr(0, authority.find(':'));
    return host == "localhost" || host.starts_with("127.");
}

}  // namespace

Workers& workers() {
    static Workers instance;
    return instance;
}

// The loop is copied under the lock and posted to outside it, so a task never runs with the mutex
// held. Without a loop the task runs at once on the calling thread.
void postToMain(std::function<void()> task) {
    std::shared_ptr<EventLoop> loop;
    {
        std::lock_guard lock(hooks().mutex);
        loop = hooks().mainLoop;
    }
    if (loop) {
        loop->post(std::move(task));
    } else {
        task();
    }
}

std::vector<std::string> apiHeaders(const std::string& url) {
    std::vector<std::string> headers{"Accept: application/vnd.github.v3+json"};
    // The stored setting wins; the environment variable is read only when the setting is missing
    // or empty.
    std::string token = Settings::shared()->string(UpdateChecker::tokenDefaultsKey).value_or("");
    if (token.empty()) {
        const char* fromEnvironment = std::getenv(UpdateChecker::tokenEnvironmentVariable);
        token = fromEnvironment ? fromEnvironment : "";
    }
    // The token is a credential: it travels only inside TLS (or to this machine, in tests).
    const bool protectedLink = lowercased(url).starts_with("https://") || isLoopbackHost(url);
    // A token holding CR or LF is not sent, since it would split the header into extra lines.
    if (!token.empty() && protectedLink && token.find_first_of("\r\n") == std::string::npos) {
        headers.push_back("Authorization: Bearer " + token);
    }
    return headers;
}

// Only ASCII A–Z change; every other byte, UTF-8 included, passes through unchanged.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view urlPath(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) {
        url.remove_prefix(scheme + 3);
        const auto slash = url.find_first_of("/?#");
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    return url.substr(0, url.find_first_of("?#"));
}

}  // namespace updater

using namespace updater;

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Appends the path to apiBase and sends the request under the shared deadline. A transport error,
// any status but 200, or an unparsable body gives none. The progress hook aborts the transfer once
// the workers are stopping.
std::optional<json> fetchJSON(const std::string& path, Deadline deadline) {
    const std::string url = UpdateChecker::configuration().apiBase + path;
    HttpRequest request;
    request.url = url;
    request.deadline = deadline;
    request.headers = apiHeaders(url);
    request.onProgress = [](std::uint64_t, std::uint64_t) { return !workers().stopping; };
    const HttpResponse response = HttpClient::get(request);
    if (response.transportError || response.status != 200) return std::nullopt;
    json value = json::parse(response.body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// None when the value is not an object, or when the key is missing or not a string.
std::optional<std::string> stringField(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<UpdateInfo> makeInfoFrom(const json& release, const std::string& tag) {
    const auto config = UpdateChecker::configuration();
    UpdateInfo info;
    info.version = tag;
    // Without html_url the page defaults to the latest-release page.
    info.pageURL = stringField(release, "html_url").value_or(config.webBase + "/releases/latest");

    const bool alpha = UpdateChecker::isAlpha();
    const bool teacher = UpdateChecker::isTeacher();
    // Only this platform's archive can be installed in place: a name that ends in the
    // platform suffix, like "Velmora-Teacher-linux-x86_64.tar.gz".
    const std::string suffix =
        lowercased(UpdateChecker::assetName().substr(UpdateChecker::assetName().find("-linux-")));
    struct Candidate {
        std::string name;  // lower-cased
        std::string url;
        std::uint64_t size = 0;
    };
    std::vector<Candidate> candidates;
    // Skips assets without a string name and those whose lower-cased name lacks the suffix. A size
    // that is not an unsigned number becomes 0 (unknown).
    if (release.is_object() && release.contains("assets") && release["assets"].is_array()) {
        for (const auto& asset : release["assets"]) {
            const auto name = stringField(asset, "name");
            if (!name) continue;
            const std::string lower = lowercased(*name);
            if (!lower.ends_with(suffix)) continue;
            const auto size = asset.find("size");
            candidates.push_back({lower, stringField(asset, "browser_download_url").value_or(""),
                                  size != asset.end() && size->is_number_unsigned()
                                      ? size->get<std::uint64_t>()
                                      : 0});
        }
    }
    // Returns the first candidate, in release order, that has a URL and whose "teacher" presence
    // matches this build. With checkAlpha it must also match on "alpha". The pointer stays valid
    // while candidates lives.
    auto pick = [&](bool checkAlpha) -> const Candidate* {
        for (const auto& candidate : candidates) {
            const auto& name = candidate.name;
            if (checkAlpha && (name.find("alpha") != std::string::npos) != alpha) continue;
            if ((name.find("teacher") != std::string::npos) != teacher) continue;
            if (candidate.url.empty()) continue;
            return &candidate;
        }
        return nullptr;
    };
    const Candidate* chosen = pick(true);
    // An alpha build offered only non-alpha archives, or the reverse, still gets one of its own
    // edition rather than the page.
    if (!chosen) chosen = pick(false);
    // With no fitting asset the URL is the release page, which downloadAndPrepareInPlaceUpdate
    // opens in the browser instead of installing.
    info.url = chosen ? chosen->url : info.pageURL;
    info.size = chosen ? chosen->size : 0;
    return info;
}

/// Follows the web page's redirect from "/releases/latest" to "/releases/tag/<tag>".
std::optional<UpdateInfo> resolveLatestTagViaWebRedirect(Deadline deadline) {
    const auto config = UpdateChecker::configuration();
    HttpRequest request;
    request.url = config.webBase + "/releases/latest";
    request.deadline = deadline;
    request.headers = {"Accept: text/html"};
    request.onProgress = [](std::uint64_t, std::uint64_t) { return !workers().stopping; };
    const HttpResponse response = HttpClient::get(request);
    // The status is not checked: only the address the redirects ended on matters.
    if (response.transportError) return std::nullopt;

    std::string_view path = urlPath(response.effectiveURL);
    bool hasTagComponent = false;
    std::string_view last;
    // Walks the '/'-separated parts, noting whether a "tag" part occurs and keeping the last
    // non-empty part. So "/o/r/releases/tag/v1.2/" yields "v1.2". No tag part, or a path ending in
    // "tag", gives none.
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part == "tag") hasTagComponent = true;
        if (!part.empty()) last = part;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (!hasTagComponent || last.empty() || last == "tag") return std::nullopt;
    const std::string tag(last);
    UpdateInfo info;
    info.version = tag;
    // The URL is built from the tag and this build's asset name, so the size stays 0 (unknown).
    info.url = config.webBase + "/releases/download/" + tag + "/" + UpdateChecker::assetName();
    info.pageURL = config.webBase + "/releases/tag/" + tag;
    return info;
}

std::optional<UpdateInfo> lookUp() {
    const Deadline deadline =
        std::chrono::steady_clock::now() + UpdateChecker::configuration().checkTimeLimit;
    const auto channel = UpdateChecker::preferredChannel();
    const bool alpha = UpdateChecker::isAlpha();
    // The preview channel, or no choice made in an alpha build, reads recent releases. Stable, or
    // no choice in other builds, reads the latest release.
    const bool recent = channel == UpdateChecker::Channel::preview || (!channel && alpha);
    if (recent) {
        const auto releases = fetchJSON("releases?per_page=10", deadline);
        if (!releases || !releases->is_array() || releases->empty()) return std::nullopt;
        // The first fitting release in API order decides. An alpha build skips tags without
        // "alpha"; in other builds a first release without a tag ends the lookup with none.
        for (const auto& release : *releases) {
            const auto tag = stringField(release, "tag_name");
            if (alpha && !(tag && lowercased(*tag).find("alpha") != std::string::npos)) continue;
            if (!tag) return std::nullopt;
            return makeInfoFrom(release, *tag);
        }
        // Nothing fitting in the first ten gives none; this path has no web fallback.
        return std::nullopt;
    }
    if (const auto latest = fetchJSON("releases/latest", deadline)) {
        if (const auto tag = stringField(*latest, "tag_name")) return makeInfoFrom(*latest, *tag);
    }
    // Reached when the API call fails or its record lacks a string tag_name.
    return resolveLatestTagViaWebRedirect(deadline);
}

}  // namespace

// Gives the user-facing text for each kind. platform returns its message as it is; packageManaged
// puts the package name into the sentence.
std::string UpdateError::description() const {
    switch (kind) {
        case Kind::downloadFailed:
            return "下載更新檔失敗（HTTP " + std::to_string(code) + "）";
        case Kind::invalidAssetType:
            return "此版本未提供自動安裝映像檔，請前往發布頁面下載";
        case Kind::mountFailed:
            return "無法掛載磁碟映像檔";
        case Kind::noAppBundleFound:
            return "磁碟映像檔內未找到應用程式套件";
        case Kind::signatureInvalid:
            return "更新檔簽章驗證失敗，已中止安裝（可能遭竄改）";
        case Kind::signatureMismatch:
            return "更新檔簽章身分與目前版本不符，已中止安裝";
        case Kind::platform:
            return message;
        case Kind::packageManaged:
            return "此版本由系統套件（" + message + "）安裝，請透過系統的套件更新取得新版本";
    }
    // Reached only for a value outside the enumerators.
    return message;
}

std::string_view UpdateChecker::rawValue(Channel channel) {
    return channel == Channel::stable ? "stable" : "preview";
}

// Any other stored text reads as no preference.
std::optional<UpdateChecker::Channel> UpdateChecker::channelFromRawValue(std::string_view raw) {
    if (raw == "stable") return Channel::stable;
    if (raw == "preview") return Channel::preview;
    return std::nullopt;
}

std::optional<UpdateChecker::Channel> UpdateChecker::preferredChannel() {
    const auto stored = Settings::shared()->string(channelDefaultsKey);
    return stored ? channelFromRawValue(*stored) : std::nullopt;
}

// Clearing the choice removes the key, so lookUp falls back to the build-based default.
SettingsWriteResult UpdateChecker::setPreferredChannel(std::optional<Channel> channel) {
    if (channel) {
        return Settings::shared()->set(channelDefaultsKey, std::string(rawValue(*channel)));
    }
    return Settings::shared()->remove(channelDefaultsKey);
}

// Returns a copy of the test configuration when one is set. Otherwise it rebuilds the defaults
// from build constants on every call, adding ".alpha" to the identifier in alpha builds.
UpdaterConfiguration UpdateChecker::configuration() {
    {
        std::lock_guard lock(hooks().mutex);
        if (hooks().configuration) return *hooks().configuration;
    }
    UpdaterConfiguration config;
    config.apiBase = release::apiBase;
    config.webBase = release::webBase;
    config.identifier =
        std::string(BuildInfo::teacherIdentifier) + (release::alpha ? ".alpha" : "");
    config.displayVersion = BuildInfo::version();
    config.releasePublicKey = release::publicKey;
    config.stagingFolder = Paths::dataHome() / "velmora" / "StagedUpdate";
    config.temporaryFolder = Paths::tempDirectory();
    return config;
}

void UpdateChecker::setConfigurationForTesting(std::optional<UpdaterConfiguration> configuration) {
    std::lock_guard lock(hooks().mutex);
    hooks().configuration = std::move(configuration);
}

void UpdateChecker::setMainLoop(std::shared_ptr<EventLoop> loop) {
    std::lock_guard lock(hooks().mutex);
    hooks().mainLoop = std::move(loop);
}

std::string UpdateChecker::localDisplayVersion() {
    return configuration().displayVersion;
}

// Derived from the identifier, so a test configuration can switch the build's flavour.
bool UpdateChecker::isAlpha() {
    return configuration().identifier.find(".alpha") != std::string::npos;
}

bool UpdateChecker::isTeacher() {
    return configuration().identifier.find("teacher") != std::string::npos;
}

// For example an alpha teacher build on ARM gives "Velmora-Alpha-Teacher-linux-aarch64.tar.gz".
std::string UpdateChecker::assetName() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#else
    constexpr const char* arch = "unknown";
#endif
    return std::string(isAlpha() ? "Velmora-Alpha-" : "Velmora-") +
           (isTeacher() ? "Teacher" : "Student") + "-linux-" + arch + ".tar.gz";
}

std::optional<UpdateInfo> UpdateChecker::makeInfo(std::string_view releaseJSON, std::string tag) {
    const json release = json::parse(releaseJSON, nullptr, false);
    if (release.is_discarded()) return std::nullopt;
    return makeInfoFrom(release, tag);
}

// A missing completion posts no work. The job checks stopping again when it runs, so a check
// queued before shutdown never calls back.
void UpdateChecker::check(std::function<void(std::optional<UpdateInfo>)> completion) {
    if (!completion) return;
    workers().check.post([completion = std::move(completion)] {
        if (workers().stopping) return;
        completion(lookUp());
    });
}

void UpdateChecker::checkForUpdate(CheckCompletion completion) {
    check([completion = std::move(completion)](std::optional<UpdateInfo> info) {
        if (!info) {
            DiagLog::log("更新檢查失敗（無網路或 API 不可用）");
            // (none, false) marks a failed check, as distinct from being current.
            if (completion) postToMain([completion] { completion(std::nullopt, false); });
            return;
        }
        const std::string local = localDisplayVersion();
        const bool newer = isOlder(local, info->version);
        DiagLog::log("更新檢查：遠端 " + info->version + " vs 本機 " + local + "（" +
                     normalize(info->version) + " vs " + normalize(local) + "）→ " +
                     (newer ? "有新版本" : "已是最新"));
        if (!completion) return;
        // Info is passed only when the remote tag is newer; an equal or older tag gives (none,
        // true).
        postToMain([completion, info = newer ? info : std::nullopt] { completion(info, true); });
    });
}

namespace {

/// The maximal runs of digits, in order, without leading zeros (kept as text: a run may be
/// longer than any integer type).
std::vector<std::string> numberRuns(std::string_view text) {
    // Leading zeros are trimmed but a lone "0" is kept, so "1.02-alpha.007" yields "1", "2", "7".
    std::vector<std::string> runs;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::string_view run = text.substr(i, end - i);
        while (run.size() > 1 && run.front() == '0') run.remove_prefix(1);
        runs.emplace_back(run);
        i = end;
    }
    return runs;
}

// With leading zeros gone, a longer run is the larger number; runs of equal length compare as
// text, which then orders them numerically. For example "10" against "9" gives 1.
int compareRuns(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

// Compares runs pairwise and pads the shorter list with "0", so "1.2" equals "1.2.0" and is not
// older. "1.2" is older than "1.10" because 2 < 10. Non-digit text, suffixes like "alpha"
// included, never affects the order.
bool UpdateChecker::isOlder(std::string_view a, std::string_view than) {
    const auto left = numberRuns(a);
    const auto right = numberRuns(than);
    const std::size_t count = std::max(left.size(), right.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::string x = i < left.size() ? left[i] : "0";
        const std::string y = i < right.size() ? right[i] : "0";
        if (const int order = compareRuns(x, y); order != 0) return order < 0;
    }
    // All runs equal: not older.
    return false;
}

// Trims ASCII whitespace, drops one leading v or V and lower-cases; all-blank text gives "".
// checkForUpdate logs it beside the raw tags, while isOlder reads only digits.
std::string UpdateChecker::normalize(std::string_view version) {
    const auto first = version.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = version.find_last_not_of(" \t\r\n\v\f");
    version = version.substr(first, last - first + 1);
    if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
        version.remove_prefix(1);
    }
    return lowercased(version);
}

}  // namespace velmora
