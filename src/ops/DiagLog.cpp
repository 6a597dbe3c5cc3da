#include "ops/DiagLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

/// The writer's state; touched only on the log queue (the folder also under `folderMutex`).
class DiagLogWriter {
  public:
    DiagLogWriter() : queue("velmora.diaglog.io"), processName(readProcessName()) {}

    SerialQueue queue;
    const std::string processName;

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
        if (handle >= 0) ::close(handle);
        handle = -1;
    }

    void write(const std::string& line) {
        const auto dir = directory();
        const auto path = dir / DiagLog::fileName;
        const auto rotated = std::filesystem::path(path.string() + ".1");

        if (handle >= 0) {
            off_t size = ::lseek(handle, 0, SEEK_END);
            if (size >= 0 && static_cast<std::uint64_t>(size) < DiagLog::rotationThreshold) {
                if (writeAll(handle, line)) return;
                closeHandle();
            } else if (size < 0) {
                closeHandle();
            } else {
                closeHandle();
                rotate(path, rotated);
            }
        }

        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) return;  // the line is dropped
            off_t size = ::lseek(fd, 0, SEEK_END);
            if (size >= 0 && static_cast<std::uint64_t>(size) >= DiagLog::rotationThreshold) {
                ::close(fd);
                rotate(path, rotated);
                createWith(path, line);
            } else {
                handle = fd;
                writeAll(handle, line);
            }
            return;
        }
        std::filesystem::create_directories(dir, ec);
        createWith(path, line);
    }

  private:
    static bool writeAll(int fd, const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    static void rotate(const std::filesystem::path& path, const std::filesystem::path& rotated) {
        std::error_code ec;
        std::filesystem::remove(rotated, ec);
        std::filesystem::rename(path, rotated, ec);
    }

    void createWith(const std::filesystem::path& path, const std::string& line) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        if (!writeAll(fd, line)) {
            ::close(fd);
            return;
        }
        handle = fd;
    }

    std::mutex folderMutex;
    std::filesystem::path folder;  // guarded by folderMutex
    int handle = -1;               // log queue only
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

void DiagLog::flush() {
    writer().queue.drain();
}

}  // namespace velmora
