#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// @brief Unpacks a release archive (.tar.gz) into a folder, and nowhere else.
///
/// The whole archive is refused when an entry has an absolute path or a ".." component, is
/// neither a file, a folder nor a link, or is a link whose target leaves the folder. Links
/// are checked twice: by their text while unpacking, and by resolving every link in the
/// unpacked tree afterwards (a link through another link can leave the folder although its
/// own text stays inside). Owners are not restored; set-id bits and group/other write
/// permission are dropped.
class ArchiveExtractor {
  public:
    /// Unpacks into `destination`, an existing folder. On failure returns the reason (for the
    /// diagnostic log); whatever was unpacked stays for the caller to remove. With `maxBytes`
    /// (0: no limit) the archive is refused as soon as its files together would exceed it.
    static std::optional<std::string> extract(const std::filesystem::path& archive,
                                              const std::filesystem::path& destination,
                                              std::uint64_t maxBytes = 0);

    /// True for a relative entry path without ".." components ("./" prefixes allowed).
    static bool isSafeEntryPath(std::string_view path);
    /// True when a link stored at `entryPath` and pointing to `target` stays in the folder.
    static bool isSafeLinkTarget(std::string_view entryPath, std::string_view target);
};

}  // namespace velmora
