// JSON arguments read through "@PATH" and "-" under a small size cap. The first byte is the cap (0
// to 255 bytes, 0 meaning none) and its low bit picks the form; the rest is the file or the input.
// A read that succeeds returns exactly the bytes, never more than the cap; one past the cap fails
// with the error that names the cap's variable.
#include "fuzz/fuzz.h"

#include "cli/cli.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace qv;

namespace {

// The input in an unlinked temporary file, as a descriptor open for reading.
int fileWith(std::string_view bytes, std::string& path) {
    char name[] = "/tmp/qv-fuzz-arg-XXXXXX";
    int fd = mkstemp(name);
    fuzz::check(fd >= 0, "a temporary file");
    fuzz::check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), "written");
    ::lseek(fd, 0, SEEK_SET);
    path = name;
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t cap = data[0] & 0xFE;
    const bool from_stdin = (data[0] & 1) != 0;
    const std::string_view bytes = fuzz::text(data + 1, size - 1);
    std::string path;
    int fd = fileWith(bytes, path);
    Result<std::string> got;
    if (from_stdin) {
        int saved = ::dup(STDIN_FILENO);
        ::dup2(fd, STDIN_FILENO);
        got = cli::argDocument("-", cap);
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    } else {
        got = cli::argDocument("@" + path, cap);
    }
    ::close(fd);
    ::unlink(path.c_str());
    const bool over = cap != 0 && bytes.size() > cap;
    if (over) {
        fuzz::check(!got, "past the cap is an error");
        fuzz::check(got.error().text().ends_with("(QUORVANE_MAX_BODY)"), "the error names the variable",
                    got.error().text());
    } else {
        fuzz::check(got.has_value(), "within the cap the argument is read");
        fuzz::check(*got == bytes, "the argument is the bytes");
    }
    return 0;
}
