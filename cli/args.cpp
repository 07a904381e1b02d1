// JSON arguments read from standard input ("-") or from a file ("@PATH").
#include "cli/cli.h"
#include "pkg/fs/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qv::cli {

namespace {

std::string errnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Reads everything from fd, at most `cap` bytes (0: no cap). The errors name `what`.
Result<std::string> readAll(int fd, std::uint64_t cap, const std::string& what) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::Plain("cannot read " + what + ": " + errnoText(errno)));
        }
        if (cap != 0 && out.size() + static_cast<std::size_t>(n) > cap) return fail(overCap(what, cap));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> readFile(const std::string& path, std::uint64_t cap) {
    if (path.empty()) return fail(errors::Plain("missing file name after \"@\" in JSON argument"));
    const std::string what = "JSON argument file \"" + path + "\"";
    fs::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return fail(errors::Plain("cannot read " + what + ": " + errnoText(errno)));
    return readAll(f.get(), cap, what);
}

} // namespace

Result<std::string> argDocument(std::string_view arg, std::uint64_t cap) {
    if (arg == "-") {
        return readAll(STDIN_FILENO, cap, "JSON argument from standard input");
    }
    if (arg.starts_with('@')) return readFile(std::string(arg.substr(1)), cap);
    return std::string(arg);
}

Result<json::value> parseArg(std::string_view arg, std::uint64_t cap) {
    auto text = argDocument(arg, cap);
    if (!text) return fail(text.error());
    return json::parse(*text);
}

} // namespace qv::cli
