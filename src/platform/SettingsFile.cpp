/*
 * Reads and writes the settings JSON file behind the file store. load opens the file, reports a
 * path that is not a regular file, tightens loose permissions, reads the file whole and parses it.
 * A file it cannot open, stat, read or parse is renamed aside with a UTC stamp, so a later save
 * cannot overwrite it, and an empty map is returned. valuesOf turns each top-level JSON member
 * into one of the four stored kinds and names any that clash with the known-key table. save
 * serializes the map, makes the folder 0700 and replaces the file atomically at 0600, and every
 * problem goes through notice to standard error and the diagnostic log.
 */
#include "platform/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Clock.h"
#include "platform/DiagnosticSink.h"
#include "platform/UniqueFd.h"

namespace velmora::settingsfile {
namespace {

namespace fs = std::filesystem;

// The message text for an errno value, placed inside the notices.
std::string errorText(int error) {
    return std::strerror(error);
}

// Masks off the file-type bits and prints four octal digits, so a mode of 0100644 shows as 0644;
// the eight-byte buffer holds the four digits and the terminator.
std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

/// The keys the console reads, with the kind each must hold. Readers do not convert between
/// kinds, so a value of another kind is ignored; it is named when the file is read.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> knownKeys{{
    {"velmora.classroom.pin", "文字"},
    {"velmora.transport.tls", "布林值"},
    {"teacher.deviceID", "文字"},
    {"velmora.delta.transport", "文字"},
    {"velmora.multicast.group", "文字"},
    {"quit.adminPasswordHash", "文字"},
    {"quit.adminPasswordSalt", "文字"},
    {"velmora.updateChannel", "文字"},
    {"velmora.update.apiToken", "文字"},
}};

// A linear search of the nine-entry table; a key not in it gets no kind, so valuesOf keeps its
// value without any kind check.
std::optional<std::string_view> expectedKind(std::string_view key) {
    for (const auto& [name, kind] : knownKeys) {
        if (name == key) return kind;
    }
    return std::nullopt;
}

// Returns the same labels the knownKeys table uses, so the two compare directly; int64 and double
// share the last label.
std::string_view kindOf(const SettingValue& value) {
    if (std::holds_alternative<std::string>(value)) return "文字";
    if (std::holds_alternative<bool>(value)) return "布林值";
    return "數字";
}

/// "settings.json.unreadable-20261214T085700Z", or with "-2", "-3"... when taken.
std::optional<fs::path> moveAside(const fs::path& file) {
    // The stamp has one-second resolution in UTC, so a second failure in the same second collides
    // and falls through to the numbered suffixes below.
    const auto now = static_cast<std::time_t>(Clock::unixNow());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file.string() + ".unreadable-" + stamp;
    // Up to 99 names are tried: the bare stamp first, then the suffixes -2 to -99.
    for (int attempt = 1; attempt < 100; ++attempt) {
        const fs::path aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        // RENAME_NOREPLACE makes the rename fail with EEXIST rather than replace an earlier kept
        // copy, so no older unreadable file is lost; any other error ends the attempts.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            return aside;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Either way the caller goes on with defaults. When the move fails, the message carries the errno
// left by the last rename attempt.
void keepUnreadable(const fs::path& file, const std::string& why) {
    if (const auto aside = moveAside(file)) {
        notice("設定檔" + why + "，已保留為 " + aside->string() + "，以預設值啟動");
    } else {
        notice("設定檔" + why + "，且無法移至一旁（" + errorText(errno) + "），以預設值啟動：" +
               file.string());
    }
}

/// Makes a file that other users may read private; it may hold the classroom PIN.
void tighten(int fd, const struct stat& info, const fs::path& file) {
    // Only group or other bits trigger the change, so 0600 and 0400 pass untouched; 0644 has 044
    // set and becomes 0600.
    if ((info.st_mode & 077) == 0) return;
    // fchmod acts on the open descriptor, so it changes the same file whose mode fstat reported,
    // even if the path is renamed in between.
    if (::fchmod(fd, 0600) == 0) {
        notice("設定檔權限 " + modeText(info.st_mode) + " 過寬，已改為 0600：" + file.string());
    } else {
        notice("設定檔權限 " + modeText(info.st_mode) + " 過寬，且無法改為 0600（" +
               errorText(errno) + "）：" + file.string());
    }
}

// Reads to end of file in 4096-byte chunks and retries reads interrupted by a signal. Any other
// error discards what was read and leaves errno for the caller's message.
std::optional<std::string> readAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return text;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Only top-level members are taken. Nulls, arrays and nested objects match no branch below, so
// they are named and skipped.
Values valuesOf(const nlohmann::json& json) {
    Values values;
    for (const auto& [key, item] : json.items()) {
        std::optional<SettingValue> value;
        if (item.is_string()) {
            value = item.get<std::string>();
        } else if (item.is_boolean()) {
            value = item.get<bool>();
        } else if (item.is_number_integer() &&
                   (!item.is_number_unsigned() ||
                    item.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())) {
            // Reached for signed integers and for unsigned ones up to INT64_MAX;
            // 9223372036854775808 and above fall through to the double branch instead.
            value = item.get<std::int64_t>();
        } else if (item.is_number()) {
            // Floating-point JSON numbers, plus unsigned integers too large for int64.
            value = item.get<double>();
        }
        if (!value) {
            notice("設定 \"" + key + "\" 的值無法使用（" + item.type_name() + "），已忽略");
            continue;
        }
        // Kept as it is, so the next write does not lose what the user meant; its reader
        // ignores it.
        if (const auto kind = expectedKind(key); kind && *kind != kindOf(*value)) {
            notice("設定 \"" + key + "\" 應為" + std::string(*kind) + "，檔案中卻是" +
                   std::string(kindOf(*value)) + "，已忽略");
        }
        // The value is stored even when its kind was wrong, so a later save writes it back
        // unchanged.
        values.emplace(key, std::move(*value));
    }
    return values;
}

}  // namespace

// Standard error gets the line with a program prefix, and the diagnostic log gets the bare text.
void notice(const std::string& text) {
    std::fprintf(stderr, "velmora: %s\n", text.c_str());
    DiagnosticSink::write(text);
}

Values load(const fs::path& file) {
    // O_CLOEXEC keeps the descriptor out of any child process started while the file is open, and
    // UniqueFd closes it on every return path.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file is a first run: it gets defaults with nothing reported or moved.
        if (errno == ENOENT) return {};
        keepUnreadable(file, "無法開啟（" + errorText(errno) + "）");
        return {};
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        keepUnreadable(file, "無法讀取（" + errorText(errno) + "）");
        return {};
    }
    // A folder, socket or similar object at the path is reported but not renamed, so it stays
    // where it is.
    if (!S_ISREG(info.st_mode)) {
        notice("設定檔不是一般檔案，以預設值啟動：" + file.string());
        return {};
    }
    // Permissions are tightened before the content is read, so the file is made private even when
    // its content later proves unusable.
    tighten(fd.get(), info, file);
    const auto text = readAll(fd.get());
    if (!text) {
        // errno still holds the read failure here, because readAll returns as soon as the read
        // fails.
        keepUnreadable(file, "無法讀取（" + errorText(errno) + "）");
        return {};
    }
    // An empty or whitespace-only file counts as holding no settings and is not moved aside.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return {};
    // This is the non-throwing overload. A parse error yields a discarded value, which is not an
    // object, so it goes aside under the same message as valid JSON whose top level is an array or
    // a scalar.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) {
        keepUnreadable(file, "無法解析");
        return {};
    }
    return valuesOf(json);
}

}  // namespace velmora::settingsfile

namespace velmora::settingsfile {
namespace {

/// Creates the folder 0700, or makes an existing one of the user's own 0700 (the file in it
/// holds the PIN; a folder made read-only by hand could not take the new file).
std::optional<std::string> prepareFolder(const fs::path& folder) {
    if (folder.empty()) return std::nullopt;  // a bare file name: the working folder as it is
    std::error_code ec;
    // Creates the ancestors with default permissions and ignores any error here, because the mkdir
    // below reports a folder that still cannot be made.
    fs::create_directories(folder.parent_path(), ec);
    // The new folder gets 0700 masked by the process umask.
    if (::mkdir(folder.c_str(), 0700) == 0) return std::nullopt;
    // EEXIST means something already exists at the path. Any other errno is a failure that is
    // returned to save.
    if (errno != EEXIST)
        return "無法建立資料夾 " + folder.string() + "（" + errorText(errno) + "）";
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return "無法讀取資料夾 " + folder.string();
    // A folder already at 0700, or one owned by another user, is left as it is. Only the user's
    // own folder is changed, so ~/.config/velmora at 0755 becomes 0700.
    if ((info.st_mode & 0777) == 0700 || info.st_uid != ::geteuid()) return std::nullopt;
    // A failed chmod is not reported and does not stop the save.
    if (::chmod(folder.c_str(), 0700) == 0) {
        notice("設定資料夾權限 " + modeText(info.st_mode) + " 已改為 0700：" + folder.string());
    }
    return std::nullopt;
}

/// The file replaced atomically, mode 0600: the PIN is in it.
std::optional<std::string> replaceFile(const fs::path& file, const std::string& text) {
    // writeFileAtomically returns nothing on success. On failure it returns the failed step and
    // its errno, which choose the message.
    const auto failure = writeFileAtomically(file, text, 0600);
    if (!failure) return std::nullopt;
    const std::string why = errorText(failure->error);
    switch (failure->step) {
        case AtomicWriteError::Step::create:
            return "無法建立暫存檔（" + why + "）";
        case AtomicWriteError::Step::write:
            return "寫入失敗（" + why + "）";
        case AtomicWriteError::Step::replace:
            return "無法取代設定檔（" + why + "）";
    }
    // Reached only for a step value outside the three cases above.
    return "寫入失敗（" + why + "）";
}

}  // namespace

std::optional<std::string> save(const fs::path& file, const Values& values) {
    // Starting from an empty object makes an empty map save as {} rather than null.
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, item] : values) {
        // Each alternative becomes its own JSON type: string, boolean, integer or floating point.
        // A reload therefore gets the same kinds back.
        std::visit([&json, &name = key](const auto& v) { json[name] = v; }, item);
    }
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8, and the file is then left as it was.
        text = json.dump(2) + "\n";
    } catch (const nlohmann::json::exception&) {
        notice("設定無法儲存：含有無效的 UTF-8 文字：" + file.string());
        return "含有無效的 UTF-8 文字";
    }
    // The folder step runs first, and if it fails the file is not touched.
    auto error = prepareFolder(file.parent_path());
    if (!error) error = replaceFile(file, text);
    // Each failure is noticed here once, with the file's path, before it is returned to the store.
    if (error) notice("設定無法儲存：" + *error + "：" + file.string());
    return error;
}

}  // namespace velmora::settingsfile
