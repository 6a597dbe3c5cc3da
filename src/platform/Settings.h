#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora {

/// A stored setting: text, flag, whole number or real number. The kind matters: a reader
/// that expects a flag treats a stored text differently from a stored flag.
using SettingValue = std::variant<std::string, bool, std::int64_t, double>;

/// @brief The outcome of a change: stored, or why it could not be saved. A change that could
/// not be saved still holds in this process until it ends.
struct SettingsWriteResult {
    std::string error;  // empty when stored

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
};

/// @brief A thread-safe key-value store with the console's setting keys
/// ("velmora.classroom.pin", "teacher.deviceID", ...).
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    virtual std::optional<SettingValue> value(std::string_view key) const = 0;
    virtual SettingsWriteResult set(std::string_view key, SettingValue value) = 0;
    virtual SettingsWriteResult remove(std::string_view key) = 0;

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
};

/// @brief In-memory store for tests and headless runs that must not touch the user's files.
class MemorySettingsStore : public SettingsStore {
  public:
    std::optional<SettingValue> value(std::string_view key) const override;
    SettingsWriteResult set(std::string_view key, SettingValue value) override;
    SettingsWriteResult remove(std::string_view key) override;

  private:
    mutable std::mutex mutex;
    std::map<std::string, SettingValue, std::less<>> values;  // guarded by mutex
};

/// @brief The user's store: one JSON file, rewritten atomically (temporary file, fsync,
/// rename) with mode 0600 on every change because it holds the classroom PIN.
///
/// Problems with the file are said on standard error and in the diagnostic log: a file that
/// cannot be read or parsed is kept aside under a time-stamped name and the store starts
/// empty; a known key holding the wrong kind of value is named; a file others may read is
/// made 0600 when loaded. A change that cannot be written is reported to its caller.
class FileSettingsStore : public SettingsStore {
  public:
    explicit FileSettingsStore(std::filesystem::path file);

    /// $XDG_CONFIG_HOME/velmora/settings.json, or ~/.config/velmora/settings.json.
    static std::filesystem::path defaultPath();

    std::optional<SettingValue> value(std::string_view key) const override;
    SettingsWriteResult set(std::string_view key, SettingValue value) override;
    SettingsWriteResult remove(std::string_view key) override;

    const std::filesystem::path& path() const { return file; }

  private:
    void load();
    SettingsWriteResult save();  // called with mutex held

    std::filesystem::path file;
    mutable std::mutex mutex;
    std::map<std::string, SettingValue, std::less<>> values;  // guarded by mutex
};

/// @brief The process's settings store. The console installs the file store at start. Until a
/// store is installed an empty in-memory one is used, so code that never installs one (a test)
/// can never read or overwrite the user's real settings file.
class Settings {
  public:
    static std::shared_ptr<SettingsStore> shared();
    static void setShared(std::shared_ptr<SettingsStore> store);
};

}  // namespace velmora
