#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

/// @brief Why a file could not be replaced: the step that failed and its errno.
struct AtomicWriteError {
    enum class Step {
        create,   ///< the temporary file beside the target could not be made
        write,    ///< writing, setting the mode, syncing or closing the temporary file failed
        replace,  ///< the rename over the target failed
    };
    Step step;
    int error;
};

/// @brief Replaces `file` with `contents` so that a reader (or a crash) sees the old file or
/// the new one, never a part: the text goes to a unique temporary file in the same folder (one
/// file system, so the rename is atomic), which gets `mode`, is synced and renamed over
/// `file`; then the folder is synced so the rename itself survives a power cut. On failure
/// the temporary file is removed and `file` is left as it was.
std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& file,
                                                    std::string_view contents, mode_t mode);

}  // namespace velmora
