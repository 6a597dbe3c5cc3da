#include "platform/Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Paths.h"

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
    if (!v) return std::nullopt;
    if (std::holds_alternative<double>(*v)) return std::get<double>(*v);
    if (std::holds_alternative<std::int64_t>(*v)) return static_cast<double>(std::get<std::int64_t>(*v));
    return std::nullopt;
}

std::optional<SettingValue> MemorySettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

void MemorySettingsStore::set(std::string_view key, SettingValue value) {
    std::lock_guard lock(mutex);
    values.insert_or_assign(std::string(key), std::move(value));
}

void MemorySettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex);
    if (auto it = values.find(key); it != values.end()) values.erase(it);
}

FileSettingsStore::FileSettingsStore(std::filesystem::path file) : file(std::move(file)) { load(); }

std::filesystem::path FileSettingsStore::defaultPath() {
    return Paths::configHome() / "velmora" / "settings.json";
}

std::optional<SettingValue> FileSettingsStore::value(std::string_view key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

void FileSettingsStore::set(std::string_view key, SettingValue value) {
    std::lock_guard lock(mutex);
    values.insert_or_assign(std::string(key), std::move(value));
    save();
}

void FileSettingsStore::remove(std::string_view key) {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return;
    values.erase(it);
    save();
}

void FileSettingsStore::load() {
    std::ifstream in(file);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    auto json = nlohmann::json::parse(text.str(), nullptr, false);
    if (!json.is_object()) return;
    for (const auto& [key, item] : json.items()) {
        if (item.is_string()) {
            values.emplace(key, item.get<std::string>());
        } else if (item.is_boolean()) {
            values.emplace(key, item.get<bool>());
        } else if (item.is_number_integer()) {
            values.emplace(key, item.get<std::int64_t>());
        } else if (item.is_number_float()) {
            values.emplace(key, item.get<double>());
        }
    }
}

void FileSettingsStore::save() {
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [key, item] : values) {
        std::visit([&json, &name = key](const auto& v) { json[name] = v; }, item);
    }
    const std::string text = json.dump(2) + "\n";

    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    ::chmod(file.parent_path().c_str(), 0700);

    std::string temp = file.string() + ".XXXXXX";
    int fd = ::mkstemp(temp.data());  // mkstemp creates the file with mode 0600
    if (fd < 0) return;
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (ok && written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) ok = false;
        else written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), file.c_str()) != 0) {
        ::unlink(temp.c_str());
        return;
    }
    if (int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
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
    sharedStore = std::move(store);
}

}  // namespace velmora
