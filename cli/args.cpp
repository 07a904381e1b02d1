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

// Reads everything from fd; on failure returns the system's reason.
Result<std::string> readAll(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::Plain(errnoText(errno)));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> readFile(const std::string& path) {
    if (path.empty()) return fail(errors::Plain("missing file name after \"@\" in JSON argument"));
    auto cannot = [&](const std::string& why) {
        return fail(errors::Plain("cannot read JSON argument file \"" + path + "\": " + why));
    };
    fs::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return cannot(errnoText(errno));
    auto text = readAll(f.get());
    if (!text) return cannot(text.error().text());
    return text;
}

} // namespace

Result<std::string> argDocument(std::string_view arg) {
    if (arg == "-") {
        auto text = readAll(STDIN_FILENO);
        if (!text)
            return fail(
                errors::Plain("cannot read JSON argument from standard input: " + text.error().text()));
        return text;
    }
    if (arg.starts_with('@')) return readFile(std::string(arg.substr(1)));
    return std::string(arg);
}

Result<json::value> parseArg(std::string_view arg) {
    auto text = argDocument(arg);
    if (!text) return fail(text.error());
    return json::parse(*text);
}

} // namespace qv::cli
