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

/// @brief A thread-safe key-value store with the console's setting keys
/// ("velmora.classroom.pin", "teacher.deviceID", ...).
class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    virtual std::optional<SettingValue> value(std::string_view key) const = 0;
    virtual void set(std::string_view key, SettingValue value) = 0;
    virtual void remove(std::string_view key) = 0;

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<std::int64_t> integer(std::string_view key) const;
    std::optional<double> real(std::string_view key) const;
};

/// @brief In-memory store for tests and headless runs that must not touch the user's files.
class MemorySettingsStore : public SettingsStore {
public:
    std::optional<SettingValue> value(std::string_view key) const override;
    void set(std::string_view key, SettingValue value) override;
    void remove(std::string_view key) override;

private:
    mutable std::mutex mutex;
    std::map<std::string, SettingValue, std::less<>> values;  // guarded by mutex
};

/// @brief The user's store: one JSON file, rewritten atomically (temporary file, fsync,
/// rename) with mode 0600 on every change because it holds the classroom PIN.
class FileSettingsStore : public SettingsStore {
public:
    explicit FileSettingsStore(std::filesystem::path file);

    /// $XDG_CONFIG_HOME/velmora/settings.json, or ~/.config/velmora/settings.json.
    static std::filesystem::path defaultPath();

    std::optional<SettingValue> value(std::string_view key) const override;
    void set(std::string_view key, SettingValue value) override;
    void remove(std::string_view key) override;

    const std::filesystem::path& path() const { return file; }

private:
    void load();
    void save();  // called with mutex held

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
