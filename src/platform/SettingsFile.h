#pragma once

// The settings store's file: reading it, keeping an unusable one aside, writing it back.
// Internal to the settings store.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/Settings.h"

namespace velmora::settingsfile {

using Values = std::map<std::string, SettingValue, std::less<>>;

/// Reads the file. Whatever is wrong with it is said on standard error and in the diagnostic
/// log: a file that cannot be read or parsed is renamed to "<name>.unreadable-<UTC stamp>"
/// (so the next write cannot destroy the PIN in it) and the defaults are used; a known key
/// of the wrong kind, or a value of no stored kind, is named and ignored; a file that others
/// may read is made 0600.
Values load(const std::filesystem::path& file);

/// Replaces the file atomically (temporary file, fsync, rename) with mode 0600, its folder
/// made 0700. Returns why it failed; the failure has been said already.
std::optional<std::string> save(const std::filesystem::path& file, const Values& values);

/// Writes one line about the settings file to standard error and the diagnostic log.
void notice(const std::string& text);

}  // namespace velmora::settingsfile
