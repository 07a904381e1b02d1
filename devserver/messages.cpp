#include "devserver/common.h"
#include "devserver/crypto.h"
#include "devserver/services.h"
#include "pkg/transformers/senml/message.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace qv::devserver {
namespace {

namespace senml = transformers::senml;

// A finite number; an integer too long for a double (which the parser makes infinite) is none.
std::optional<double> number(const json::value& v) {
    double d = 0;
    if (v.is_double())
        d = v.get_double();
    else if (v.is_int64())
        d = static_cast<double>(v.get_int64());
    else if (v.is_uint64())
        d = static_cast<double>(v.get_uint64());
    else
        return std::nullopt;
    if (!std::isfinite(d)) return std::nullopt;
    return d;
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
        start = end + 1;
    }
}

} // namespace

Outcome<Records> normalize_senml(std::string_view body, double now) {
    auto v = parse_body(body);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return refuse(400, "a SenML pack must be a JSON array");
    if (v->get_array().empty()) return refuse(400, "the SenML pack holds no records");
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
        bool has_vs = false, has_vd = false;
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
                    if (bver && *bver != ver) return refuse(400, senml::ErrVersionChange.text());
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
                return refuse(400, "unsupported mandatory SenML field " + std::string(key));
            }
            if (!ok) return refuse(400, "SenML field " + std::string(key) + " has the wrong type");
        }
        const int values = int(val.has_value()) + int(has_vs) + int(has_vd) + int(vb.has_value());
        if (values > 1) return refuse(400, senml::ErrTooManyValues.text());
        if (values == 0 && !sum) return refuse(400, senml::ErrNoValues.text());
        const std::string name = bn + n;
        if (name.empty()) return refuse(400, senml::ErrEmptyName.text());
        if (!valid_name(name)) return refuse(400, senml::ErrBadChar.text());
        double time = bt + t.value_or(0);
        if (time < kRelativeLimit) time += now;
        // Sums of finite numbers can still overflow.
        if (!std::isfinite(time) || (val && !std::isfinite(bv + *val)) || (sum && !std::isfinite(bs + *sum)))
            return refuse(400, "a SenML number is beyond the range of a double");
        json::object m{{"name", name}};
        const std::string& unit = u.empty() ? bu : u;
        if (!unit.empty()) m["unit"] = unit;
        m["time"] = time;
        if (ut && *ut != 0) m["update_time"] = *ut;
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
    // The pack is checked before the write; its refusal is given after the key and the connection
    // are, as a client that may not publish learns nothing about the pack.
    std::optional<Reply> refused;
    std::vector<std::string> heads, tails;
    std::vector<double> times;
    std::string_view ct = c.content_type.substr(0, c.content_type.find(';'));
    while (!ct.empty() && ct.back() == ' ')
        ct.remove_suffix(1);
    if (lower(ct) != "application/senml+json")
        refused = error_reply(415, "only application/senml+json is accepted");
    else if (!valid_subtopic(subtopic))
        refused = error_reply(400, "invalid subtopic");
    else if (auto records = normalize_senml(c.body, now_seconds()); !records)
        refused = records.error();
    else
        for (auto& r : *records) {
            times.push_back(r.at("time").as_double());
            // The record is {"channel","subtopic","publisher","protocol",...}; the publisher goes in
            // between once the key names the thing.
            json::object head{{"channel", channel}};
            if (!subtopic.empty()) head["subtopic"] = subtopic;
            json::object tail{{"protocol", "http"}};
            for (auto& [k, val] : r)
                tail[k] = std::move(val);
            std::string h = json::serialize(head), t = json::serialize(tail);
            heads.push_back(h.substr(0, h.size() - 1) + ",\"publisher\":");
            tails.push_back("," + t.substr(1));
        }
    const std::string digest = sha256_hex(c.authorization);
    return store_.write([&](Db& db) {
        // The key and the connection in one look-up: the writer does as little as it can per request.
        Stmt& q =
            db.run("SELECT id, key, EXISTS(SELECT 1 FROM connections WHERE channel = ? AND thing = things.id)"
                   " FROM things WHERE key_digest = ?",
                   channel, digest);
        if (!q.row() || !equal_ct(q.view(1), c.authorization)) return error_reply(401, "invalid thing key");
        if (q.integer(2) == 0) return error_reply(403, "the thing is not connected to the channel");
        const std::string thing = q.str(0);
        if (refused) return *refused;
        const std::string publisher = quote(thing);
        for (std::size_t i = 0; i < heads.size(); ++i)
            db.run("INSERT INTO messages(channel, subtopic, time, body) VALUES (?, ?, ?, ?)", channel,
                   subtopic, times[i], heads[i] + publisher + tails[i]);
        return empty_reply(202);
    });
}

Reply Messages::read(const Call& c, std::string_view channel) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    auto it = c.query.find("subtopic");
    const bool filter = it != c.query.end();
    const std::string subtopic = filter ? it->second : std::string();
    if (c.authorization.empty()) return error_reply(401, "missing thing key");
    return store_.read([&](Db& db) {
        // A connected thing's key reads the channel; so does the token of the channel's owner.
        if (const std::string thing = thing_by_key(db, c.authorization); !thing.empty()) {
            if (!connected(db, channel, thing))
                return error_reply(403, "the thing is not connected to the channel");
        } else {
            auto u = authenticate(db, c.authorization);
            if (!u) return error_reply(401, "invalid thing key");
            if (!db.run("SELECT 1 FROM channels WHERE id = ? AND owner = ?", channel, *u).row())
                return error_reply(404, "channel not found");
        }
        const auto limit = static_cast<std::int64_t>(p->limit), offset = static_cast<std::int64_t>(p->offset);
        // Newest first; records of one pack (one time) newest arrival first. The totals are kept by the
        // schema as messages come and go.
        Stmt& t = filter ? db.run("SELECT n FROM subtopic_totals WHERE channel = ? AND subtopic = ?", channel,
                                  subtopic)
                         : db.run("SELECT messages FROM channels WHERE id = ?", channel);
        const auto total = t.row() ? static_cast<std::uint64_t>(t.integer(0)) : 0;
        Stmt& q = filter ? db.run("SELECT body FROM messages WHERE channel = ? AND subtopic = ?"
                                  " ORDER BY time DESC, id DESC LIMIT ? OFFSET ?",
                                  channel, subtopic, limit, offset)
                         : db.run("SELECT body FROM messages WHERE channel = ? ORDER BY time DESC, id DESC"
                                  " LIMIT ? OFFSET ?",
                                  channel, limit, offset);
        std::vector<std::string> items;
        for (; q.row(); q.next())
            items.push_back(q.str(0));
        return page_reply("messages", items, total, *p);
    });
}

} // namespace qv::devserver
