// An owned file descriptor, closed when its owner goes away.
#pragma once

#include <unistd.h>
#include <utility>

namespace qv::fs {

// Gives a descriptor a single owner: a move leaves -1 in the source, whose destructor then closes
// nothing, and move assignment closes the old descriptor first. get() only lends the number, so
// callers must not close it.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

} // namespace qv::fs
