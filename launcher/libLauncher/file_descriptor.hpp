#pragma once

#include <unistd.h>

#include <string>
#include <utility>

namespace zentravo {

// Owns one open file descriptor (or none: -1) and closes it at the end of its life.
class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_{fd} {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor to a new owner (fdopendir, ...); this one then holds none.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

  private:
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
};

// The name of the object `fd` refers to in /proc, for calls that take no descriptor or that an
// O_PATH descriptor does not serve (chmod, getxattr).
[[nodiscard]] inline std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace zentravo
