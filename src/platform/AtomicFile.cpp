#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora {
namespace {

/// 0 when all of `text` is written, else the errno.
int writeAll(int fd, std::string_view text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

/// Writes, sets the mode and syncs the open temporary file, then closes it; 0 or the errno.
int fill(int fd, std::string_view contents, mode_t mode) {
    int error = writeAll(fd, contents);
    // mkstemp made it 0600; fchmod sets the caller's mode exactly, whatever the umask.
    if (error == 0 && ::fchmod(fd, mode) != 0) error = errno;
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // A failed close may be a failed write-back.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

void syncFolder(const std::filesystem::path& folder) {
    const int dir =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

}  // namespace

std::optional<AtomicWriteError> writeFileAtomically(const std::filesystem::path& file,
                                                    std::string_view contents, mode_t mode) {
    std::string temp = file.string() + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return AtomicWriteError{AtomicWriteError::Step::create, errno};
    if (const int error = fill(fd, contents, mode); error != 0) {
        ::unlink(temp.c_str());
        return AtomicWriteError{AtomicWriteError::Step::write, error};
    }
    if (::rename(temp.c_str(), file.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return AtomicWriteError{AtomicWriteError::Step::replace, error};
    }
    syncFolder(file.parent_path());
    return std::nullopt;
}

}  // namespace velmora
