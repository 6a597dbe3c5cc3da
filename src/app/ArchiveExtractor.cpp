/*
 * Unpacks a gzip-compressed tar archive into an existing folder with libarchive and refuses the
 * whole archive at the first unsafe entry. extract reads each header, checks its path and link
 * text with the purely textual isSafeEntryPath and isSafeLinkTarget, rewrites the path to an
 * absolute one under the resolved folder and masks its permissions. It then writes the entry, with
 * copyData drawing every data block from one byte budget shared by all entries. Once the writer is
 * closed, checkResolvedLinks walks the unpacked tree and resolves every symlink on disk. Failures
 * come back as a reason string; nullopt means success.
 */
#include "app/ArchiveExtractor.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

namespace velmora {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free the reader and the writer on every early return.
struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

/// The path's components without empty and "." ones.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        // Empty and "." components are dropped while ".." is kept for callers to judge, e.g.
        // "./a//b/.." gives {"a", "b", ".."}.
        if (!part.empty() && part != ".") parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

// Joins with single slashes: {"a", "b"} gives "a/b", and an empty list gives "".
std::string joined(const std::vector<std::string_view>& parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Compares whole components rather than characters, so "/srv/ab" is not inside "/srv/a"; a path
// equal to the root counts as inside, and one shorter than the root does not.
bool isInside(const fs::path& path, const fs::path& root) {
    auto [rootEnd, pathIt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end();
}

/// Resolves every link under `root` as the kernel would and refuses any that lands outside.
std::optional<std::string> checkResolvedLinks(const fs::path& root) {
    std::error_code ec;
    // The root is canonicalised so that it compares in the same form as the resolved link targets.
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec) return "cannot resolve " + root.string();
    // With no options, links to folders are not descended into, so each link is seen once as its
    // own entry.
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // weakly_canonical follows the link and any links further along its target, keeping a
        // missing tail as plain text, so a dangling link is still judged by where it would lead.
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec || !isInside(resolved, realRoot)) {
            return "link leaves the folder: " + it->path().lexically_relative(root).string();
        }
    }
    // An error from the iterator ends the loop through its condition and is reported here.
    if (ec) return "cannot walk the unpacked tree: " + ec.message();
    return std::nullopt;
}

std::string archiveError(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    // Adds libarchive's own message when it has one, e.g. "cannot write a.txt: " followed by that
    // message.
    return what + (text ? std::string(": ") + text : std::string());
}

/// Copies the current entry's data, taking every byte out of `budget` (the unpacked size
/// still allowed) before it is written.
std::optional<std::string> copyData(archive* reader, archive* writer, const std::string& name,
                                    std::uint64_t& budget) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r;
    // The budget is passed by reference across entries, so the limit covers the whole archive:
    // with 100 bytes left, blocks of 60 and 50 bytes refuse the second one before it is written.
    // Any status other than ARCHIVE_OK ends the loop, and only EOF counts as success.
    while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        if (size > budget) return "unpacked size over the limit at " + name;
        budget -= size;
        if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
            return archiveError(writer, "cannot write " + name);
        }
    }
    if (r != ARCHIVE_EOF) return archiveError(reader, "unreadable entry " + name);
    return std::nullopt;
}

}  // namespace

bool ArchiveExtractor::isSafeEntryPath(std::string_view path) {
    // Empty and absolute paths are refused, as is any ".." component even where it stays inside:
    // "./a/b" passes, "a/../b" does not.
    if (path.empty() || path.front() == '/') return false;
    for (auto part : components(path)) {
        if (part == "..") return false;
    }
    return true;
}

bool ArchiveExtractor::isSafeLinkTarget(std::string_view entryPath, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // The entry's folders act as a stack that ".." pops: for "docs/link", the target "../x" ends
    // at {"x"} and is accepted, while "../../x" pops an empty stack and is refused. Other links on
    // the way are not followed here.
    std::vector<std::string_view> stack = components(entryPath);
    // An empty entry path has no folder to resolve the target from.
    if (stack.empty()) return false;
    stack.pop_back();  // the link's own name: its target is relative to its folder
    for (auto part : components(target)) {
        if (part != "..") {
            stack.push_back(part);
        } else if (stack.empty()) {
            return false;
        } else {
            stack.pop_back();
        }
    }
    return true;
}

std::optional<std::string> ArchiveExtractor::extract(const fs::path& archivePath,
                                                     const fs::path& folder,
                                                     std::uint64_t maxBytes) {
    // libarchive refuses to write through a link anywhere on the path, the folder's own
    // ancestors included (a TMPDIR under a linked folder), so work on the resolved path.
    std::error_code ec;
    const fs::path destination = fs::canonical(folder, ec);
    if (ec) return "cannot resolve " + folder.string();
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return "out of memory";
    // Only the gzip filter and the tar format are enabled, so archives of any other kind fail at
    // open or at the first header.
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Entry paths are rewritten to absolute paths under `destination` below, after our own
    // checks, so libarchive's absolute-path refusal cannot be used; its other guards can.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
        return archiveError(reader.get(), "cannot open the archive");
    }

    // A signed archive is trusted, but a mistake in one must not fill the disk.
    std::uint64_t budget = maxBytes == 0 ? std::numeric_limits<std::uint64_t>::max() : maxBytes;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return archiveError(reader.get(), "unreadable archive");

        const char* rawName = archive_entry_pathname(entry);
        // A missing path name becomes "", which isSafeEntryPath refuses.
        const std::string name = rawName ? rawName : "";
        if (!isSafeEntryPath(name)) return "entry outside the folder: " + name;
        const std::string relative = joined(components(name));
        if (relative.empty()) continue;  // the archive's own "./"

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            if (!isSafeEntryPath(hardlink)) return "link outside the folder: " + name;
            // The hardlink target is rewritten the same way as the entry paths, to an absolute
            // path under the destination.
            archive_entry_set_hardlink(entry, (destination / joined(components(hardlink))).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // A symlink's text is only checked and is written unchanged; checkResolvedLinks
            // catches chains that leave the folder.
            if (!target || !isSafeLinkTarget(relative, target)) {
                return "link outside the folder: " + name;
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return "unsupported entry type: " + name;
        }
        const la_int64_t declared = archive_entry_size(entry);
        // A declared size over the remaining budget is refused before anything is written;
        // copyData still counts the bytes actually read.
        if (!hardlink && declared > 0 && static_cast<std::uint64_t>(declared) > budget) {
            return "unpacked size over the limit at " + name;
        }
        // Masking with 0755 drops the set-id and sticky bits and group/other write, e.g. 04775
        // becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        archive_entry_set_pathname(entry, (destination / relative).c_str());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            return archiveError(writer.get(), "cannot unpack " + name);
        }
        // Hardlinks and empty entries carry no data to copy.
        if (archive_entry_size(entry) > 0 && !hardlink) {
            if (auto error = copyData(reader.get(), writer.get(), name, budget)) return error;
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            return archiveError(writer.get(), "cannot finish " + name);
        }
    }
    // Closing the writer finishes its deferred work, such as folder times and permissions, before
    // the tree is checked.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return archiveError(writer.get(), "cannot finish unpacking");
    }
    // Links are resolved only after every entry exists, because a link may point to an entry
    // unpacked later.
    return checkResolvedLinks(destination);
}

}  // namespace velmora
