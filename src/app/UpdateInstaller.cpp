// The installing half of UpdateChecker: download, signature check, unpacking, staging and
// the restart into the staged install folder.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "app/ArchiveExtractor.h"
#include "app/DetachedProcess.h"
#include "app/HttpClient.h"
#include "app/ReleaseSignature.h"
#include "app/UpdateChecker.h"
#include "app/UpdaterInternal.h"
#include "ops/DiagLog.h"
#include "ops/ToolProcess.h"
#include "platform/AtomicFile.h"
#include "platform/UniqueFd.h"

namespace velmora {

using namespace updater;
namespace fs = std::filesystem;

namespace {

struct InstallHooks {
    std::mutex mutex;
    std::function<void()> quitHandler;                       // guarded by mutex
    std::function<void(const std::string&)> openURLHandler;  // guarded by mutex
    std::vector<std::string> relaunchArguments;              // guarded by mutex
    std::optional<std::string> relaunchInput;                // guarded by mutex
};

InstallHooks& installHooks() {
    static InstallHooks instance;
    return instance;
}

constexpr double downloadShare = 0.85;
constexpr std::string_view archiveTooLarge = "更新檔大小超過上限，已中止下載";
constexpr std::size_t maxSignatureFile = 4096;
/// The most a restart hands over privately: written in one piece into an empty pipe, it can
/// never block.
constexpr std::size_t maxRelaunchInput = PIPE_BUF;

/// The program inside an install folder that the restart starts again.
std::string launcherPath() {
    return std::string("bin/") +
           (UpdateChecker::isTeacher() ? "velmora-teacher" : "velmora-student");
}

bool isWebURL(const std::string& url) {
    const std::string lower = lowercased(url);
    return lower.starts_with("https://") || lower.starts_with("http://");
}

void openInBrowser(const std::string& url) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(installHooks().mutex);
        handler = installHooks().openURLHandler;
    }
    // The address comes from the release record: only a web page is handed to the desktop,
    // never a local file or another scheme that a handler might run.
    if (!isWebURL(url)) {
        DiagLog::log("拒絕開啟非網頁位址：" + url);
        return;
    }
    if (handler) {
        handler(url);
        return;
    }
    if (auto error = DetachedProcess::spawn({"/usr/bin/xdg-open", url})) {
        DiagLog::log("無法開啟瀏覽器：" + *error);
    }
}

std::optional<std::string> readSmallFile(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto length = static_cast<std::size_t>(in.gcount());
    if (length > limit) return std::nullopt;
    text.resize(length);
    return text;
}

/// Maps a file read-only for the signature check (Ed25519 needs the whole message at once).
class MappedFile {
  public:
    explicit MappedFile(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size > 0) {
            size = static_cast<std::size_t>(info.st_size);
            void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped != MAP_FAILED) data = static_cast<const std::uint8_t*>(mapped);
        }
        ::close(fd);
    }
    ~MappedFile() {
        if (data) ::munmap(const_cast<std::uint8_t*>(data), size);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool valid() const { return data != nullptr; }
    ByteSpan bytes() const { return {data, size}; }

  private:
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

/// One download and preparation, run on the download queue.
class Preparation {
  public:
    Preparation(std::string url, UpdateChecker::ProgressHandler progress,
                UpdateChecker::PrepareCompletion completion, std::uint64_t expectedSize)
        : url(std::move(url))
        , progress(std::move(progress))
        , completion(std::move(completion))
        , expectedSize(expectedSize) {}

    void run() {
        // A console that a package installed is updated by the package manager (asked here,
        // on the worker: the query starts a process).
        if (auto package = UpdateChecker::managingPackage()) {
            finish(UpdateError::packageManaged(*package));
            return;
        }
        const auto config = UpdateChecker::configuration();
        work = config.temporaryFolder / ("velmora_update_" + makeUUID());
        if (::mkdir(work.c_str(), 0700) != 0) {
            finish(UpdateError::platform("無法建立暫存資料夾：" + work.string()));
            return;
        }
        auto result = prepare(config);
        std::error_code ignored;
        fs::remove_all(work, ignored);
        if (auto* staged = std::get_if<fs::path>(&result)) {
            DiagLog::log("更新已就緒：" + staged->string());
            report(1.0, "更新已就緒，點擊重啟即可完成");
        }
        finish(std::move(result));
    }

  private:
    void report(double fraction, std::string message) const {
        if (!progress) return;
        postToMain([progress = progress, fraction, message = std::move(message)] {
            progress(fraction, message);
        });
    }

    void finish(UpdatePreparation result) {
        if (auto* error = std::get_if<UpdateError>(&result)) {
            DiagLog::log("更新準備失敗：" + error->description() +
                         (detail.empty() ? "" : "（" + detail + "）"));
        }
        if (!completion) return;
        postToMain([completion = completion, result = std::move(result)] { completion(result); });
    }

    UpdatePreparation prepare(const UpdaterConfiguration& config) {
        const fs::path archive = work / "update.tar.gz";
        if (auto error = downloadArchive(archive, config)) return *error;
        const fs::path signature = work / "update.tar.gz.sig";
        if (auto error = downloadSignature(signature)) return *error;

        report(0.9, "正在解壓並準備更新...");

        if (auto error = UpdateChecker::verifyReleaseSignature(archive, signature)) return *error;
        const fs::path unpacked = work / "unpacked";
        std::error_code ec;
        fs::create_directory(unpacked, ec);
        if (ec) return UpdateError::platform(ec.message());
        if (auto reason = ArchiveExtractor::extract(archive, unpacked, config.maxUnpackedBytes)) {
            detail = *reason;
            return UpdateError::mountFailed();
        }
        const auto app = findInstallFolder(unpacked);
        if (!app) return UpdateError::noAppBundleFound();
        return stage(*app, config.stagingFolder);
    }

    std::optional<UpdateError> downloadArchive(const fs::path& archive,
                                               const UpdaterConfiguration& config) {
        // Reports are posted from this worker, which later posts 0.9 too: the main loop runs
        // them in order, so the bar never moves back and no report can follow the 0.9.
        int lastPercent = -1;
        HttpRequest request;
        request.url = url;
        request.outputFile = archive;
        // Only signed archives are unpacked, but an endless body would fill the disk first.
        request.maxBodyBytes = expectedSize != 0 ? std::min(expectedSize, config.maxArchiveBytes)
                                                 : config.maxArchiveBytes;
        request.onProgress = [&](std::uint64_t received, std::uint64_t total) {
            if (workers().stopping) return false;
            const double fraction = total == 0
                                        ? 0.0
                                        : std::min(static_cast<double>(received) /
                                                       static_cast<double>(total) * downloadShare,
                                                   downloadShare);
            const int percent = static_cast<int>(fraction * 100);
            if (percent != lastPercent) {
                lastPercent = percent;
                report(fraction, "正在下載更新 (" + std::to_string(percent) + "%)...");
            }
            return true;
        };
        const HttpResponse response = HttpClient::get(request);
        if (response.tooLarge) {
            detail = "more than " + std::to_string(request.maxBodyBytes) + " bytes";
            return UpdateError::platform(std::string(archiveTooLarge));
        }
        if (response.transportError) return UpdateError::platform(*response.transportError);
        if (response.status < 200 || response.status > 299) {
            return UpdateError::downloadFailed(response.status);
        }
        if (lowercased(response.contentType).find("html") != std::string::npos) {
            return UpdateError::invalidAssetType();
        }
        std::error_code ec;
        if (!fs::is_regular_file(archive, ec)) return UpdateError::mountFailed();
        return std::nullopt;
    }

    std::optional<UpdateError> downloadSignature(const fs::path& signature) {
        HttpRequest request;
        request.url = std::string(url.substr(0, url.find_first_of("?#"))) + ".sig";
        request.outputFile = signature;
        request.onProgress = [](std::uint64_t received, std::uint64_t) {
            return !workers().stopping && received <= maxSignatureFile;
        };
        const HttpResponse response = HttpClient::get(request);
        if (response.transportError) {
            detail = "signature: " + *response.transportError;
            return UpdateError::signatureInvalid();
        }
        // A release without its signature cannot be trusted; a server fault is just that.
        if (response.status == 404 || response.status == 410) {
            detail = "no signature published";
            return UpdateError::signatureInvalid();
        }
        if (response.status < 200 || response.status > 299) {
            return UpdateError::downloadFailed(response.status);
        }
        return std::nullopt;
    }

    /// The first top-level folder (by name) that is a Velmora install tree with this
    /// program's launcher in it.
    static std::optional<fs::path> findInstallFolder(const fs::path& unpacked) {
        std::vector<fs::path> folders;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(unpacked, ec)) {
            if (entry.is_directory(ec) && !entry.is_symlink(ec)) folders.push_back(entry.path());
        }
        std::sort(folders.begin(), folders.end());
        for (const auto& folder : folders) {
            if (fs::is_regular_file(folder / UpdateChecker::installMarkerName, ec) &&
                fs::is_regular_file(folder / launcherPath(), ec)) {
                return folder;
            }
        }
        return std::nullopt;
    }

    UpdatePreparation stage(const fs::path& app, const fs::path& stagingFolder) {
        std::error_code ec;
        fs::create_directories(stagingFolder, ec);
        if (ec) return UpdateError::platform(ec.message());
        const fs::path staged = stagingFolder / app.filename();
        fs::remove_all(staged, ec);
        if (ec) return UpdateError::platform(ec.message());
        fs::rename(app, staged, ec);  // same file system: no copy needed
        if (ec) {
            ec.clear();
            fs::copy(app, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                     ec);
            if (ec) {
                std::error_code ignored;
                fs::remove_all(staged, ignored);
                return UpdateError::platform(ec.message());
            }
        }
        return staged;
    }

    const std::string url;
    const UpdateChecker::ProgressHandler progress;
    const UpdateChecker::PrepareCompletion completion;
    const std::uint64_t expectedSize;  // 0 when the release record gave none
    fs::path work;
    std::string detail;  // why, for the diagnostic log
};

/// Waits for the console to end, swaps the staged install folder in and starts it again.
/// The copy goes next to the target first and is renamed into place, so an interrupted copy
/// leaves the installed version as it was. Under the login unit the service manager starts
/// the console again (its KillMode=process lets this script outlive the console). Descriptor
/// 3, when the console opened it, holds what the next start reads privately (the PIN); the
/// relaunched program inherits it.
constexpr const char* restartScript = R"SCRIPT(#!/bin/bash
PID=$1
TARGET_APP="$2"
STAGED_APP="$3"
LAUNCHER="$4"
COUNT=0
while kill -0 "$PID" 2>/dev/null && [ $COUNT -lt 50 ]; do
    sleep 0.2
    COUNT=$((COUNT + 1))
done
if [ -d "$STAGED_APP" ] && [ -n "$TARGET_APP" ] && [ -x "$STAGED_APP/$LAUNCHER" ]; then
    NEW_APP="$TARGET_APP.velmora-new"
    OLD_APP="$TARGET_APP.velmora-old"
    rm -rf "$NEW_APP" "$OLD_APP"
    if cp -a "$STAGED_APP" "$NEW_APP"; then
        if [ ! -e "$TARGET_APP" ] || mv "$TARGET_APP" "$OLD_APP"; then
            if mv "$NEW_APP" "$TARGET_APP"; then
                rm -rf "$OLD_APP" "$STAGED_APP"
            elif [ -d "$OLD_APP" ]; then
                mv "$OLD_APP" "$TARGET_APP"
            fi
        fi
    fi
    rm -rf "$NEW_APP"
fi
if [ -z "$VELMORA_LOGIN_START" ]; then
    setsid -f "$TARGET_APP/$LAUNCHER" "${@:5}" </dev/null >/dev/null 2>&1
fi
rm -f "$0"
)SCRIPT";

/// Starts the restart script with `input` waiting in a pipe on its descriptor 3, which the
/// script hands on to the program it starts. The write end is closed before, so the reader
/// finds the end of the input; only this process's user can reach a pipe of it.
std::optional<std::string> spawnWithInput(const std::vector<std::string>& arguments,
                                          const std::string& input) {
    static_assert(UpdateChecker::relaunchInputDescriptor == DetachedProcess::inputDescriptor);
    if (input.size() > maxRelaunchInput) return "the input for the restart is too large";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const UniqueFd readEnd(ends[0]);
    {
        const UniqueFd writeEnd(ends[1]);
        if (::write(writeEnd.get(), input.data(), input.size()) !=
            static_cast<ssize_t>(input.size())) {
            return std::string("pipe: ") + std::strerror(errno);
        }
    }
    return DetachedProcess::spawn(arguments, readEnd.get());
}

std::optional<std::string> writeScript(const fs::path& path) {
    // Replaced whole, so the path never names a partial script.
    if (auto failure = writeFileAtomically(path, restartScript, 0755)) {
        return std::string(failure->step == AtomicWriteError::Step::create ? "cannot create "
                                                                           : "cannot write ") +
               path.string();
    }
    return std::nullopt;
}

}  // namespace

void UpdateChecker::setQuitHandler(std::function<void()> handler) {
    std::lock_guard lock(installHooks().mutex);
    installHooks().quitHandler = std::move(handler);
}

void UpdateChecker::setRelaunchArguments(std::vector<std::string> arguments,
                                         std::optional<std::string> privateInput) {
    std::lock_guard lock(installHooks().mutex);
    installHooks().relaunchArguments = std::move(arguments);
    installHooks().relaunchInput = std::move(privateInput);
}

void UpdateChecker::setOpenURLHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(installHooks().mutex);
    installHooks().openURLHandler = std::move(handler);
}

void UpdateChecker::downloadAndPrepareInPlaceUpdate(std::string url,
                                                    ProgressHandler progressHandler,
                                                    PrepareCompletion completion,
                                                    std::uint64_t expectedSize) {
    if (!lowercased(urlPath(url)).ends_with(".tar.gz")) {
        openInBrowser(url);
        postToMain(
            [completion = std::move(completion)] { completion(UpdateError::invalidAssetType()); });
        return;
    }
    auto job = std::make_shared<Preparation>(std::move(url), std::move(progressHandler),
                                             std::move(completion), expectedSize);
    workers().download.post([job] {
        if (workers().stopping) return;
        job->run();
    });
}

std::optional<std::string> UpdateChecker::localSigningAuthority() {
    const auto key = ReleaseSignature::parsePublicKey(configuration().releasePublicKey);
    if (!key) return std::nullopt;
    return ReleaseSignature::fingerprint(*key);
}

std::optional<std::string> UpdateChecker::signingAuthority(const fs::path& signatureFile) {
    const auto text = readSmallFile(signatureFile, maxSignatureFile);
    if (!text) return std::nullopt;
    const auto signature = ReleaseSignature::parse(*text);
    if (!signature) return std::nullopt;
    return ReleaseSignature::fingerprint(signature->signer);
}

std::optional<UpdateError> UpdateChecker::verifyReleaseSignature(const fs::path& archive,
                                                                 const fs::path& signatureFile) {
    const auto text = readSmallFile(signatureFile, maxSignatureFile);
    const auto signature = text ? ReleaseSignature::parse(*text) : std::nullopt;
    if (!signature) return UpdateError::signatureInvalid();
    const MappedFile contents(archive);
    if (!contents.valid() || !signature->verifies(contents.bytes())) {
        return UpdateError::signatureInvalid();
    }
    // A valid signature is not enough: it must come from the key this build trusts. A build
    // without a key trusts nobody.
    const auto local = localSigningAuthority();
    if (!local || local->empty() || *local != ReleaseSignature::fingerprint(signature->signer)) {
        return UpdateError::signatureMismatch();
    }
    return std::nullopt;
}

std::optional<fs::path> UpdateChecker::runningInstallFolder() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.parent_path().filename() != "bin") return std::nullopt;
    const fs::path root = program.parent_path().parent_path();
    if (!fs::is_regular_file(root / installMarkerName, ec)) return std::nullopt;
    return root;
}

std::optional<std::string> UpdateChecker::managingPackage() {
    std::error_code ec;
    std::string program = fs::read_symlink("/proc/self/exe", ec).string();
    if (ec || program.empty()) return std::nullopt;
    // The package manager replaces the file under a running console; the kernel then adds
    // this to the name, and the path still names the packaged program.
    constexpr std::string_view replaced = " (deleted)";
    if (program.ends_with(replaced)) program.resize(program.size() - replaced.size());
    // "PACKAGE[:ARCH][, PACKAGE…]: PATH" per match. The argument is a pattern to dpkg, so
    // only a line naming exactly this path counts.
    const auto output =
        runToolOutput({configuration().packageQuery.string(), "--search", "--", program},
                      std::chrono::seconds(10));
    if (!output) return std::nullopt;
    std::string_view rest = *output;
    while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto separator = line.find(": ");
        if (separator == std::string_view::npos || line.starts_with("diversion ") ||
            line.substr(separator + 2) != program) {
            continue;
        }
        const std::string_view package = line.substr(0, line.find_first_of(":, "));
        if (!package.empty()) return std::string(package);
    }
    return std::nullopt;
}

std::optional<UpdateError> UpdateChecker::launchRestartScript(pid_t pid, const fs::path& currentApp,
                                                              const fs::path& stagedApp,
                                                              const std::string& launcher) {
    const fs::path script =
        configuration().temporaryFolder / ("velmora_apply_" + makeUUID() + ".sh");
    if (auto error = writeScript(script)) {
        DiagLog::log("無法寫入更新腳本：" + *error);
        return UpdateError::platform(*error);
    }
    std::vector<std::string> arguments{"/bin/bash",
                                       script.string(),
                                       std::to_string(pid),
                                       fs::absolute(currentApp).string(),
                                       fs::absolute(stagedApp).string(),
                                       launcher};
    std::optional<std::string> input;
    {
        std::lock_guard lock(installHooks().mutex);
        const auto& extra = installHooks().relaunchArguments;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        input = installHooks().relaunchInput;
    }
    const auto failure =
        input ? spawnWithInput(arguments, *input) : DetachedProcess::spawn(arguments);
    if (auto error = failure) {
        ::unlink(script.c_str());
        DiagLog::log("無法啟動更新腳本：" + *error);
        return UpdateError::platform(*error);
    }
    return std::nullopt;
}

std::optional<UpdateError> UpdateChecker::restartAndApplyUpdate(
    const fs::path& stagedApp, std::optional<fs::path> currentApp) {
    if (auto package = managingPackage()) {
        DiagLog::log("不就地更新：程式由系統套件 " + *package + " 安裝");
        return UpdateError::packageManaged(*package);
    }
    if (!currentApp) currentApp = runningInstallFolder();
    std::error_code ec;
    // Only a Velmora install folder is ever replaced: a program installed into a shared
    // prefix such as /usr/local must never have that prefix swapped out.
    if (!currentApp || !fs::is_regular_file(*currentApp / installMarkerName, ec)) {
        DiagLog::log("無法就地更新：目前的程式不在可更新的安裝資料夾內");
        return UpdateError::platform("目前的程式不在可更新的安裝資料夾內");
    }
    if (auto error = launchRestartScript(::getpid(), *currentApp, stagedApp, launcherPath())) {
        return error;
    }
    std::function<void()> quit;
    {
        std::lock_guard lock(installHooks().mutex);
        quit = installHooks().quitHandler;
    }
    if (quit) {
        quit();
    } else {
        DiagLog::flush();
        std::exit(0);
    }
    return std::nullopt;
}

}  // namespace velmora
