#pragma once

#include <unistd.h>

#include <utility>

namespace velmora {

/// @brief Owns one file descriptor and closes it once, when reset or destroyed.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    void reset(int next = -1) {
        if (fd >= 0) ::close(fd);
        fd = next;
    }

  private:
    int fd = -1;
};

}  // namespace velmora
