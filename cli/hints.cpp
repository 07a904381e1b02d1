// The hints: one row per known cause, its text with the places that the cause and the command fill.
#include "cli/hints.h"

#include "pkg/defaults/defaults.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qv::cli {

namespace {

using errors::Kind;

// Whether a row applies to the cause and the command that ran.
bool always(const errors::Cause&, const HintContext&) {
    return true;
}
bool takes(const HintContext& ctx, Arg kind) {
    return std::ranges::find(ctx.kinds, kind) != ctx.kinds.end();
}
bool takesUserToken(const errors::Cause&, const HintContext& ctx) {
    return takes(ctx, Arg::Token);
}
bool takesThingKey(const errors::Cause&, const HintContext& ctx) {
    return takes(ctx, Arg::ThingKey);
}
bool takesDocument(const errors::Cause&, const HintContext& ctx) {
    return takes(ctx, Arg::Document);
}
// A listing refused for its page size.
bool pageCap(const errors::Cause& cause, const HintContext&) {
    return cause.detail.starts_with("limit must be");
}
// The offset given a word rather than a number (a habit of tools whose -o is the output).
bool offsetWord(const errors::Cause& cause, const HintContext&) {
    return cause.subject == "offset";
}
// One record created from a list of them, where a provisioning command creates many.
bool createsOne(const errors::Cause&, const HintContext& ctx) {
    return (ctx.group == "things" || ctx.group == "channels") && ctx.use.starts_with("create ");
}
// A not-found of a command with a thing and a channel.
bool twoIdentifiers(const errors::Cause&, const HintContext& ctx) {
    return ctx.use.find("<thing_id> <channel_id>") != std::string_view::npos;
}
bool builtInAddress(const errors::Cause& cause, const HintContext& ctx);

// A row's text may hold these places:
//   {url}      the failed URL's scheme, host and port; {port} the port it implies, when it names none
//   {setting}  the option or variables that set that URL
//   {arg}      the usage name of the command's JSON argument ("<JSON_thing>")
//   {usage}    the command's usage pattern, {group} its group; {token} the command that makes a user token
//   {subject}, {detail}  the cause's own; {formats} the output formats
//   {provision} the provisioning command of the group, with its arguments
// `moves` follows `text` only when the URL is one that a setting moves (a redirect may lead elsewhere).
struct HintRow {
    Kind kind;
    bool (*applies)(const errors::Cause&, const HintContext&);
    std::string_view text;
    std::string_view moves = {};
};

constexpr std::array kHints{
    HintRow{Kind::ConnectionRefused, builtInAddress,
            "nothing accepts connections at {url}{port}, the built-in address, and no other is set: to try "
            "the client, start quorvane-devserver and source the export lines it prints; otherwise point "
            "{setting} at the platform, or log in with quorvane-cli auth login"},
    HintRow{Kind::ConnectionRefused, always, "nothing accepts connections at {url}{port}",
            "; if the service runs elsewhere, point {setting} at it"},
    HintRow{Kind::UnknownHost, always, "the host name of {url} is not known",
            "; check the URL, which {setting} sets"},
    HintRow{Kind::CertificateUnverified, always,
            "the certificate of {url} could not be verified: name the CA that issued it with SSL_CERT_FILE "
            "(a file) or SSL_CERT_DIR (a directory); only on a network you trust, -i skips the check"},
    HintRow{Kind::PlainHTTP, always, "{url} answers in plain HTTP, not HTTPS",
            "; use an http:// URL in {setting}"},
    HintRow{Kind::Unauthorized, takesUserToken,
            "the service did not accept the user token, which may have expired; get a new one with "
            "quorvane-cli {token}"},
    HintRow{Kind::Unauthorized, takesThingKey,
            "the service did not accept the thing key: a thing key is the \"key\" of a thing, which "
            "quorvane-cli things get <thing_id> <user_auth_token> shows; a user token does not serve here"},
    HintRow{Kind::Forbidden, takesThingKey,
            "the thing may not be connected to the channel: quorvane-cli things connect <thing_id> "
            "<channel_id> <user_auth_token> connects them"},
    HintRow{Kind::BadRequest, pageCap,
            "the service caps the entries of a page; --all fetches every page of the listing, -l entries "
            "at a time"},
    HintRow{Kind::SwappedArguments, always,
            "the arguments are swapped? The thing comes first: quorvane-cli {group} {usage}"},
    HintRow{Kind::NotFound, twoIdentifiers, "the arguments are, in order: quorvane-cli {group} {usage}"},
    HintRow{Kind::BadOptionValue, offsetWord,
            "-o (--offset) is the page offset, a number; -F chooses the output format ({formats})"},
    HintRow{Kind::ArrayForOne, createsOne,
            "{arg} is one record; to create many at once, from a file: quorvane-cli {provision}"},
    HintRow{Kind::InvalidJSON, takesDocument,
            "{arg} is not valid JSON ({detail}); the arguments are, in order: {usage}"},
    HintRow{Kind::BadRecord, always, "{subject}: {detail}"},
    HintRow{Kind::UnknownCommand, always, "did you mean {detail}?"},
    HintRow{Kind::KeyRefused, always,
            "the platform knows no thing with that key; quorvane-cli things get all <user_auth_token> lists "
            "the things with their keys"},
    HintRow{Kind::NotConnected, always,
            "the thing is not connected to the channel; connect it with quorvane-cli things connect "
            "<thing_id> <channel_id> <user_auth_token>"},
    HintRow{
        Kind::NoLogin, always,
        "log in with quorvane-cli auth login (profile \"{subject}\"), and the user token may be left out"},
    HintRow{Kind::LoginElsewhere, always,
            "the saved login of profile \"{detail}\" is for {url}, and its token goes nowhere else; give the "
            "token, or log in with quorvane-cli auth login"},
    HintRow{
        Kind::SavedLoginRefused, always,
        "the saved login of profile \"{subject}\" was not accepted (it may have expired); log in again with "
        "quorvane-cli auth login"},
    HintRow{Kind::PasswordArgument, always,
            "a password is never taken from the command line: type it when asked, or pipe it in with "
            "--password-stdin"},
    HintRow{Kind::LoginRefused, always,
            "the service did not accept the username and password; check them and log in again"},
};

// "scheme://host[:port]" of a URL: no user information, path, query or fragment.
std::string origin(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority.remove_prefix(authority.rfind('@') + 1); // npos + 1 == 0
    return std::string(url.substr(0, scheme_end + 3)) + std::string(authority);
}

// " (port 80)" for a URL that names no port, since the built-in base URL names none.
std::string impliedPort(std::string_view url) {
    const std::string o = origin(url);
    const std::string_view host = std::string_view(o).substr(std::min(o.size(), o.find("://") + 3));
    const bool port = host.starts_with('[') ? host.find("]:") != std::string_view::npos
                                            : host.find(':') != std::string_view::npos;
    if (port) return {};
    const std::string scheme = text::lower(o.substr(0, o.find("://")));
    if (scheme == "http") return " (port 80)";
    if (scheme == "https") return " (port 443)";
    return {};
}

// The settings that set a URL the client was configured with, when `url` begins with it (at a
// boundary: "http://h" is not the start of "http://h:8904/"). The longest match wins; equal ones
// are all named.
std::string settingOf(std::string_view url, const sdk::Config* config) {
    if (config == nullptr) return {};
    const std::pair<const std::string*, std::string_view> services[] = {
        {&config->BaseURL, "-m or QUORVANE_URL"},
        {&config->ReaderURL, "QUORVANE_READER_URL"},
        {&config->BootstrapURL, "QUORVANE_BOOTSTRAP_URL"},
    };
    std::size_t best = 0;
    std::vector<std::string_view> names;
    for (const auto& [base, name] : services) {
        const std::string shown = text::redact_url(*base);
        if (shown.empty() || !url.starts_with(shown)) continue;
        if (url.size() > shown.size() &&
            std::string_view("/?#").find(url[shown.size()]) == std::string_view::npos && shown.back() != '/')
            continue;
        if (shown.size() > best) {
            best = shown.size();
            names.clear();
        }
        if (shown.size() == best) names.push_back(name);
    }
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
        out += names[i];
    }
    return out;
}

// The failed URL is one of the built-in ones, which nothing configured moved.
bool builtInAddress(const errors::Cause& cause, const HintContext& ctx) {
    if (ctx.config == nullptr) return false;
    const std::pair<const std::string&, std::string_view> services[] = {
        {ctx.config->BaseURL, defaults::kBaseURL},
        {ctx.config->ReaderURL, defaults::kReaderURL},
        {ctx.config->BootstrapURL, defaults::kBootstrapURL},
    };
    const std::string failed = origin(cause.subject);
    return std::ranges::any_of(
        services, [&](const auto& s) { return s.first == s.second && origin(s.second) == failed; });
}

// Words that other tools use for a command, and what they mean here; the first that the group has
// is meant.
constexpr std::pair<std::string_view, std::string_view> kOtherToolsWords[] = {
    {"list", "get all"},  {"ls", "get all"},    {"rm", "delete"},  {"rm", "remove"},  {"del", "delete"},
    {"remove", "delete"}, {"delete", "remove"}, {"show", "get"},   {"show", "view"},  {"describe", "get"},
    {"view", "get"},      {"get", "view"},      {"new", "create"}, {"add", "create"}, {"create", "add"},
    {"new", "add"},       {"edit", "update"},   {"set", "update"},
};

} // namespace

std::string commandMeant(std::string_view group, std::string_view word) {
    const std::string w = text::lower(word);
    if (findCommand(group, w) != nullptr) return {};
    for (const auto& [other, meant] : kOtherToolsWords) {
        if (other != w) continue;
        const std::string_view name = meant.substr(0, meant.find(' '));
        const CommandSpec* spec = findCommand(group, name);
        // "get all" only where get lists.
        if (spec != nullptr && (name == meant || spec->args[0] == Arg::IdOrAll)) return std::string(meant);
    }
    return {};
}

namespace {

// The words of a usage pattern; a bracketed alternative ("[all | <thing_id>]") is one word.
std::vector<std::string_view> usageWords(std::string_view use) {
    std::vector<std::string_view> words;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= use.size(); ++i) {
        const char c = i < use.size() ? use[i] : ' ';
        if (c == '[') ++depth;
        if (c == ']' && depth > 0) --depth;
        if (c != ' ' || depth > 0) continue;
        if (i > start) words.push_back(use.substr(start, i - start));
        start = i + 1;
    }
    return words;
}

// The usage name of the command's JSON argument.
std::string_view documentName(const HintContext& ctx) {
    const auto words = usageWords(ctx.use);
    for (std::size_t i = 0; i < ctx.kinds.size(); ++i)
        if (ctx.kinds[i] == Arg::Document && i + 1 < words.size()) return words[i + 1];
    return "the JSON argument";
}

} // namespace

std::string hint(const errors::Cause& cause, const HintContext& ctx) {
    const auto row = std::ranges::find_if(
        kHints, [&](const HintRow& r) { return r.kind == cause.kind && r.applies(cause, ctx); });
    if (row == kHints.end()) return {};
    const std::string setting = settingOf(cause.subject, ctx.config);
    const auto value = [&](std::string_view place) -> std::string {
        if (place == "url") return origin(cause.subject);
        if (place == "port") return impliedPort(cause.subject);
        if (place == "token") {
            const CommandSpec* token = findCommand("users", "token");
            return token != nullptr ? "users " + std::string(token->use) : "users token";
        }
        if (place == "setting") return setting;
        if (place == "arg") return std::string(documentName(ctx));
        if (place == "usage") return std::string(ctx.use);
        if (place == "group") return std::string(ctx.group);
        if (place == "subject") return cause.subject;
        if (place == "detail") return cause.detail;
        if (place == "formats") {
            std::string names;
            for (std::string_view f : formatNames())
                names += (names.empty() ? "" : ", ") + std::string(f);
            return names;
        }
        if (place == "provision") {
            const CommandSpec* p = findCommand("provision", ctx.group);
            return p != nullptr ? "provision " + std::string(p->use) : "provision";
        }
        return "{" + std::string(place) + "}";
    };
    std::string text(row->text);
    if (!setting.empty()) text += row->moves;
    // One pass: what goes into a place is not looked at again.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        if (close == std::string::npos) {
            out += text[i];
            continue;
        }
        out += value(std::string_view(text).substr(i + 1, close - i - 1));
        i = close;
    }
    return out;
}

} // namespace qv::cli
