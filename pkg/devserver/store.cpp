/*
 * Converts the whole state to and from one JSON document and keeps that document in a file.
 * Loading builds a complete new state first and moves it in under the mutex; saving runs with the
 * mutex already held and replaces the file by way of a temporary one. The member names written and
 * read here have to agree, since a name that does not match reads as empty or zero. The e-mail and
 * thing key indexes are not written but rebuilt on load.
 */
#include "pkg/devserver/store.h"

#include "pkg/devserver/crypto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::devserver {
namespace json = boost::json;
namespace {

// Like the other readers below, this treats a member of the wrong kind as missing, so one odd
// field does not fail the whole load.
std::string str(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::int64_t num(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->get_int64();
    // Callers that need an unsigned number cast back, and the two casts together restore even
    // values above the signed range.
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    return 0;
}
json::object obj(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_object() ? v->get_object() : json::object();
}
const json::array& arr(const json::object& o, std::string_view k) {
    // A static empty array lets the function return a reference in both cases, without copying a
    // list that may be long. The reference is good only as long as o is.
    static const json::array empty;
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_array() ? v->get_array() : empty;
}
std::vector<std::string> strings(const json::object& o, std::string_view k) {
    std::vector<std::string> out;
    for (const auto& e : arr(o, k))
        if (e.is_string()) out.emplace_back(e.get_string());
    return out;
}
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

} // namespace

json::object state_to_json(const State& s) {
    json::array users, tokens, things, channels, conns, messages, configs, certs;
    for (const auto& [id, u] : s.users)
        users.push_back(
            json::object{{"id", u.id}, {"email", u.email}, {"pw_hash", u.pw_hash}, {"metadata", u.metadata}});
    for (const auto& [digest, uid] : s.tokens)
        tokens.push_back(json::object{{"digest", digest}, {"user", uid}});
    for (const auto& [id, t] : s.things)
        things.push_back(json::object{{"id", t.id},
                                      {"owner", t.owner},
                                      {"name", t.name},
                                      {"key", t.key},
                                      {"metadata", t.metadata},
                                      {"seq", t.seq}});
    for (const auto& [id, c] : s.channels)
        channels.push_back(json::object{
            {"id", c.id}, {"owner", c.owner}, {"name", c.name}, {"metadata", c.metadata}, {"seq", c.seq}});
    for (const auto& [ch, th] : s.connections)
        conns.push_back(json::object{{"channel", ch}, {"thing", th}});
    // Messages are written as one flat list without the map key; the channel member inside each
    // record carries it.
    for (const auto& [ch, list] : s.messages)
        for (const auto& m : list)
            messages.push_back(m);
    for (const auto& [id, c] : s.configs) {
        json::array chs;
        for (const auto& x : c.channels)
            chs.push_back(json::string(x));
        configs.push_back(json::object{{"quorvane_id", c.qv_thing},
                                       {"owner", c.owner},
                                       {"thing_id", c.thing_id},
                                       {"external_id", c.external_id},
                                       {"external_key", c.external_key},
                                       {"name", c.name},
                                       {"content", c.content},
                                       {"client_cert", c.client_cert},
                                       {"client_key", c.client_key},
                                       {"ca_cert", c.ca_cert},
                                       {"channels", chs},
                                       {"state", c.state}});
    }
    for (const auto& c : s.certs)
        certs.push_back(json::object{{"serial", c.serial},
                                     {"thing_id", c.thing_id},
                                     {"owner", c.owner},
                                     {"cert", c.cert_pem},
                                     {"expires", c.expires}});
    // state_from_json accepts only this format number, so the two have to be changed together.
    return json::object{{"format", 1},          {"next_seq", s.next_seq}, {"users", users},
                        {"tokens", tokens},     {"things", things},       {"channels", channels},
                        {"connections", conns}, {"messages", messages},   {"configs", configs},
                        {"certs", certs}};
}

Result<State> state_from_json(const json::value& v) {
    if (!v.is_object()) return fail(errors::New("the state is not a JSON object"));
    const json::object& o = v.get_object();
    // A missing format reads as 0 and is refused too.
    if (num(o, "format") != 1) return fail(errors::New("unknown state format"));
    State s;
    s.next_seq = static_cast<std::uint64_t>(num(o, "next_seq"));
    // Numbering starts at 1, as in a fresh State, when the member is missing or zero.
    if (s.next_seq == 0) s.next_seq = 1;
    for (const auto& e : arr(o, "users")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        UserRec u{str(r, "id"), str(r, "email"), str(r, "pw_hash"), obj(r, "metadata")};
        // Records without an id are dropped, since the id is their map key.
        if (u.id.empty()) continue;
        // The index has to be filled before u is moved from. If two e-mails differ only in case,
        // the later user takes the entry.
        s.user_email[lower(u.email)] = u.id;
        s.users[u.id] = std::move(u);
    }
    // Users must be loaded before this point: a token whose user is not among them is left out.
    for (const auto& e : arr(o, "tokens"))
        if (e.is_object() && s.users.contains(str(e.get_object(), "user")))
            s.tokens[str(e.get_object(), "digest")] = str(e.get_object(), "user");
    for (const auto& e : arr(o, "things")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        // The values are matched to fields by position. Most are strings, so a swapped pair would
        // still compile; keep the order of ThingRec.
        ThingRec t{str(r, "id"),  str(r, "owner"),    str(r, "name"),
                   str(r, "key"), obj(r, "metadata"), static_cast<std::uint64_t>(num(r, "seq"))};
        if (t.id.empty()) continue;
        // Uses the same digest as thing_by_key, which would otherwise find nothing after a load.
        s.thing_key[sha256_hex(t.key)] = t.id;
        s.things[t.id] = std::move(t);
    }
    for (const auto& e : arr(o, "channels")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        ChannelRec c{str(r, "id"), str(r, "owner"), str(r, "name"), obj(r, "metadata"),
                     static_cast<std::uint64_t>(num(r, "seq"))};
        if (c.id.empty()) continue;
        s.channels[c.id] = std::move(c);
    }
    for (const auto& e : arr(o, "connections"))
        if (e.is_object())
            s.connections.emplace(str(e.get_object(), "channel"), str(e.get_object(), "thing"));
    // Appending in file order keeps each channel's records oldest first, which read relies on when
    // it walks them backwards.
    for (const auto& e : arr(o, "messages"))
        if (e.is_object()) s.messages[str(e.get_object(), "channel")].push_back(e.get_object());
    for (const auto& e : arr(o, "configs")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        // Positional as well: the order has to follow the declaration of ConfigRec, whatever the
        // member names in the file.
        ConfigRec c{str(r, "quorvane_id"),  str(r, "owner"),   str(r, "thing_id"),     str(r, "external_id"),
                    str(r, "external_key"), str(r, "name"),    str(r, "content"),      str(r, "client_cert"),
                    str(r, "client_key"),   str(r, "ca_cert"), strings(r, "channels"), num(r, "state")};
        if (c.qv_thing.empty()) continue;
        s.configs[c.qv_thing] = std::move(c);
    }
    for (const auto& e : arr(o, "certs")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        s.certs.push_back(CertRec{str(r, "serial"), str(r, "thing_id"), str(r, "owner"), str(r, "cert"),
                                  num(r, "expires")});
    }
    return s;
}

Error Store::load() {
    if (path_.empty()) return {};
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        // No file yet is the normal first start and leaves the state empty. Other failures to open
        // are reported, so that a later save does not replace a file that could not be read.
        if (errno == ENOENT) return {};
        return errors::New("cannot read " + path_ + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value v = json::parse(text.str(), ec);
    if (ec) return errors::New("cannot load " + path_ + ": " + ec.message());
    auto s = state_from_json(v);
    if (!s) return errors::New("cannot load " + path_ + ": " + s.error().text());
    // The lock is needed only for the swap. Until here state_ is untouched, so a failed load
    // leaves it as it was.
    std::lock_guard g(mu_);
    state_ = std::move(*s);
    return {};
}

// Expects the caller to hold mu_, as Locked does. Locking here again would deadlock, because
// std::mutex is not recursive.
Error Store::save_locked() {
    if (path_.empty()) return {};
    const std::string text = json::serialize(state_to_json(state_));
    // The temporary file sits beside the target because rename cannot cross file systems.
    const std::string tmp = path_ + ".tmp";
    // Owner-only: the file holds password hashes and thing keys.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errors::New("cannot write " + tmp + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        // One write may take only part of the text: if 4096 of 10000 bytes go out, the next call
        // starts at byte 4096.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that interrupts the call before any byte is written is no failure; the same
        // part is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Kept now because close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return errors::New("cannot write " + tmp + ": " + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data has to reach the disk before the rename; otherwise a crash could leave the final
    // name on an incomplete file.
    const bool synced = ::fsync(fd) == 0;
    int err = errno;
    const bool closed = ::close(fd) == 0;
    // If both calls fail, the error of close is the one reported.
    if (!closed) err = errno;
    if (!synced || !closed) {
        ::unlink(tmp.c_str());
        return errors::New("cannot write " + tmp + ": " + std::strerror(err));
    }
    // The rename swaps the files in one step, so a reader sees either the old state or the new
    // one. Each failure before this point leaves the old file as it was.
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return errors::New("cannot replace " + path_ + ": " + std::strerror(err));
    }
    return {};
}

} // namespace qv::devserver
