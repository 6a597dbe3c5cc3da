#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

/// @brief One console per user: two consoles would both greet and command every student. The
/// first start holds an exclusive lock on a file in the user's runtime folder for the life of
/// the process (the kernel drops it when the process ends, however it ends).
class SingleInstance {
  public:
    /// velmora-teacher.lock in the settings folder ($XDG_CONFIG_HOME/velmora/).
    static std::filesystem::path defaultLockPath();
    /// The local socket name the window listens on to be brought forward.
    static std::string windowSocketName();

    explicit SingleInstance(std::filesystem::path lockFile = defaultLockPath());
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    /// True when this process holds the lock.
    bool acquired() const { return fd >= 0; }
    /// The holder's process id when another console holds the lock.
    std::optional<long> holder() const { return otherPid; }
    /// Says which console runs, for the message of a refused start.
    std::string refusalMessage() const;

  private:
    std::filesystem::path file;
    int fd = -1;
    std::optional<long> otherPid;
};

}  // namespace velmora
