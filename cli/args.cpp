// Arguments read from standard input ("-") or from a file ("@PATH"): JSON documents, tokens and keys.
#include "cli/cli.h"
#include "pkg/fs/fd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qv::cli {

namespace {

// Reads everything from fd, at most `cap` bytes (0: no cap). The errors name `what`.
Result<std::string> readAll(int fd, std::uint64_t cap, const std::string& what) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errors::PlainError("cannot read " + what + ": " + errors::errno_text(errno)));
        }
        if (cap != 0 && out.size() + static_cast<std::size_t>(n) > cap) return fail(overCap(what, cap));
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> readFile(const std::string& path, std::string_view noun, std::uint64_t cap) {
    if (path.empty())
        return fail(errors::PlainError("missing file name after \"@\" in " + std::string(noun)));
    const std::string what = std::string(noun) + " file \"" + path + "\"";
    fs::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return fail(errors::PlainError("cannot read " + what + ": " + errors::errno_text(errno)));
    return readAll(f.get(), cap, what);
}

// The text an argument stands for: standard input for "-", the file for "@PATH", else itself.
Result<std::string> argText(std::string_view arg, std::string_view noun, std::uint64_t cap) {
    if (arg == "-") return readAll(STDIN_FILENO, cap, std::string(noun) + " from standard input");
    if (arg.starts_with('@')) return readFile(std::string(arg.substr(1)), noun, cap);
    return std::string(arg);
}

std::string_view secretName(Arg kind) {
    switch (kind) {
    case Arg::Token:
        return "token";
    case Arg::ThingKey:
        return "thing key";
    case Arg::ExternalKey:
        return "external key";
    default:
        return "";
    }
}

} // namespace

Result<std::string> argDocument(std::string_view arg, std::uint64_t cap) {
    return argText(arg, "JSON argument", cap);
}

Result<std::string> argSecret(std::string_view arg, std::string_view what, std::uint64_t cap) {
    if (arg != "-" && !arg.starts_with('@')) return std::string(arg);
    auto text = argText(arg, what, cap);
    if (!text) return text;
    // A file or a pipe usually ends the value with a line break that is not part of it: one LF or
    // CRLF goes. Any other line break stays, and the request refuses it.
    if (text->ends_with("\r\n"))
        text->resize(text->size() - 2);
    else if (text->ends_with('\n'))
        text->pop_back();
    if (text->empty()) {
        const std::string from =
            arg == "-" ? "on standard input" : "in file \"" + std::string(arg.substr(1)) + "\"";
        return fail(errors::PlainError("empty " + std::string(what) + " " + from));
    }
    return text;
}

Result<Args> readArgs(std::span<const Arg> kinds, const Args& args, std::uint64_t cap) {
    const std::size_t n = std::min(kinds.size(), args.size());
    std::size_t fromInput = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (args[i] == "-" && kinds[i] != Arg::Text && kinds[i] != Arg::IdOrAll && kinds[i] != Arg::File)
            ++fromInput;
    if (fromInput > 1)
        return fail(errors::PlainError("standard input can be read for one argument only, but " +
                                       std::to_string(fromInput) + " arguments are \"-\""));
    Args out = args;
    for (std::size_t i = 0; i < n; ++i) {
        if (secretName(kinds[i]).empty()) continue;
        auto value = argSecret(args[i], secretName(kinds[i]), cap);
        if (!value) return fail(value.error());
        out[i] = std::move(*value);
    }
    return out;
}

Result<json::value> parseArg(std::string_view arg, std::uint64_t cap) {
    auto text = argDocument(arg, cap);
    if (!text) return fail(text.error());
    auto v = json::parse(*text);
    if (!v) {
        // Known as a JSON argument that is not JSON: the hint names the argument.
        std::string what = v.error().text();
        if (what.starts_with("json: ")) what.erase(0, 6);
        return fail(v.error().with_cause(
            {.kind = errors::Kind::InvalidJSON, .subject = {}, .detail = std::move(what)}));
    }
    return v;
}

} // namespace qv::cli
