/*
 * The typed getters read one variant through value() and return nothing when the key is absent or
 * holds another type. The memory store and the file store both keep a map under a mutex. The file
 * store loads the whole file when it is constructed and rewrites it after each change, reporting a
 * failed save in the result. shared() hands out a process-wide store, which is a memory store
 * until setShared installs another.
 */
#include "platform/Settings.h"

#include "platform/Paths.h"
#include "platform/SettingsFile.h"

namespace velmora {

std::optional<std::string> SettingsStore::string(std::string_view key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

std::optional<bool> SettingsStore::boolean(std::string_view key) const {
    auto v = value(key);
    if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<std::int64_t> SettingsStore::integer(std::string_view key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<double> SettingsStore::real(std::string_view key) const {
    auto v = value(key);
    // Integers are accepted as reals: a stored 3 reads back as 3.0, while a stored string or bool
    // reads as nothing.
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<std::int64_t>(*v))
        return static_cast<double>(std::get<std::int64_t>(*v));
    return std::nullopt;
}

std::optional<SettingValue> MemorySettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

SettingsWriteResult MemorySettingsStore::set(std::string_view key, SettingValue value) {
    std::lock_guard lock(mutex);
    // A duplicate key replaces the old value.
    values.insert_or_assign(std::string(key), std::move(value));
    return {};
}

SettingsWriteResult MemorySettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex);
    if (auto it = values.find(key); it != values.end()) values.erase(it);
    return {};
}

FileSettingsStore::FileSettingsStore(std::filesystem::path file) : file(std::move(file)) {
    load();
}

std::filesystem::path FileSettingsStore::defaultPath() {
    return Paths::configHome() / "velmora" / "settings.json";
}

std::optional<SettingValue> FileSettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

SettingsWriteResult FileSettingsStore::set(std::string_view key, SettingValue value) {
    std::lock_guard lock(mutex);
    values.insert_or_assign(std::string(key), std::move(value));
    // The save runs while the lock is still held, so two writers cannot interleave their writes of
    // the file. The in-memory value stays changed even if the save fails.
    return save();
}

SettingsWriteResult FileSettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    // Removing an absent key leaves the file untouched and reports success.
    if (it == values.end()) return {};
    values.erase(it);
    return save();
}

void FileSettingsStore::load() {
    values = settingsfile::load(file);
}

SettingsWriteResult FileSettingsStore::save() {
    // A failed save returns the settings-file error text after a fixed prefix; a successful save
    // returns a default-constructed result.
    if (auto error = settingsfile::save(file, values)) return {"設定無法儲存：" + *error};
    return {};
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<SettingsStore> sharedStore;  // guarded by sharedMutex
}  // namespace

std::shared_ptr<SettingsStore> Settings::shared() {
    std::lock_guard lock(sharedMutex);
    // Only a program opens the user's file, by installing it; everything else (tests among
    // them) works on memory until then.
    if (!sharedStore) sharedStore = std::make_shared<MemorySettingsStore>();
    return sharedStore;
}

void Settings::setShared(std::shared_ptr<SettingsStore> store) {
    std::lock_guard lock(sharedMutex);
    // Replaces the store for later callers; callers already holding the previous pointer keep
    // using it.
    sharedStore = std::move(store);
}

}  // namespace velmora
