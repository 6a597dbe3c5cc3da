#include "ops/DiagLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DiagnosticSink.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"

namespace velmora {
namespace {

std::string readProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "velmora" : name;
}

/// Closes a descriptor when replaced or destroyed.
class Descriptor {
  public:
    Descriptor() = default;
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    void reset(int replacement = -1) {
        if (fd >= 0) ::close(fd);
        fd = replacement;
    }

  private:
    int fd = -1;
};

/// Holds flock() on the lock file for one scope.
class FileLock {
  public:
    FileLock(int fd, int operation) : fd(fd) {
        if (fd >= 0) {
            while (::flock(fd, operation) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        if (fd >= 0) ::flock(fd, LOCK_UN);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd;
};

/// The writer's state; touched only on the log queue (the folder also under `folderMutex`).
///
/// The console and other Velmora processes of the user (the student, tools) append to the
/// same file. Every line is one write() on a descriptor opened with O_APPEND, so lines from
/// different processes never overwrite or splice each other. Rotation is guarded by flock()
/// on "<log>.lock": writers hold it shared, the one that rotates holds it exclusively, and a
/// writer whose descriptor no longer names the file at the log path (another process rotated
/// it) opens the path again before writing.
class DiagLogWriter {
  public:
    DiagLogWriter() : queue("velmora.diaglog.io"), processName(readProcessName()) {}

    SerialQueue queue;
    const std::string processName;
    std::atomic<std::uint64_t> threshold{DiagLog::rotationThreshold};

    std::filesystem::path directory() {
        std::lock_guard lock(folderMutex);
        if (folder.empty()) folder = Paths::stateHome() / "velmora";
        return folder;
    }

    void setDirectory(std::filesystem::path dir) {
        std::lock_guard lock(folderMutex);
        folder = std::move(dir);
    }

    void closeHandle() {
        handle.reset();
        lockFile.reset();
        complained = false;
    }

    void write(const std::string& line) {
        const auto path = directory() / DiagLog::fileName;
        if (lockFile.get() < 0) openLockFile(path);
        FileLock shared(lockFile.get(), LOCK_SH);
        if (!openCurrent(path)) return;
        if (sizeOfHandle() >= threshold.load()) {
            // flock cannot upgrade atomically: take the exclusive lock and look again, since
            // another process may have rotated in between.
            FileLock exclusive(lockFile.get(), LOCK_EX);
            if (!openCurrent(path)) return;
            if (sizeOfHandle() >= threshold.load()) rotate(path);
            if (!openCurrent(path)) return;
            append(line, path);
            return;
        }
        append(line, path);
    }

  private:
    /// The lock is kept open with the log. Without it (a folder where no file can be made)
    /// the log is written unlocked, if at all.
    void openLockFile(const std::filesystem::path& path) {
        const auto lockPath = path.string() + ".lock";
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && errno == ENOENT) {
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        }
        lockFile.reset(fd);
    }

    /// Makes `handle` the file now at `path`, opening (or creating) it when it is not.
    bool openCurrent(const std::filesystem::path& path) {
        struct stat atPath {};
        struct stat held {};
        if (handle.get() >= 0 && ::stat(path.c_str(), &atPath) == 0 &&
            ::fstat(handle.get(), &held) == 0 && atPath.st_dev == held.st_dev &&
            atPath.st_ino == held.st_ino) {
            return true;
        }
        handle.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (handle.get() < 0) {
            complain(path, errno);
            return false;
        }
        return true;
    }

    std::uint64_t sizeOfHandle() const {
        struct stat info {};
        if (::fstat(handle.get(), &info) != 0) return 0;
        return static_cast<std::uint64_t>(info.st_size);
    }

    /// Called with the exclusive lock held.
    void rotate(const std::filesystem::path& path) {
        const auto rotated = std::filesystem::path(path.string() + ".1");
        if (::rename(path.c_str(), rotated.c_str()) != 0) complain(path, errno);
        handle.reset();
    }

    void append(const std::string& line, const std::filesystem::path& path) {
        // One write per line: with O_APPEND the kernel places it at the end as a whole.
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(handle.get(), line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                complain(path, n < 0 ? errno : EIO);
                handle.reset();
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    /// A log that cannot be written drops its lines; say so once, where a person may see it.
    void complain(const std::filesystem::path& path, int error) {
        if (complained) return;
        complained = true;
        std::fprintf(stderr, "velmora: 診斷日誌無法寫入（%s）：%s\n", std::strerror(error),
                     path.c_str());
    }

    std::mutex folderMutex;
    std::filesystem::path folder;  // guarded by folderMutex
    Descriptor handle;             // log queue only
    Descriptor lockFile;           // log queue only
    bool complained = false;       // log queue only
};

// The platform layer below (the settings store) writes here as soon as the log is linked in:
// the program's static initialisers run before anything reads the settings.
[[maybe_unused]] const bool sinkInstalled = (DiagnosticSink::install(&DiagLog::log), true);

// Never destroyed: threads may still log while the process exits.
DiagLogWriter& writer() {
    static DiagLogWriter* instance = new DiagLogWriter();
    return *instance;
}

}  // namespace

std::string DiagLog::formatTimestamp(std::int64_t unixMillis) {
    std::time_t seconds = static_cast<std::time_t>(unixMillis / 1000);
    int millis = static_cast<int>(unixMillis % 1000);
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, millis, sign, offset / 3600, (offset % 3600) / 60);
    return text;
}

void DiagLog::log(std::string message) {
    const auto now = static_cast<std::int64_t>(Clock::unixNow() * 1000.0);
    auto& w = writer();
    w.queue.post([&w, now, message = std::move(message)] {
        w.write("[" + w.processName + "] [" + formatTimestamp(now) + "] " + message + "\n");
    });
}

std::filesystem::path DiagLog::logPath() {
    return writer().directory() / fileName;
}

std::filesystem::path DiagLog::rotatedLogPath() {
    return writer().directory() / (std::string(fileName) + ".1");
}

void DiagLog::setDirectoryForTesting(std::filesystem::path directory) {
    auto& w = writer();
    w.queue.drain();
    w.queue.post([&w, directory = std::move(directory)] {
        w.closeHandle();
        w.setDirectory(directory);
    });
    w.queue.drain();
}

void DiagLog::setRotationThresholdForTesting(std::uint64_t bytes) {
    writer().threshold = bytes == 0 ? rotationThreshold : bytes;
}

void DiagLog::flush() {
    writer().queue.drain();
}

}  // namespace velmora
