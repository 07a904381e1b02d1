// Linked into every test program that listens on the client's built-in ports (8904, 8202). ctest's
// resource lock keeps such programs apart within one run; this lock keeps them apart across runs,
// so two checkouts (or a test run and `make bench`) on one machine never meet on those ports.
// The lock is taken before main() and held until the process ends.
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char* kLockFile = "/tmp/quorvane-fixed-ports.lock";

class FixedPortsLock {
  public:
    FixedPortsLock() {
        fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            std::perror(kLockFile);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
        }
    }
    ~FixedPortsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FixedPortsLock(const FixedPortsLock&) = delete;
    FixedPortsLock& operator=(const FixedPortsLock&) = delete;

  private:
    int fd_ = -1;
};

const FixedPortsLock held;

} // namespace
