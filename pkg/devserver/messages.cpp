/*
 * Takes in SenML packs over HTTP and serves them back as message lists. Publishing checks the key
 * and the connection under the store lock, releases it while the pack is parsed, then locks and
 * checks again before appending and saving. Parsing resolves the base fields into self-contained
 * records and refuses the whole pack at the first bad one, so a pack is never stored in part.
 * Reading filters the channel's list, sorts it by time and returns one page, all under one lock.
 */
#include "pkg/devserver/common.h"
#include "pkg/devserver/services.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace qv::devserver {
namespace {

// The JSON parser gives 21 as an integer and 21.5 as a double, so each numeric kind has to be
// accepted here. Integers beyond 2^53 may be rounded.
std::optional<double> number(const json::value& v) {
    if (v.is_double()) return v.get_double();
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    return std::nullopt;
}

// RFC 8428 names: first character a letter or digit, then letters, digits and - : . / _
bool valid_name(std::string_view n) {
    auto alnum = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    };
    if (n.empty() || !alnum(n[0])) return false;
    return std::all_of(n.begin(), n.end(), [&](char ch) {
        return alnum(ch) || ch == '-' || ch == ':' || ch == '.' || ch == '/' || ch == '_';
    });
}

// Times below 2^28 are relative to now (RFC 8428, section 4.5.3).
constexpr double kRelativeLimit = 268435456.0;

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Subtopic levels may not be empty or hold the wildcard characters of subscriptions.
bool valid_subtopic(std::string_view s) {
    if (s.empty()) return true;
    std::size_t start = 0;
    while (true) {
        auto end = s.find('/', start);
        std::string_view level = s.substr(start, end == s.npos ? s.npos : end - start);
        if (level.empty() || level.find_first_of("*>#+") != level.npos) return false;
        if (end == s.npos) return true;
        // For "a/" the next start equals the length, where substr is still valid and gives an
        // empty level, so a trailing slash is refused just like "a//b".
        start = end + 1;
    }
}

} // namespace

// Resolves a pack into plain records. With bn "room1/" and bt 1000000000 in the first record, a
// second one holding n "hum" and t 5 becomes "room1/hum" at 1000000005. The caller passes now
// once, so relative times in one pack share the same clock reading.
Outcome<Records> normalize_senml(std::string_view body, double now) {
    auto v = parse_body(body);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return refuse(400, "a SenML pack must be a JSON array");
    if (v->get_array().empty()) return refuse(400, "the SenML pack holds no records");
    // Base values live outside the loop because they carry over to later records until another
    // record replaces them.
    std::string bn, bu;
    double bt = 0, bv = 0, bs = 0;
    std::optional<std::int64_t> bver;
    Records out;
    for (const auto& rv : v->get_array()) {
        if (!rv.is_object()) return refuse(400, "each SenML record must be a JSON object");
        const json::object& r = rv.get_object();
        std::string n, u, vs, vd;
        std::optional<double> t, ut, val, sum;
        std::optional<bool> vb;
        // These flags tell an empty string value, which counts as a value, from a missing field.
        bool has_vs = false, has_vd = false;
        // Fields are only gathered here and combined after the loop, so the order of members
        // within a record does not matter.
        for (const auto& [key, field] : r) {
            auto text = [&](std::string& out_text) -> bool {
                if (!field.is_string()) return false;
                out_text = std::string(field.get_string());
                return true;
            };
            auto num = [&](std::optional<double>& out_num) -> bool {
                out_num = number(field);
                return out_num.has_value();
            };
            auto base = [&](double& out_num) -> bool {
                auto x = number(field);
                if (x) out_num = *x;
                return x.has_value();
            };
            bool ok = true;
            if (key == "bn")
                ok = text(bn);
            else if (key == "bu")
                ok = text(bu);
            else if (key == "bt")
                ok = base(bt);
            else if (key == "bv")
                ok = base(bv);
            else if (key == "bs")
                ok = base(bs);
            else if (key == "bver") {
                ok = field.is_int64() || field.is_uint64();
                if (ok) {
                    std::int64_t ver =
                        field.is_int64() ? field.get_int64() : static_cast<std::int64_t>(field.get_uint64());
                    // The version is only compared within the pack: the first bver sets it and a
                    // different one later refuses the pack.
                    if (bver && *bver != ver) return refuse(400, "version change");
                    bver = ver;
                }
            } else if (key == "n")
                ok = text(n);
            else if (key == "u")
                ok = text(u);
            else if (key == "t")
                ok = num(t);
            else if (key == "ut")
                ok = num(ut);
            else if (key == "v")
                ok = num(val);
            else if (key == "s")
                ok = num(sum);
            else if (key == "vs")
                ok = has_vs = text(vs);
            else if (key == "vd")
                ok = has_vd = text(vd);
            else if (key == "vb") {
                ok = field.is_bool();
                if (ok) vb = field.get_bool();
            } else if (!key.empty() && key.back() == '_') {
                // A trailing underscore marks a field the receiver must understand, so it cannot
                // be skipped. Other unknown keys leave ok true and are ignored.
                return refuse(400, "unsupported mandatory SenML field " + std::string(key));
            }
            if (!ok) return refuse(400, "SenML field " + std::string(key) + " has the wrong type");
        }
        const int values = int(val.has_value()) + int(has_vs) + int(has_vd) + int(vb.has_value());
        // At most one of v, vs, vd and vb may appear. A sum may stand beside it or alone.
        if (values > 1) return refuse(400, "more than one value in the record");
        if (values == 0 && !sum) return refuse(400, "no value or sum field found");
        const std::string name = bn + n;
        // The checks apply to the joined name, so either bn or n may be empty as long as the other
        // is not.
        if (name.empty()) return refuse(400, "empty name");
        if (!valid_name(name)) return refuse(400, "invalid char");
        double time = bt + t.value_or(0);
        // The test is on the sum, not on t alone: bt 1700000000 with t -10 stays absolute, while t
        // -5 without bt means five seconds before now. A record with no time at all gets now.
        if (time < kRelativeLimit) time += now;
        json::object m{{"name", name}};
        const std::string& unit = u.empty() ? bu : u;
        if (!unit.empty()) m["unit"] = unit;
        // Kept as a double, the only kind that the sort in read takes as a time.
        m["time"] = time;
        if (ut && *ut != 0) m["update_time"] = *ut;
        // The base is added only where the record has its own v: bv 20 and v 1.5 give 21.5.
        if (val) m["value"] = bv + *val;
        if (has_vs) m["string_value"] = vs;
        if (has_vd) m["data_value"] = vd;
        if (vb) m["bool_value"] = *vb;
        if (sum) m["sum"] = bs + *sum;
        out.push_back(std::move(m));
    }
    return out;
}

Reply Messages::publish(const Call& c, std::string_view channel, std::string_view subtopic) {
    if (c.authorization.empty()) return error_reply(401, "missing thing key");
    {
        // This first check turns away unknown keys before any parsing. The lock ends with the
        // block, and the record pointer must not outlive it.
        auto lk = store_.lock();
        State& s = lk.state();
        const ThingRec* t = thing_by_key(s, c.authorization);
        if (t == nullptr) return error_reply(401, "invalid thing key");
        if (!s.connections.contains({std::string(channel), t->id}))
            return error_reply(403, "the thing is not connected to the channel");
    }
    // Parameters are cut off and the blanks before them trimmed, so "application/senml+json ;
    // charset=utf-8" is accepted.
    std::string_view ct = c.content_type.substr(0, c.content_type.find(';'));
    while (!ct.empty() && ct.back() == ' ')
        ct.remove_suffix(1);
    if (lower(ct) != "application/senml+json")
        return error_reply(415, "only application/senml+json is accepted");
    if (!valid_subtopic(subtopic)) return error_reply(400, "invalid subtopic");
    auto records = normalize_senml(c.body, now_seconds());
    if (!records) return records.error();
    // Held until return, so that the check, the append and the save form one step for other
    // requests.
    auto lk = store_.lock();
    State& s = lk.state();
    // The connection is checked again: it may have gone while the pack was parsed.
    const ThingRec* t = thing_by_key(s, c.authorization);
    if (t == nullptr) return error_reply(401, "invalid thing key");
    if (!s.connections.contains({std::string(channel), t->id}))
        return error_reply(403, "the thing is not connected to the channel");
    auto& list = s.messages[std::string(channel)];
    for (auto& r : *records) {
        // The channel member is more than information for readers: state_from_json uses it to file
        // the record under its channel again.
        json::object m{{"channel", channel}};
        if (!subtopic.empty()) m["subtopic"] = subtopic;
        m["publisher"] = t->id;
        m["protocol"] = "http";
        // The keys that normalize_senml writes do not overlap with the four set above, so nothing
        // is overwritten.
        for (auto& [k, val] : r)
            m[k] = std::move(val);
        list.push_back(std::move(m));
    }
    // The records are already in the list; a failed write answers 500 but does not take them out.
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(202);
}

Reply Messages::read(const Call& c, std::string_view channel) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    auto it = c.query.find("subtopic");
    // A subtopic parameter that is present but empty still filters: it selects records without a
    // subtopic. Only leaving it out selects everything.
    const bool filter = it != c.query.end();
    const std::string subtopic = filter ? it->second : std::string();
    if (c.authorization.empty()) return error_reply(401, "missing thing key");
    auto lk = store_.lock();
    State& s = lk.state();
    const std::string ch(channel);
    // A connected thing's key reads the channel; so does the token of the channel's owner.
    if (const ThingRec* t = thing_by_key(s, c.authorization)) {
        if (!s.connections.contains({ch, t->id}))
            return error_reply(403, "the thing is not connected to the channel");
    } else {
        auto u = authenticate(s, c.authorization);
        if (!u) return error_reply(401, "invalid thing key");
        auto chan = s.channels.find(ch);
        // A channel of another owner is answered like a missing one, so the reply does not reveal
        // that it exists.
        if (chan == s.channels.end() || chan->second.owner != (*u)->id)
            return error_reply(404, "channel not found");
    }
    // Pointers avoid copying the whole list. They stay valid because the lock is held to the end
    // and the list is not changed here.
    std::vector<const json::object*> hits;
    if (auto m = s.messages.find(ch); m != s.messages.end())
        for (auto r = m->second.rbegin(); r != m->second.rend(); ++r) {
            const json::value* st = r->if_contains("subtopic");
            std::string_view have =
                st != nullptr && st->is_string() ? std::string_view(st->get_string()) : "";
            if (!filter || have == subtopic) hits.push_back(&*r);
        }
    // Newest first; records of one pack keep their order of arrival reversed alongside.
    auto time_of = [](const json::object* o) {
        const json::value* t = o->if_contains("time");
        return t != nullptr && t->is_double() ? t->get_double() : 0.0;
    };
    // The sort must be stable to keep the reversed arrival order among equal times: arrivals A at
    // 10, B at 12 and C at 10 come out as B, C, A.
    std::stable_sort(hits.begin(), hits.end(), [&](auto* a, auto* b) { return time_of(a) > time_of(b); });
    json::array msgs;
    // An offset past the end gives an empty page, while total still counts all matches.
    for (std::uint64_t i = p->offset; i < hits.size() && msgs.size() < p->limit; ++i)
        msgs.push_back(*hits[i]);
    return json_reply(200, json::object{{"messages", std::move(msgs)},
                                        {"total", static_cast<std::uint64_t>(hits.size())},
                                        {"offset", p->offset},
                                        {"limit", p->limit}});
}

} // namespace qv::devserver
