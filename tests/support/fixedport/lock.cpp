// Linked into every test program that listens on the client's built-in ports (8904, 8202). ctest's
// resource lock keeps such programs apart within one run; this lock keeps them apart across runs,
// so two checkouts (or a test run and `make bench`) on one machine never meet on those ports.
// The lock is a GoogleTest environment: it is taken before the first test runs and held until the
// process ends, and listing the tests (ctest's discovery) does not wait for it.
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr const char* kLockFile = "/tmp/quorvane-fixed-ports.lock";

class FixedPortsLock : public testing::Environment {
  public:
    void SetUp() override {
        fd_ = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            std::perror(kLockFile);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {}
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// GoogleTest owns the environment once it is added.
[[maybe_unused]] testing::Environment* const held = testing::AddGlobalTestEnvironment(new FixedPortsLock);

} // namespace
