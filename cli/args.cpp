// Arguments read from standard input ("-") or from a file ("@PATH"): JSON documents, tokens and keys.
#include "cli/cli.h"
#include "pkg/fs/fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <termios.h>
#include <unistd.h>

namespace qv::cli {

namespace {

// Reads everything from fd, at most `cap` bytes (0: no cap), or only up to the first line end when
// `oneLine` is set. The errors name `what`.
Result<std::string> readAll(int fd, std::uint64_t cap, const std::string& what, bool oneLine = false) {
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
        if (auto end = out.find('\n'); oneLine && end != std::string::npos) return out.substr(0, end + 1);
    }
}

// Writes all of `text` on standard error, now: a prompt is not buffered with the output.
void toStandardError(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The terminal's settings before its echo was turned off, for the signal handler below, which can
// reach no object: the one place this file keeps state outside a call.
termios echoed{};

// While a secret is typed on the terminal, the terminal does not show it. The echo comes back when
// the reading ends, and also when a signal ends the program meanwhile: the handler puts the
// terminal back and lets the signal take its course.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &echoed) != 0) return;
        termios quiet = echoed;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        struct sigaction sa {};
        sa.sa_handler = restoreAndRaise;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &sa, &before_[i]);
        on_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
        if (!on_) restoreSignals();
    }
    ~EchoOff() {
        if (!on_) return;
        tcsetattr(STDIN_FILENO, TCSANOW, &echoed);
        restoreSignals();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    static constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    static void restoreAndRaise(int sig) {
        tcsetattr(STDIN_FILENO, TCSANOW, &echoed);
        signal(sig, SIG_DFL);
        raise(sig);
    }
    void restoreSignals() {
        for (std::size_t i = 0; i < kSignals.size(); ++i)
            sigaction(kSignals[i], &before_[i], nullptr);
    }

    std::array<struct sigaction, kSignals.size()> before_{};
    bool on_ = false;
};

// Standard input when it is a terminal: someone types there, so a line on standard error says what
// the program waits for. A secret is not shown as it is typed and ends with its line; a document
// ends with Ctrl-D.
Result<std::string> fromTerminal(std::string_view noun, bool secret, std::uint64_t cap) {
    const std::string what = std::string(noun) + " from standard input";
    if (!secret) {
        toStandardError("quorvane-cli: type the " + std::string(noun) +
                        ", then Ctrl-D at the start of a line\n");
        return readAll(STDIN_FILENO, cap, what);
    }
    EchoOff hidden;
    toStandardError("quorvane-cli: type the " + std::string(noun) + " and press Enter (it is not shown): ");
    auto line = readAll(STDIN_FILENO, cap, what, true);
    toStandardError("\n"); // the line end that the terminal did not show
    return line;
}

// A line typed after a prompt, with the echo off when it is hidden.
Result<std::string> typedLine(std::string_view prompt, bool hidden, std::uint64_t cap) {
    std::optional<EchoOff> quiet;
    if (hidden) quiet.emplace();
    toStandardError(prompt);
    auto line = readAll(STDIN_FILENO, cap, "the answer typed", true);
    if (hidden) toStandardError("\n");
    return line;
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
Result<std::string> argText(std::string_view arg, std::string_view noun, std::uint64_t cap, bool secret) {
    if (arg == "-" && isatty(STDIN_FILENO) == 1) return fromTerminal(noun, secret, cap);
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

Result<std::string> argInput(std::string_view arg, std::string_view noun, std::uint64_t cap) {
    return argText(arg, noun, cap, false);
}

Result<std::string> argDocument(std::string_view arg, std::uint64_t cap) {
    return argText(arg, "JSON argument", cap, false);
}

Result<std::string> argSecret(std::string_view arg, std::string_view what, std::uint64_t cap) {
    if (arg != "-" && !arg.starts_with('@')) return std::string(arg);
    auto text = argText(arg, what, cap, true);
    if (!text) return text;
    // A file or a pipe usually ends the value with a line break that is not part of it: one LF or
    // CRLF goes. Any other line break is an error.
    if (text->ends_with("\r\n"))
        text->resize(text->size() - 2);
    else if (text->ends_with('\n'))
        text->pop_back();
    const std::string from =
        arg == "-" ? "on standard input" : "in file \"" + std::string(arg.substr(1)) + "\"";
    if (text->empty()) return fail(errors::PlainError("empty " + std::string(what) + " " + from));
    // Said here, of the value as it was read, rather than by the transport of its header.
    if (text->find_first_of("\r\n") != std::string::npos)
        return fail(
            errors::PlainError("the " + std::string(what) + " " + from +
                               " holds a line break (one at its end is dropped): it must be one line"));
    if (text->find('\0') != std::string::npos)
        return fail(errors::PlainError("the " + std::string(what) + " " + from + " holds a NUL character"));
    return text;
}

Result<std::string> promptLine(std::string_view prompt, bool hidden, std::uint64_t cap) {
    if (isatty(STDIN_FILENO) != 1)
        return fail(errors::PlainError("standard input is not a terminal, so nothing can be asked for"));
    auto line = typedLine(prompt, hidden, cap);
    if (!line) return line;
    if (line->ends_with('\n')) line->pop_back();
    if (line->ends_with('\r')) line->pop_back();
    return line;
}

Result<Args> readArgs(std::span<const Arg> kinds, const Args& args, std::uint64_t cap) {
    const std::size_t n = std::min(kinds.size(), args.size());
    std::size_t fromInput = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (args[i] == "-" && kinds[i] != Arg::Text && kinds[i] != Arg::IdOrAll && kinds[i] != Arg::File &&
            kinds[i] != Arg::Profile)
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

Result<json::Body> parseArg(std::string_view arg, std::uint64_t cap) {
    auto text = argDocument(arg, cap);
    if (!text) return fail(text.error());
    auto v = json::body_of(*text);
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
