/*
 * Turns the command-line words into a CommandLine, and renders the same table of options as help
 * text and as a manual page. The parser writes through pointers into an OptionValues, which starts
 * out with the defaults from ServerOptions and has to outlive the flags made from it. Once the
 * parser has returned, check() tests the typed values, converts them and puts them into the
 * ServerOptions that the caller receives. --help and --version end before that check and come back
 * as text to print. The last function goes the other way and turns a listener's host and port into
 * a URL.
 */
#include "devserver/options.h"

#include "pkg/cmdline/cmdline.h"
#include "pkg/duration/duration.h"
#include "pkg/text/text.h"
#include "qv/version.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <openssl/crypto.h>
#include <sqlite3.h>
#include <vector>

namespace qv::devserver {
namespace {

constexpr const char* kProgram = "quorvane-devserver";
// The bound that check() enforces. The number is also written out in the --workers help and in the
// error message, so the three change together.
constexpr std::uint64_t kMaxWorkers = 4096;

// What the options write to: the option values as typed, checked and moved into ServerOptions
// once the parser is done. They start as the defaults, which the help shows.
struct OptionValues {
    // Plain text until the parser is done: check() then parses the four addresses and the
    // lifetime, while env_file goes to the CommandLine as typed.
    std::string listen, reader, bootstrap, certs, token_lifetime, env_file;
    std::uint64_t max_body = 0, workers = 0;
    std::uint64_t body_min_rate = 0, body_window = 0, body_memory = 0, client_connections = 0;
    bool quiet = false, version = false;
    // Source of the defaults and destination of the checked values. Options that need no
    // conversion, such as --tls-cert, --data and the prefixes, are written straight into it by the
    // parser.
    ServerOptions o;

    // Adds no brackets, so host ::1 with port 80 gives ::1:80. parse_address splits at the last
    // colon and reads that back as the same host and port.
    static std::string address_text(const Address& a) { return a.host + ":" + std::to_string(a.port); }

    // The members, o included, are initialized before this body runs. An option left off the
    // command line goes through check() like a typed one, so each text written here has to be one
    // that check() accepts. The lifetime is cut to whole hours, so its default has to be a
    // multiple of an hour to come back unchanged.
    OptionValues() {
        listen = address_text(o.base);
        reader = address_text(o.reader);
        bootstrap = address_text(o.bootstrap);
        // An unset address means that the certificates service is off; check() turns the word back
        // into an unset address.
        certs = o.certs ? address_text(*o.certs) : "off";
        // In hours, as the help has always shown it ("24h").
        token_lifetime =
            std::to_string(
                std::chrono::duration_cast<std::chrono::hours>(o.platform.token_lifetime).count()) +
            "h";
        max_body = o.max_body;
        workers = o.workers;
        body_min_rate = o.body_min_rate;
        // Rounds up: 1500 ms becomes 2, and a default below one second becomes 1 instead of the 0
        // that check() refuses.
        body_window =
            static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(o.body_window).count());
        body_memory = o.body_memory;
        client_connections = o.client_connections;
    }
};

using Type = cmdline::Flag::Type;

// The options, in the order of definition (help sorts them by name).
std::vector<cmdline::Flag> flags(OptionValues& w) {
    // Shorthand for the string options. The flag holds a bare pointer, so the OptionValues given
    // to flags() must stay in place for as long as the flags are used.
    auto text = [](const char* name, const char* help, std::string* to) {
        return cmdline::Flag{.long_name = name, .type = Type::String, .help = help, .str = to};
    };
    // No default is stated here: it is whatever the target holds when the flag is read, which is
    // how manual_page() finds it.
    return {
        text("listen", "address of the users, things and HTTP adapter services, HOST:PORT", &w.listen),
        text("reader-listen", "address of the message reader, HOST:PORT", &w.reader),
        text("bootstrap-listen", "address of the bootstrap service, HOST:PORT", &w.bootstrap),
        text("certs-listen",
             "address of the certificates service (a development CA made at start), HOST:PORT or off",
             &w.certs),
        text("tls-cert", "serve the base address over HTTPS with this certificate (PEM file); with --tls-key",
             &w.o.tls_cert),
        text("tls-key", "the private key of --tls-cert (PEM file)", &w.o.tls_key),
        text("env-file",
             "once every service listens, write the export lines to this file, whole (a script waits for "
             "it to appear, then sources it); removed again at a clean stop",
             &w.env_file),
        text("data",
             "keep the state in this SQLite database file, every acknowledged change on disk (default: a "
             "temporary database removed at exit); a JSON state file of earlier versions is imported once "
             "and kept as FILE.json-backup",
             &w.o.platform.data_file),
        {.long_name = "max-body",
         .type = Type::Uint,
         .help = "largest request body accepted, in bytes; a larger one is answered 413",
         .uint = &w.max_body},
        {.long_name = "workers",
         .type = Type::Uint,
         .help = "threads that serve requests, 1 to 4096 (a slow client holds none); an idle connection is "
                 "closed after " +
                 std::to_string(kIdleConnection.count()) +
                 " s; each takes three open files, checked against the limit (ulimit -n) at start, and "
                 "while connections use up the rest accepting waits",
         .uint = &w.workers},
        {.long_name = "body-min-rate",
         .type = Type::Uint,
         .help = "bytes a second a request body must bring over each --body-window (all of its rest, when "
                 "that is less); a slower one is answered 408; 0: no floor",
         .uint = &w.body_min_rate},
        {.long_name = "body-window",
         .type = Type::Uint,
         .help = "seconds over which --body-min-rate is measured",
         .uint = &w.body_window},
        {.long_name = "body-memory",
         .type = Type::Uint,
         .help = "bytes that request bodies may hold at once across all connections (at least --max-body); "
                 "a body past it is answered 503",
         .uint = &w.body_memory},
        {.long_name = "client-connections",
         .type = Type::Uint,
         .help = "connections one client address may hold open; one more is answered 503 and closed",
         .uint = &w.client_connections},
        text("token-lifetime",
             "how long a token is accepted after it was issued: seconds, or a number with s, m, h or d",
             &w.token_lifetime),
        text("users-prefix", "path prefix of the users service", &w.o.platform.prefixes.users),
        text("things-prefix", "path prefix of the things service", &w.o.platform.prefixes.things),
        text("http-prefix", "path prefix of the HTTP adapter", &w.o.platform.prefixes.http),
        text("bootstrap-prefix", "path prefix of the bootstrap service", &w.o.platform.prefixes.bootstrap),
        {.long_name = "quiet",
         .type = Type::Bool,
         .help = "no access log on standard error",
         .boolean = &w.quiet},
        {.long_name = "version",
         .type = Type::Bool,
         .help = "print the program's version and those of its libraries, and exit",
         .boolean = &w.version},
    };
}

// What the help and the manual page say before the options: paragraphs of plain text.
constexpr std::string_view kAbout[] = {
    "A local development platform for quorvane-cli: the users, things, HTTP adapter, message reader, "
    "bootstrap and certificates services in one process on the loopback host, with the state in memory (or "
    "in a database file, --data). It runs until Ctrl-C or SIGTERM.",
    "The default addresses are those the client has built in for the message reader (8904) and the "
    "bootstrap service (8202), so that only the base URL needs saying. A port of 0 picks a free port. "
    "Requests are accepted with or without their path prefix. Once every service listens, the program "
    "writes one line with the addresses on standard error and, on standard output, the lines that point "
    "the client at them:",
};
// Fixed text rather than lines built from ServerOptions, shown by both the help and the manual
// page. A change to a default address has to be repeated here.
constexpr std::string_view kExportLines[] = {
    "export QUORVANE_URL=http://127.0.0.1:9000",
    "export QUORVANE_READER_URL=http://127.0.0.1:8904",
    "export QUORVANE_BOOTSTRAP_URL=http://127.0.0.1:8202",
};

// lines does not own its strings. The braces of the static array below keep their backing arrays
// alive for the whole run; an Example built from a shorter-lived list must not outlive that list.
struct Example {
    std::string_view text;
    std::initializer_list<std::string_view> lines;
};

// Each entry of lines is printed on a line of its own, so a command that spans two entries ends
// the first with a backslash.
const Example kExamples[] = {
    {"On the default ports; the client's -m (or QUORVANE_URL) names the base address.",
     {"quorvane-devserver --quiet &", "quorvane-cli -m http://127.0.0.1:9000 version"}},
    {"On free ports, the client pointed at them through the environment once the --env-file is there (it "
     "is written when every service listens).",
     {"rm -f devserver.env", "quorvane-devserver --quiet --listen 127.0.0.1:0 --reader-listen 127.0.0.1:0 \\",
      "    --bootstrap-listen 127.0.0.1:0 --certs-listen off --env-file devserver.env &",
      "for i in $(seq 100); do [ -e devserver.env ] && break; sleep 0.1; done; . ./devserver.env",
      "quorvane-cli users create alice@example.com alice-password"}},
    {"The state kept in a file across runs, the base address over HTTPS.",
     {"quorvane-devserver --data platform.db --tls-cert cert.pem --tls-key key.pem &",
      "quorvane-cli -m https://127.0.0.1:9000 -i version"}},
};

// Exit statuses, for the manual page.
constexpr std::pair<std::string_view, std::string_view> kExitStatus[] = {
    {"0", "after SIGINT or SIGTERM, after --help and after --version"},
    {"1", "when a service cannot start (an address that is taken, a data file that cannot be opened)"},
    {"2", "after an error on the command line"},
};

// The help's description: the paragraphs wrapped at 100 columns, the export lines and the examples.
std::string description() {
    std::string d;
    for (std::string_view paragraph : kAbout) {
        std::string line;
        std::size_t start = 0;
        // Greedy wrapping: a word joins the line unless line, space and word together pass 100
        // characters. After 95 characters a word of 4 still fits (95 + 1 + 4 = 100), and a word of
        // 5 starts the next line.
        while (start < paragraph.size()) {
            std::size_t end = paragraph.find(' ', start);
            if (end == std::string_view::npos) end = paragraph.size();
            std::string_view word = paragraph.substr(start, end - start);
            // Testing for an empty line first lets a word of more than 100 characters stand alone,
            // instead of putting an empty line before it.
            if (!line.empty() && line.size() + 1 + word.size() > 100) {
                d += line + "\n";
                line.clear();
            }
            line += (line.empty() ? "" : " ") + std::string(word);
            // Steps over the space. After the last word start is size() + 1, which ends the loop.
            start = end + 1;
        }
        // The loop leaves the last line of the paragraph unwritten, so it is added here; the
        // second newline makes the blank line between paragraphs.
        d += line + "\n\n";
    }
    for (std::string_view l : kExportLines)
        d += "  " + std::string(l) + "\n";
    d += "\nExamples:\n";
    for (const Example& e : kExamples) {
        // The sentence is printed as a shell comment, so a copied example remains valid shell.
        // Neither it nor the commands are wrapped at 100 columns.
        d += "  # " + std::string(e.text) + "\n";
        for (std::string_view l : e.lines)
            d += "  " + std::string(l) + "\n";
        d += "\n";
    }
    return d;
}

// "3600", "90s", "30m", "24h", "7d" (pkg/duration): at least a second and at most ten years,
// in whole seconds (a fraction rounds up).
Result<std::chrono::seconds> parse_lifetime(std::string_view text) {
    auto d = duration::parse(text);
    // The range is tested before rounding, so half a second is refused rather than raised to one
    // second.
    if (!d || *d < std::chrono::seconds(1) || *d > std::chrono::days(3650))
        return fail(errors::New("--token-lifetime: " + std::string(text) +
                                " is not a duration such as 3600, 90s, 30m, 24h or 7d"));
    // 1.2 s becomes 2 s. Rounding cannot pass the upper limit, because 3650 days is itself a whole
    // number of seconds.
    return std::chrono::ceil<std::chrono::seconds>(*d);
}

// Splits at the last colon, which leaves the colons of an IPv6 host in the host part: [::1]:8904
// gives host ::1 and port 8904. The option name, without its dashes, serves only to word the
// errors.
Result<Address> parse_address(const std::string& option, std::string_view text) {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return fail(errors::New("--" + option + ": address " + std::string(text) + " is not HOST:PORT"));
    std::string host(text.substr(0, colon));
    // The Address keeps the bare host; service_url() adds brackets again when it builds a URL.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "127.0.0.1";
    std::string_view port_text = text.substr(colon + 1);
    int port = -1;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is no digit, so "80x" parses as 80 but leaves p
    // short of the end. An empty port and "+80" are parse errors, a number too large for int is a
    // range error, and "-1" parses but falls to the range test. 0 passes, as it asks for a free
    // port.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || port < 0 || port > 65535)
        return fail(errors::New("--" + option + ": address " + std::string(text) + " has no valid port"));
    return Address{std::move(host), port};
}

// Moves the checked values into the options; the first value that does not fit is the error.
Error check(OptionValues& w) {
    // The three addresses that cannot be switched off. They are written to w.o one by one, so
    // after an error w.o may hold some new values and some defaults and is not to be used.
    for (auto [option, text, out] :
         {std::tuple{"listen", &w.listen, &w.o.base}, std::tuple{"reader-listen", &w.reader, &w.o.reader},
          std::tuple{"bootstrap-listen", &w.bootstrap, &w.o.bootstrap}}) {
        auto a = parse_address(option, *text);
        if (!a) return a.error();
        *out = *a;
    }
    // Only this exact word switches the service off. "OFF" is taken for an address and refused, as
    // it has no colon.
    if (w.certs == "off") {
        w.o.certs.reset();
    } else {
        auto a = parse_address("certs-listen", w.certs);
        if (!a) return a.error();
        w.o.certs = *a;
    }
    if (w.max_body == 0) return errors::New("--max-body needs a positive number of bytes");
    auto lifetime = parse_lifetime(w.token_lifetime);
    if (!lifetime) return lifetime.error();
    w.o.platform.token_lifetime = *lifetime;
    if (w.workers == 0 || w.workers > kMaxWorkers)
        return errors::New("--workers needs a number from 1 to 4096");
    // The two differ in emptiness when just one of the options was given. Both empty means plain
    // HTTP, both set means HTTPS.
    if (w.o.tls_cert.empty() != w.o.tls_key.empty())
        return errors::New("--tls-cert and --tls-key go together");
    // The upper limit also keeps the unsigned count well within the range of std::chrono::seconds
    // for the conversion below.
    if (w.body_window == 0 || w.body_window > 3600)
        return errors::New("--body-window needs a number of seconds from 1 to 3600");
    if (w.body_memory == 0) return errors::New("--body-memory needs a positive number of bytes");
    if (w.client_connections == 0) return errors::New("--client-connections needs a positive number");
    // These settings reach w.o only after every test above has passed. body_min_rate has no test
    // because 0 is a valid value there, meaning no floor.
    w.o.max_body = w.max_body;
    w.o.workers = w.workers;
    w.o.body_min_rate = w.body_min_rate;
    w.o.body_window = std::chrono::seconds(w.body_window);
    w.o.body_memory = w.body_memory;
    w.o.client_connections = w.client_connections;
    w.o.access_log = !w.quiet;
    return {};
}

// Used for parsing and for usage(), so both see the same options and description. The command's
// flags point into w, which therefore has to outlive it.
std::unique_ptr<cmdline::Command> command(OptionValues& w, cmdline::Action action) {
    auto root = std::make_unique<cmdline::Command>(kProgram, "", description(), std::move(action));
    for (auto& f : flags(w))
        root->add_persistent_flag(std::move(f));
    return root;
}

// Both library calls report the library in use at run time, which can differ from the headers the
// program was built with.
std::string version_text() {
    return std::string(kProgram) + " " + std::string(kVersion) + "\nSQLite " + sqlite3_libversion() + "\n" +
           OpenSSL_version(OPENSSL_VERSION) + "\n";
}

// Gives errors found after the parse the form of the parser's own: an "Error:" line, then the hint
// about --help, without a final newline.
Error failure(const std::string& message) {
    return errors::New("Error: " + message + "\nRun '" + kProgram + " --help' for usage.");
}

} // namespace

Result<CommandLine> parse_command_line(std::span<const std::string> args) {
    OptionValues w;
    // The action below captures these locals by reference, so they are declared before the command
    // that holds it. ran stays false when the parser answers --help without running the action.
    bool ran = false;
    std::string extra;
    // Only records what happened; the values are judged after execute() has returned. Of several
    // stray words the first is the one reported.
    auto root = command(w, [&](const cmdline::Command&, const cmdline::Args& positional) {
        ran = true;
        if (!positional.empty()) extra = positional.front();
    });
    cmdline::Output io;
    if (Error e = cmdline::execute(*root, cmdline::Args(args.begin(), args.end()), io, {})) {
        // The message comes from what the parser wrote to io.err, not from e. The final newlines
        // go because the caller is promised text without one.
        std::string text = io.err;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return fail(errors::New(text));
    }
    if (!ran) return CommandLine{.out = io.out}; // --help
    // Comes before --version, so a stray word is an error even next to that option.
    if (!extra.empty())
        return fail(failure("unexpected argument \"" + extra + "\" (every option starts with --)"));
    // Comes before check(), so --version is answered even when another option has a value that
    // check() would refuse.
    if (w.version) return CommandLine{.out = version_text()};
    if (Error e = check(w)) return fail(failure(e.text()));
    // out stays empty, which tells the caller to serve.
    return CommandLine{.options = std::move(w.o), .env_file = std::move(w.env_file)};
}

std::string usage() {
    // A fresh OptionValues, so the help shows the defaults whatever was typed. The action is empty
    // because the command is only rendered, not executed.
    OptionValues w;
    return cmdline::help(*command(w, [](const cmdline::Command&, const cmdline::Args&) {}));
}

std::string manual_page() {
    using text::roff;
    using text::roff_paragraph;
    OptionValues w;
    // The flags are used directly, without a Command, so what the parser would add or sort has to
    // be done by hand below.
    auto fl = flags(w);
    const std::string prog = kProgram;
    std::string m = ".TH " + roff("QUORVANE-DEVSERVER") + " 1 \"\" \"" +
                    roff(prog + " " + std::string(kVersion)) + "\" \"User Commands\"\n";
    m += ".SH NAME\n" + roff(prog) + " \\- local development platform for quorvane\\-cli\n";
    m += ".SH SYNOPSIS\n.B " + roff(prog) + "\n.RI [ options ]\n";
    m += ".SH DESCRIPTION\n";
    // .PP separates paragraphs; the first needs none, as it follows the section heading.
    for (std::size_t i = 0; i < std::size(kAbout); ++i)
        m += (i ? ".PP\n" : "") + roff_paragraph(kAbout[i]);
    // .EX to .EE switches line filling off, so that each export line stays a line of its own; .RS
    // 4 to .RE indents the block.
    m += ".PP\n.RS 4\n.EX\n";
    for (std::string_view l : kExportLines)
        m += roff(l) + "\n";
    m += ".EE\n.RE\n";
    m += ".SH OPTIONS\n";
    // flags() has no entry for --help, so the page adds one. It has no target pointer, and as a
    // Bool it is not asked for a default.
    fl.push_back(
        {.long_name = "help", .short_name = 'h', .type = Type::Bool, .help = "print the help and exit"});
    // Has to follow the push_back above, so that help lands in its place between env-file and
    // http-prefix.
    std::stable_sort(fl.begin(), fl.end(),
                     [](const auto& a, const auto& b) { return a.long_name < b.long_name; });
    for (const cmdline::Flag& f : fl) {
        // The kind of value the option takes; a Bool takes none, so its word is empty.
        const std::string word = f.type == Type::Bool ? "" : f.type == Type::Uint ? "uint" : "string";
        std::string dflt;
        // Empty text and 0 count as no default and are left out. Other strings are shown in
        // quotes, such as "24h", and numbers as bare digits.
        if (f.type == Type::String && f.str != nullptr && !f.str->empty()) dflt = "\"" + *f.str + "\"";
        if (f.type == Type::Uint && f.uint != nullptr && *f.uint != 0) dflt = std::to_string(*f.uint);
        m += cmdline::manual_option(f, word, f.help, dflt);
    }
    m += ".SH EXIT STATUS\n";
    for (auto [code, text] : kExitStatus)
        m += ".TP\n.B " + roff(code) + "\n" + roff_paragraph(text);
    m += ".SH EXAMPLES\n";
    for (const Example& e : kExamples) {
        // roff reads .PP as a request only at the start of a line, so this relies on
        // roff_paragraph() ending its text with a newline.
        m += ".PP\n" + roff_paragraph(e.text) + ".PP\n.RS 4\n.EX\n";
        for (std::string_view l : e.lines)
            m += roff(l) + "\n";
        m += ".EE\n.RE\n";
    }
    m += ".SH SEE ALSO\n.BR quorvane\\-cli (1)\n";
    return m;
}

std::string service_url(std::string_view scheme, std::string_view host, int port) {
    std::string h(host);
    if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
    if (h == "::") h = "::1";
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return std::string(scheme) + "://" + h + ":" + std::to_string(port);
}

} // namespace qv::devserver
