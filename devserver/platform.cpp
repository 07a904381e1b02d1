/*
 * Sends each request to the service method that answers it. Platform::open opens the store, builds
 * the services and route tables on it, gives tokens without an expiry one, and creates the
 * certificates service last. Platform::handle splits and decodes the path, then walks the
 * listener's groups in order; a group is a path prefix with a table of routes. The first route
 * that fits both path and method answers. A path that fits only under other methods gives 405, an
 * unknown one 404.
 */
#include "devserver/platform.h"

#include "devserver/common.h"
#include "qv/version.h"

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::devserver {
namespace {

using Segments = std::vector<std::string_view>;

// "/a/b/" -> {a, b, ""}; empty segments are kept (an empty identifier stays an identifier) except in
// front, where they come from a base URL that ends with a slash.
Segments split(std::string_view path) {
    // The segments are views into path, so its text has to outlive them.
    Segments out;
    std::size_t start = 0;
    // The comparison includes size(), so that a path ending in a slash yields a last, empty
    // segment: for "/a/b/" the final round starts at 5, the size.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // Only the leading run of empty segments goes: "//a//b" gives {a, "", b}. A path of slashes
    // alone is left with no segments, which is what an empty pattern matches.
    std::size_t lead = 0;
    while (lead < out.size() && out[lead].empty())
        ++lead;
    out.erase(out.begin(), out.begin() + static_cast<long>(lead));
    return out;
}

using Params = std::vector<std::string>;
using Handler = std::function<Reply(const Call&, const Params&)>;

// Pattern segments: a literal, ":" for one captured segment, "*" for the rest (zero or more segments,
// captured joined by slashes, must come last).
struct Route {
    // method and pattern are views, so they must refer to text that outlives the table, as the
    // string literals below do.
    std::string_view method;
    Segments pattern;
    Handler handler;
};

// Compares the pattern with the segments starting at from, where the prefix ends, and collects the
// captures in pattern order. After a false result params may hold some of them; the next call
// clears it.
bool match(const Segments& pattern, const Segments& segs, std::size_t from, Params& params) {
    params.clear();
    std::size_t i = from;
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        // Takes whatever is left, even nothing. With {channels, :, messages, *}, the path
        // channels/7/messages/a/b captures "7" and "a/b", and channels/7/messages captures "7" and
        // "".
        if (pattern[p] == "*") {
            std::string rest;
            for (std::size_t j = i; j < segs.size(); ++j)
                rest += (j > i ? "/" : "") + std::string(segs[j]);
            params.push_back(std::move(rest));
            return true;
        }
        // A ":" needs a segment to be there, but it may be empty: "/things/" matches {things, :}
        // with an empty identifier.
        if (i >= segs.size()) return false;
        if (pattern[p] == ":")
            params.emplace_back(segs[i]);
        else if (pattern[p] != segs[i])
            return false;
        ++i;
    }
    // Segments left over mean that the path is longer than the pattern.
    return i == segs.size();
}

// Routes tried under a path prefix (its segments; none: no prefix).
struct Group {
    Segments prefix;
    // Borrowed: it points at a table in the same Routes object, so that object must not be copied
    // or moved once the groups are set.
    const std::vector<Route>* routes;
};

} // namespace

const char* listener_name(Listener l) {
    switch (l) {
    case Listener::Base:
        return "base";
    case Listener::Reader:
        return "reader";
    case Listener::Bootstrap:
        return "bootstrap";
    case Listener::Certs:
        return "certs";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new listener is not handled.
    return "?";
}

// The route tables of the services and the groups that each listener tries, in order. The tables
// hold references to the platform's services, which outlive them.
struct Platform::Routes {
    std::vector<Route> users, things, adapter, reader, bootstrap, certs;
    // Indexed by the enumerator's value, so the listeners have to be numbered 0 to 3; a fifth
    // needs a larger array.
    std::array<std::vector<Group>, 4> groups; // by Listener

    explicit Routes(Platform& p) {
        add_users(p.users_);
        add_things(p.registry_);
        // pr[0] is the segment after channels, and pr[1] is everything after messages joined by
        // slashes, or empty.
        adapter = {{"POST", {"channels", ":", "messages", "*"}, [&m = p.messages_](auto& c, auto& pr) {
                        return m.publish(c, pr[0], pr[1]);
                    }}};
        reader = {{"GET", {"channels", ":", "messages"}, [&m = p.messages_](auto& c, auto& pr) {
                       return m.read(c, pr[0]);
                   }}};
        add_bootstrap(p.bootstrap_);
        // The certificates service is made after the platform (Platform::open), which it needs for its store.
        certs = {
            {"POST", {}, [&p](auto& c, auto&) { return p.certs_->issue(c); }},
            {"DELETE", {":"}, [&p](auto& c, auto& pr) { return p.certs_->revoke(c, pr[0]); }},
        };
        // A reference, not a copy: the prefix segments made below are views into these strings,
        // which must stay unchanged while the groups exist.
        const Prefixes& px = p.opts_.prefixes;
        const auto under = [](std::string_view prefix) {
            return prefix.empty() ? Segments{} : split(prefix);
        };
        // Each table is listed twice, under its prefix and bare, so that requests work either way.
        // Order decides when two routes fit the same method and path: the first one answers.
        groups[static_cast<std::size_t>(Listener::Base)] = {{under(px.http), &adapter},
                                                            {under(px.users), &users},
                                                            {under(px.things), &things},
                                                            {{}, &adapter},
                                                            {{}, &users},
                                                            {{}, &things}};
        groups[static_cast<std::size_t>(Listener::Reader)] = {{{}, &reader}};
        // A prefix equal to a route's first word does not hide that route. With the prefix
        // bootstrap, GET /bootstrap/7 leaves only 7 in the first group and fails, then matches in
        // the bare one.
        groups[static_cast<std::size_t>(Listener::Bootstrap)] = {{under(px.bootstrap), &bootstrap},
                                                                 {{}, &bootstrap}};
        // POST /certs first meets the DELETE route of the bare group, with certs as its capture.
        // The method does not fit, so the search goes on to the second group, where nothing is
        // left of the path and the POST route matches.
        groups[static_cast<std::size_t>(Listener::Certs)] = {{{}, &certs}, {{"certs"}, &certs}};
    }

    void add_users(Users& u) {
        users = {
            {"POST", {"users"}, [&u](auto& c, auto&) { return u.create(c); }},
            {"GET", {"users"}, [&u](auto& c, auto&) { return u.view(c); }},
            {"PUT", {"users"}, [&u](auto& c, auto&) { return u.update(c); }},
            {"POST", {"tokens"}, [&u](auto& c, auto&) { return u.token(c); }},
            {"PATCH", {"password"}, [&u](auto& c, auto&) { return u.password(c); }},
        };
    }

    void add_things(Registry& t) {
        using K = Registry::Kind;
        things = {
            {"GET",
             {"version"},
             [](auto&, auto&) {
                 return json_reply(200, json::object{{"version", kVersion}});
             }},
            {"POST", {"connect"}, [&t](auto& c, auto&) { return t.connect(c); }},
            {"DELETE",
             {"channels", ":", "things", ":"},
             [&t](auto& c, auto& p) { return t.disconnect(c, p[0], p[1]); }},
            {"GET", {"channels", ":", "things"}, [&t](auto& c, auto& p) { return t.things_of(c, p[0]); }},
            {"GET", {"things", ":", "channels"}, [&t](auto& c, auto& p) { return t.channels_of(c, p[0]); }},
        };
        // Things and channels have the same set of routes, registered once for each kind. The
        // handlers capture k by value because the loop variable is gone when they run.
        for (K k : {K::Thing, K::Channel}) {
            std::string_view word = k == K::Thing ? "things" : "channels";
            things.push_back({"POST", {word}, [&t, k](auto& c, auto&) { return t.create(k, c); }});
            // For POST no route captures the second segment, so bulk is not mistaken for an
            // identifier. If one is added, it has to come after this route.
            things.push_back(
                {"POST", {word, "bulk"}, [&t, k](auto& c, auto&) { return t.create_bulk(k, c); }});
            things.push_back({"GET", {word}, [&t, k](auto& c, auto&) { return t.list(k, c); }});
            things.push_back({"GET", {word, ":"}, [&t, k](auto& c, auto& p) { return t.view(k, c, p[0]); }});
            things.push_back(
                {"PUT", {word, ":"}, [&t, k](auto& c, auto& p) { return t.update(k, c, p[0]); }});
            things.push_back(
                {"DELETE", {word, ":"}, [&t, k](auto& c, auto& p) { return t.remove(k, c, p[0]); }});
        }
    }

    void add_bootstrap(Bootstrap& b) {
        bootstrap = {
            {"POST", {"configs"}, [&b](auto& c, auto&) { return b.add(c); }},
            {"GET", {"configs", ":"}, [&b](auto& c, auto& p) { return b.view(c, p[0]); }},
            {"PUT", {"configs", ":"}, [&b](auto& c, auto& p) { return b.update(c, p[0]); }},
            {"DELETE", {"configs", ":"}, [&b](auto& c, auto& p) { return b.remove(c, p[0]); }},
            {"PUT", {"state", ":"}, [&b](auto& c, auto& p) { return b.state(c, p[0]); }},
            {"GET", {"bootstrap", ":"}, [&b](auto& c, auto& p) { return b.fetch(c, p[0]); }},
        };
    }
};

// Members are initialized in the order the class declares them, so store_ must be declared before
// the services that refer to it. Routes receives *this during construction, where it may bind
// references and read the options but not call a service. certs_ is still unset here; open() fills
// it in.
Platform::Platform(PlatformOptions opts, std::unique_ptr<Store> store)
    : opts_(std::move(opts)), store_(std::move(store)),
      users_(*store_, opts_.pbkdf2_iterations, opts_.token_lifetime), registry_(*store_), messages_(*store_),
      bootstrap_(*store_), routes_(std::make_unique<const Routes>(*this)) {}

// Defined here, where Routes is a complete type, as std::unique_ptr needs in order to delete it.
Platform::~Platform() = default;

Result<std::unique_ptr<Platform>> Platform::open(PlatformOptions opts) {
    // The file name is read before opts is moved into the platform below.
    auto store = Store::open(opts.data_file);
    if (!store) return fail(store.error());
    std::unique_ptr<Platform> p(new Platform(std::move(opts), std::move(*store)));
    // Tokens issued before tokens expired are given one lifetime from now.
    const std::int64_t expires =
        now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(p->opts_.token_lifetime).count();
    // The callback answers with a Reply, so a failed write shows as a status of 400 or more. A
    // default Reply must have a lower status for success to be seen as such.
    Reply aged = p->store_->write([expires](Db& db) {
        db.run("UPDATE tokens SET expires = ? WHERE expires = 0", expires);
        return Reply{};
    });
    if (aged.status >= 400) return fail(errors::New("cannot update the tokens of " + p->store_->file()));
    auto certs = Certs::create(*p->store_);
    if (!certs) return fail(certs.error());
    p->certs_ = std::move(*certs);
    return p;
}

Reply Platform::handle(Listener l, const Call& c) {
    // The path is split where it holds a slash as sent, and only then is each segment decoded, so that
    // an identifier holding an encoded slash (%2F) stays one segment.
    std::vector<std::string> decoded;
    // The first malformed segment refuses the request before any route is tried.
    for (std::string_view raw : split(c.path)) {
        auto seg = text::percent_decode(raw, text::Percent::Path);
        if (!seg) return error_reply(400, "malformed percent-encoding in the path");
        decoded.push_back(std::move(*seg));
    }
    // Built only after the loop, because these are views into the strings of decoded, and a
    // push_back that reallocates would leave earlier views dangling.
    const Segments segs(decoded.begin(), decoded.end());
    bool path_known = false;
    Params params;
    for (const Group& g : routes_->groups[static_cast<std::size_t>(l)]) {
        const Segments& pre = g.prefix;
        // The length test comes first, since std::equal would otherwise read past the end of a
        // path shorter than the prefix.
        if (pre.size() > segs.size() || !std::equal(pre.begin(), pre.end(), segs.begin())) continue;
        for (const Route& r : *g.routes) {
            if (!match(r.pattern, segs, pre.size(), params)) continue;
            // HEAD is answered as GET; the body is dropped by the HTTP layer.
            if (r.method == c.method || (c.method == "HEAD" && r.method == "GET"))
                return r.handler(c, params);
            // The path fits but the method does not, so the search goes on: DELETE /things/5
            // passes the GET and PUT routes before it reaches its own.
            path_known = true;
        }
    }
    return path_known ? error_reply(405, "method not allowed") : error_reply(404, "no such endpoint");
}

} // namespace qv::devserver
