#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Settings.h"

namespace velmora {

class EventLoop;

/// @brief A release worth offering: its tag as published, what to download (the platform
/// archive, or the release page when none fits) and the release page.
struct UpdateInfo {
    std::string version;
    std::string url;
    std::string pageURL;
    bool isRelease = true;
    /// The archive's size as the release record gives it; 0 when unknown. The download
    /// refuses a longer body.
    std::uint64_t size = 0;

    bool operator==(const UpdateInfo&) const = default;
};

/// @brief Why an update could not be downloaded, prepared or applied. description() is the
/// text shown to the teacher.
struct UpdateError {
    enum class Kind {
        downloadFailed,
        invalidAssetType,
        mountFailed,  // the archive could not be unpacked
        noAppBundleFound,
        signatureInvalid,
        signatureMismatch,
        platform,        // a transport or file-system failure; `message` is its own text
        packageManaged,  // the system's package manager updates this console; `message` names
                         // the package
    };

    Kind kind = Kind::platform;
    long code = 0;        // the HTTP status of downloadFailed
    std::string message;  // the text of a platform failure

    static UpdateError downloadFailed(long status) { return {Kind::downloadFailed, status, {}}; }
    static UpdateError invalidAssetType() { return {Kind::invalidAssetType, 0, {}}; }
    static UpdateError mountFailed() { return {Kind::mountFailed, 0, {}}; }
    static UpdateError noAppBundleFound() { return {Kind::noAppBundleFound, 0, {}}; }
    static UpdateError signatureInvalid() { return {Kind::signatureInvalid, 0, {}}; }
    static UpdateError signatureMismatch() { return {Kind::signatureMismatch, 0, {}}; }
    static UpdateError platform(std::string text) { return {Kind::platform, 0, std::move(text)}; }
    static UpdateError packageManaged(std::string package) {
        return {Kind::packageManaged, 0, std::move(package)};
    }

    std::string description() const;
    bool operator==(const UpdateError&) const = default;
};

/// @brief The staged install folder on success, or why the preparation failed.
using UpdatePreparation = std::variant<std::filesystem::path, UpdateError>;

/// @brief Facts about this build and where the updater works. The defaults come from the
/// build (version, identifier, release repository, release public key) and the XDG folders;
/// tests replace them.
struct UpdaterConfiguration {
    std::string apiBase;     // the release repository's REST API, ending in "/"
    std::string webBase;     // the repository's web page, without a trailing "/"
    std::string identifier;  // "velmora-teacher", with ".alpha" in alpha builds
    std::string displayVersion;
    std::string releasePublicKey;           // PEM or 64 hex digits; empty: this build never updates
    std::filesystem::path stagingFolder;    // $XDG_DATA_HOME/velmora/StagedUpdate
    std::filesystem::path temporaryFolder;  // work folders and restart scripts
    /// dpkg's query tool: a program that a package installed is updated by the package
    /// manager, never swapped in place.
    std::filesystem::path packageQuery = "/usr/bin/dpkg-query";
    /// The whole check, its web fallback included, ends within this time: a server that
    /// stalls or trickles fails it instead of holding it.
    std::chrono::milliseconds checkTimeLimit{20'000};
    /// No download is longer than this, whatever the release record says; no unpacked tree
    /// is larger than maxUnpackedBytes (release archives are a few tens of MiB).
    std::uint64_t maxArchiveBytes = std::uint64_t{512} << 20;
    std::uint64_t maxUnpackedBytes = std::uint64_t{2} << 30;
};

/// @brief Keeps the console current from its release repository: asks the REST API for the
/// newest release of the chosen channel, downloads its signed archive, verifies the Ed25519
/// signature against the key this build was made with, stages the unpacked install folder
/// and swaps it in through a detached script after the console exits.
///
/// Stateless apart from the channel setting. Work runs on the queues "velmora.update.check"
/// and "velmora.update.download"; every user-visible callback is posted to the main loop
/// (setMainLoop), or runs on the worker when none is set.
class UpdateChecker {
  public:
    enum class Channel { stable, preview };
    static std::string_view rawValue(Channel channel);
    static std::optional<Channel> channelFromRawValue(std::string_view raw);

    static constexpr const char* channelDefaultsKey = "velmora.updateChannel";
    /// The release repository token: this setting, else the environment variable. Sent only
    /// to the API, never logged.
    static constexpr const char* tokenDefaultsKey = "velmora.update.apiToken";
    static constexpr const char* tokenEnvironmentVariable = "VELMORA_GITHUB_TOKEN";
    /// The file that marks a folder as a Velmora install tree (scripts/release writes it).
    /// Only such a folder is ever replaced.
    static constexpr const char* installMarkerName = ".velmora-install";

    static std::optional<Channel> preferredChannel();
    /// The result says whether the change was saved.
    static SettingsWriteResult setPreferredChannel(std::optional<Channel> channel);

    static std::string localDisplayVersion();
    static bool isAlpha();
    static bool isTeacher();
    /// "Velmora-[Alpha-]Teacher|Student-linux-<arch>.tar.gz"
    static std::string assetName();

    /// (info, true) when a newer release exists, (none, true) when current, (none, false)
    /// when the check failed. Delivered on the main loop.
    using CheckCompletion = std::function<void(std::optional<UpdateInfo>, bool)>;
    static void checkForUpdate(CheckCompletion completion);
    /// The lookup alone; the completion runs on the worker thread.
    static void check(std::function<void(std::optional<UpdateInfo>)> completion);
    /// Builds the info from one release record of the REST API (JSON text).
    static std::optional<UpdateInfo> makeInfo(std::string_view releaseJSON, std::string tag);

    using ProgressHandler = std::function<void(double fraction, std::string message)>;
    using PrepareCompletion = std::function<void(UpdatePreparation)>;
    /// Downloads the archive and its ".sig", verifies, unpacks and stages it. Both callbacks
    /// are delivered on the main loop; the completion exactly once. `expectedSize` is the
    /// archive's size from the release record (UpdateInfo::size), 0 when unknown: a longer
    /// body, or one beyond the configured ceiling, ends the download.
    static void downloadAndPrepareInPlaceUpdate(std::string url, ProgressHandler progressHandler,
                                                PrepareCompletion completion,
                                                std::uint64_t expectedSize = 0);

    /// Starts the restart script, then quits through the quit handler. Returns the failure
    /// (and leaves the console running) when the script cannot be written or started.
    /// `currentApp` defaults to the install folder of the running program.
    static std::optional<UpdateError> restartAndApplyUpdate(
        const std::filesystem::path& stagedApp,
        std::optional<std::filesystem::path> currentApp = std::nullopt);
    /// The script step alone: waits for `pid` to end, swaps `stagedApp` into `currentApp`,
    /// starts `currentApp`/`launcher` and deletes itself. Started detached.
    static std::optional<UpdateError> launchRestartScript(pid_t pid,
                                                          const std::filesystem::path& currentApp,
                                                          const std::filesystem::path& stagedApp,
                                                          const std::string& launcher);
    /// The install folder of the running program: the folder above its "bin" that holds the
    /// install marker; none when the program does not run from such a folder.
    static std::optional<std::filesystem::path> runningInstallFolder();
    /// The Debian package that installed the running program ("velmora-teacher"), when dpkg
    /// knows it; such a console is updated by the package manager, and the download and the
    /// restart refuse with packageManaged.
    static std::optional<std::string> managingPackage();

    static bool isOlder(std::string_view a, std::string_view than);
    static std::string normalize(std::string_view version);

    /// Checks the detached signature of a downloaded archive: signatureInvalid when it does
    /// not verify, signatureMismatch when its signer is not this build's release key.
    static std::optional<UpdateError> verifyReleaseSignature(
        const std::filesystem::path& archive, const std::filesystem::path& signatureFile);
    /// The signer identity of a signature file ("ed25519:" + SHA-256 of the key, in hex).
    static std::optional<std::string> signingAuthority(const std::filesystem::path& signatureFile);
    /// The identity this build accepts; none when it was built without a release key.
    static std::optional<std::string> localSigningAuthority();

    static UpdaterConfiguration configuration();
    /// Replaces the build's facts until reset with none (tests).
    static void setConfigurationForTesting(std::optional<UpdaterConfiguration> configuration);

    /// The loop that user-visible callbacks are posted to (the application's main loop).
    static void setMainLoop(std::shared_ptr<EventLoop> loop);
    /// Authorises quitting and asks the application to terminate on the main loop. The
    /// application installs the quit guard's form; the default exits the process.
    static void setQuitHandler(std::function<void()> handler);
    /// The arguments the restart starts the updated program with (none by default; the
    /// headless console passes its own, without the classroom PIN). `privateInput`, when
    /// given, is what the new program reads from its descriptor `relaunchInputDescriptor`
    /// (the headless console's PIN): it goes through a pipe, never into a command line, a
    /// file or the environment.
    static void setRelaunchArguments(std::vector<std::string> arguments,
                                     std::optional<std::string> privateInput = std::nullopt);
    static constexpr int relaunchInputDescriptor = 3;
    /// Opens a release page in the browser; the default starts xdg-open detached.
    static void setOpenURLHandler(std::function<void(const std::string&)> handler);
};

}  // namespace velmora
