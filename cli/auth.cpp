// The auth group: log in once, and the commands that take a user token may leave it out. The
// token is kept in the file of saved logins (pkg/config) under a profile, with the URLs it was
// issued for, and goes with no request to any other.
#include "cli/cli.h"
#include "pkg/defaults/defaults.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <array>
#include <unistd.h>

namespace qv::cli {

namespace {

using errors::Kind;
using errors::PlainError;

// The longest username or password read (typed, or on standard input).
constexpr std::uint64_t kMaxAnswer = 64 * 1024;

// An empty URL in a saved profile means the built-in one. Comparing and printing both go through
// here, so a profile without a URL is treated as one that names the default.
std::string orDefault(const std::string& saved, std::string_view builtin) {
    return saved.empty() ? std::string(builtin) : saved;
}

// The answer both for a profile that is missing and for one whose token is empty, as it is after a
// logout. The cause carries the profile name as its subject.
Error noLogin(const Profiles& profiles) {
    return PlainError("profile \"" + profiles.name + "\" has no saved login")
        .with_cause({.kind = Kind::NoLogin, .subject = profiles.name, .detail = {}});
}

// The saved token is not sent where the URLs in force differ from those it was issued for.
Error elsewhere(const Profiles& profiles, const config::Profile& p) {
    // The subject is the base URL the login was issued for, with the default filled in, even when
    // it is the reader or bootstrap URL that differs.
    return PlainError("the saved login of profile \"" + profiles.name +
                      "\" is for other URLs than those in force")
        .with_cause({.kind = Kind::LoginElsewhere,
                     .subject = orDefault(p.URL, defaults::kBaseURL),
                     .detail = profiles.name});
}

// The token as it may be shown: no control character reaches the terminal or a script's variable.
Error printable(const Profiles& profiles, std::string_view token) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare below 0x20 and be refused as a control character.
    if (std::ranges::any_of(token, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return PlainError("the saved token of profile \"" + profiles.name +
                          "\" contains a line break or another control character; log in again");
    // An empty Error tests false, which callers read as "nothing wrong".
    return {};
}

// Checks that need no input come first, then the username, the password, the token request and
// last the file. Nothing is written before the service has answered with a token, so a failure on
// the way leaves an earlier login of the profile as it was.
Result<Outcome> login(Context& ctx, const Args& args) {
    const Profiles& profiles = *ctx.profiles;
    const sdk::Config& config = *ctx.config;
    // Tested before any prompt, so nobody types a password for a login that could not be stored.
    if (profiles.path.empty())
        return fail(PlainError("no place for the saved logins is known: set QUORVANE_CONFIG or HOME"));
    // A URL with user information holds a password, and none is ever saved.
    for (const std::string* url : {&config.BaseURL, &config.ReaderURL, &config.BootstrapURL})
        if (text::redact_url(*url) != *url)
            return fail(PlainError("the URL " + text::redact_url(*url) +
                                   " holds a user name or password, which a login does not save; give it "
                                   "without them"));
    // An empty argument counts as none: auth login "" asks for the username as well.
    std::string user = args.empty() ? std::string() : args[0];
    if (user.empty()) {
        // Standard input carries the password in this mode, so the username cannot be read from it
        // too.
        if (ctx.options.PasswordStdin)
            return fail(PlainError("with --password-stdin the username is given on the command line: "
                                   "auth login <username> --password-stdin"));
        auto typed = promptLine("quorvane-cli: username: ", false, kMaxAnswer);
        if (!typed) return fail(typed.error());
        if (typed->empty()) return fail(PlainError("no username was typed"));
        user = std::move(*typed);
    }
    std::string password;
    if (ctx.options.PasswordStdin) {
        // argSecret drops one line end and refuses an empty value, which is why this branch has no
        // check for emptiness: "pw\n" becomes "pw", and "\n" alone is an error.
        auto read = argSecret("-", "password", kMaxAnswer);
        if (!read) return fail(read.error());
        password = std::move(*read);
    } else {
        // promptLine refuses such input as well, but its message does not tell the user about
        // --password-stdin.
        if (isatty(STDIN_FILENO) != 1)
            return fail(PlainError("standard input is not a terminal, so the password cannot be asked for; "
                                   "pipe it in with --password-stdin"));
        auto typed = promptLine(
            "quorvane-cli: password for " + text::visible(user) + " (it is not shown): ", true, kMaxAnswer);
        if (!typed) return fail(typed.error());
        // promptLine returns an empty string when only Enter is pressed, so unlike the branch
        // above this one has to check.
        if (typed->empty()) return fail(PlainError("no password was typed"));
        password = std::move(*typed);
    }
    auto token = ctx.sdk.CreateToken(sdk::User{.Email = user, .Password = password});
    std::fill(password.begin(), password.end(), '\0');
    if (!token) {
        // Unauthorized here means that the username or password was refused, not a token. The
        // cause is replaced so that the two cases can be told apart; other errors pass unchanged.
        Error e = token.error();
        if (e.cause().kind == Kind::Unauthorized)
            e = e.with_cause({.kind = Kind::LoginRefused, .subject = {}, .detail = {}});
        return fail(e);
    }
    // An empty token in the file means "logged out" to status, logout and token, so saving one
    // would report success for a login that those commands then deny.
    if (token->empty())
        return fail(PlainError("the users service answered without a token; nothing was saved"));
    // The edit is made on the File that config::update hands to the callback, not on the copy in
    // profiles. A profile of this name is reused if there is one, otherwise added.
    const std::string name = profiles.name;
    Error saved = config::update(profiles.path, [&](config::File& f) -> Error {
        config::Profile* p = f.find(name);
        if (p == nullptr) {
            // The pointer is taken after push_back, since growing the vector may move its
            // elements.
            f.Profiles.push_back(config::Profile{.Name = name});
            p = &f.Profiles.back();
        }
        // The URLs are replaced together with the token, because savedFor later compares them with
        // those in force. Logging in again with other URLs therefore rebinds the profile to them.
        p->URL = config.BaseURL;
        p->ReaderURL = config.ReaderURL;
        p->BootstrapURL = config.BootstrapURL;
        // Written as absent or true, not as false; allProfiles reads an absent value as false.
        p->Insecure = config.TLSVerification ? std::nullopt : std::optional<bool>(true);
        p->User = user;
        p->Token = *token;
        // Only a file with no current profile gets one here. If Current is "home", a login with
        // --profile prod leaves it at "home" until auth switch prod.
        if (f.Current.empty()) f.Current = name;
        return {};
    });
    // An Error that tests true is a failure, so a set `saved` means the update did not succeed.
    if (saved) return fail(saved);
    std::string line = "logged in to " + text::redact_url(config.BaseURL) + " as " + user + " (profile \"" +
                       name + "\", saved in " + profiles.path + ")";
    // The callback owns its text, so it does not depend on locals of this function outliving the
    // return.
    return Outcome::stream([line = std::move(line)](Console& c) {
        c.logOK();
        c.note(line);
        return Error{};
    });
}

// What `auth status` shows of the profile in use.
struct Status {
    // When the service refuses the token, accepted is false and email is empty, since no user came
    // back.
    std::string profile, url, reader_url, bootstrap_url, email;
    bool insecure = false, accepted = false;
};

// Keys are written in alphabetical order, as in allProfiles; a new key belongs at its place in
// that order.
void writeStatus(json::Printer& p, const Status& s) {
    p.begin_object();
    p.key("accepted");
    p.boolean(s.accepted);
    p.key("bootstrap_url");
    p.string(s.bootstrap_url);
    // Left out rather than printed empty: after a refusal the user is not known from the service.
    if (!s.email.empty()) {
        p.key("email");
        p.string(s.email);
    }
    p.key("insecure");
    p.boolean(s.insecure);
    p.key("profile");
    p.string(s.profile);
    p.key("reader_url");
    p.string(s.reader_url);
    p.key("url");
    p.string(s.url);
    p.end();
}

// Every profile of the file, from the file alone: no token is shown and no request sent.
Result<Outcome> allProfiles(const Profiles& profiles) {
    // Without a file both stay empty, and the command prints an empty array instead of failing.
    std::vector<config::Profile> list;
    std::string current;
    if (profiles.file) {
        list = profiles.file->Profiles;
        // An empty Current stands for the default profile. If no entry has that name, none is
        // marked as current.
        current =
            profiles.file->Current.empty() ? std::string(config::kDefaultProfile) : profiles.file->Current;
    }
    return Outcome::stream([list = std::move(list), current](Console& c) {
        c.logDocument([&](json::Printer& p) {
            p.begin_array();
            for (const config::Profile& e : list) {
                p.begin_object();
                p.key("bootstrap_url");
                p.string(orDefault(e.BootstrapURL, defaults::kBootstrapURL));
                p.key("current");
                p.boolean(e.Name == current);
                p.key("insecure");
                p.boolean(e.Insecure.value_or(false));
                p.key("logged_in");
                // Tells only that a token is stored, not that the service would accept it. After a
                // logout this is false while the user is still listed.
                p.boolean(!e.Token.empty());
                p.key("name");
                p.string(e.Name);
                p.key("reader_url");
                p.string(orDefault(e.ReaderURL, defaults::kReaderURL));
                p.key("url");
                p.string(orDefault(e.URL, defaults::kBaseURL));
                p.key("user");
                p.string(e.User);
                p.end();
            }
            p.end();
        });
        return Error{};
    });
}

Result<Outcome> status(Context& ctx, const Args&) {
    const Profiles& profiles = *ctx.profiles;
    // Comes before the login checks, so the list also works when the profile in use has no login.
    if (ctx.options.All) return allProfiles(profiles);
    const config::Profile* p = profiles.profile();
    if (p == nullptr || p->Token.empty()) return fail(noLogin(profiles));
    // Has to precede the request below, which would otherwise send the token to URLs it was not
    // issued for.
    if (!savedFor(*p, *ctx.config)) return fail(elsewhere(profiles, *p));
    auto user = ctx.sdk.User(p->Token);
    Error refused;
    if (!user) {
        // Only a refusal says something about the token. After another error, such as a failed
        // connection, its state is unknown, so the command fails without printing a status.
        if (user.error().cause().kind != Kind::Unauthorized) return fail(user.error());
        refused = user.error().with_cause(
            {.kind = Kind::SavedLoginRefused, .subject = profiles.name, .detail = {}});
    }
    Status s{.profile = profiles.name,
             .url = ctx.config->BaseURL,
             .reader_url = ctx.config->ReaderURL,
             .bootstrap_url = ctx.config->BootstrapURL,
             .email = user ? user->Email : std::string(),
             .insecure = !ctx.config->TLSVerification,
             .accepted = static_cast<bool>(user)};
    // The document is printed first and the refusal returned after it, so a refused login shows
    // "accepted": false and still ends in an error. For an accepted one `refused` is empty, which
    // means success.
    return Outcome::stream([s = std::move(s), refused](Console& c) {
        c.logDocument([&](json::Printer& pr) { writeStatus(pr, s); });
        return refused;
    });
}

// Works on the file alone and sends no request, so the service is not told of the logout.
Result<Outcome> logout(Context& ctx, const Args&) {
    const Profiles& profiles = *ctx.profiles;
    const config::Profile* p = profiles.profile();
    if (p == nullptr || p->Token.empty()) return fail(noLogin(profiles));
    Error e = config::update(profiles.path, [&](config::File& f) -> Error {
        config::Profile* now = f.find(profiles.name);
        // Checked again on the File being edited, because profiles holds an earlier reading that
        // may no longer match it.
        if (now == nullptr || now->Token.empty()) return noLogin(profiles);
        // Clearing the token is all that marks the profile as logged out; its URLs and user
        // remain.
        now->Token.clear();
        return {};
    });
    if (e) return fail(e);
    return Outcome::ok();
}

// Needs no savedFor check, since the token is printed and not sent anywhere.
Result<Outcome> token(Context& ctx, const Args&) {
    const Profiles& profiles = *ctx.profiles;
    const config::Profile* p = profiles.profile();
    if (p == nullptr || p->Token.empty()) return fail(noLogin(profiles));
    if (Error e = printable(profiles, p->Token)) return fail(e);
    // The token alone on its line, for $(...); in a format, a record as a created token prints.
    return Outcome::stream([token = p->Token](Console& c) {
        if (c.format().plain())
            c.logLine(token);
        else
            c.logJSON({json::RawJson::from_text("{\"token\":" + json::RawJson::string(token).encoded() + "}",
                                                "token")
                           .value_or(json::RawJson())});
        return Error{};
    });
}

Result<Outcome> switchTo(Context& ctx, const Args& args) {
    const Profiles& profiles = *ctx.profiles;
    const std::string& name = args[0];
    // Comes first because the messages below put the name into a command line for the user to
    // copy.
    if (!config::validName(name)) return fail(config::badName(name, "auth switch"));
    const auto missing = [&] {
        return PlainError("there is no profile \"" + name + "\" in " + profiles.path +
                          "; quorvane-cli auth login --profile " + name + " makes it");
    };
    if (!profiles.file || profiles.file->find(name) == nullptr) return fail(missing());
    Error e = config::update(profiles.path, [&](config::File& f) -> Error {
        // The same test as above, now on the File being edited, so Current is not set to a profile
        // that has gone since the first reading.
        if (f.find(name) == nullptr) return missing();
        // No token is required: a logged-out profile can be made current too.
        f.Current = name;
        return {};
    });
    if (e) return fail(e);
    return Outcome::ok();
}

using enum Arg;

// In each row the number of arguments agrees with the list of their kinds. The username is of kind
// Text, so readArgs leaves a "-" there as it is instead of reading standard input.
constexpr std::array kAuth{
    CommandSpec{"login",
                "login [<username>]",
                "Log in: asks for the password (or reads it with --password-stdin) and saves the token "
                "with the URLs in force under the profile in use; the commands that take a user token may "
                "then leave it out",
                1,
                login,
                {Text},
                OwnFlags::Login,
                true,
                "# log in (the password is asked for and not shown), then leave the token out\n"
                "quorvane-cli auth login me@example.com\n"
                "quorvane-cli things get all\n"
                "# a script: the password from standard input\n"
                "quorvane-cli auth login me@example.com --password-stdin < password.txt\n"
                "# a second profile, for another deployment\n"
                "quorvane-cli auth login me@example.com --profile prod -m https://iot.example.com"},
    CommandSpec{"status",
                "status",
                "Show the profile in use, its URLs, the user and whether the service accepts the saved "
                "token (--all: every profile, no request)",
                0,
                status,
                {},
                OwnFlags::Profiles,
                false,
                "quorvane-cli auth status\n"
                "# every profile, one a line\n"
                "quorvane-cli auth status --all -F table"},
    CommandSpec{"logout",
                "logout",
                "Forget the saved token of the profile in use (its URLs stay)",
                0,
                logout,
                {},
                OwnFlags::None,
                false,
                "quorvane-cli auth logout --profile prod"},
    CommandSpec{"token",
                "token",
                "Print the saved token of the profile in use",
                0,
                token,
                {},
                OwnFlags::None,
                false,
                "export QUORVANE_TOKEN=$(quorvane-cli auth token --profile prod)"},
    CommandSpec{"switch",
                "switch <profile>",
                "Make the profile the current one",
                1,
                switchTo,
                {Profile},
                OwnFlags::None,
                false,
                "quorvane-cli auth switch prod"},
};

} // namespace

bool savedFor(const config::Profile& p, const sdk::Config& config) {
    return orDefault(p.URL, defaults::kBaseURL) == config.BaseURL &&
           orDefault(p.ReaderURL, defaults::kReaderURL) == config.ReaderURL &&
           orDefault(p.BootstrapURL, defaults::kBootstrapURL) == config.BootstrapURL;
}

const std::span<const CommandSpec> cmdAuth{kAuth};

// The usage line repeats the command names by hand, so a new row in kAuth has to be added there as
// well.
std::unique_ptr<cmdline::Command> NewAuthCmd(App& app) {
    return app.group("auth", "Saved logins and profiles",
                     "Saved logins and profiles: log in once, then leave the user token out of the commands",
                     "auth [login | status | logout | token | switch]", cmdAuth);
}

} // namespace qv::cli
