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
    // Plain ASCII ranges do not depend on the locale, and bytes above 0x7f fall outside them
    // whether char is signed or not.
    auto alnum = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    };
    // The test for an empty name must come first, as n[0] is read right after it.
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
    // An empty subtopic stands for a message sent to the channel itself and is accepted; the rules
    // below apply to the levels of a given one.
    if (s.empty()) return true;
    std::size_t start = 0;
    while (true) {
        auto end = s.find('/', start);
        // A slash at either end or two in a row give an empty level: "a/b" passes with the levels
        // a and b, while "a/" ends in an empty one and is refused.
        std::string_view level = s.substr(start, end == s.npos ? s.npos : end - start);
        if (level.empty() || level.find_first_of("*>#+") != level.npos) return false;
        if (end == s.npos) return true;
        start = end + 1;
    }
}

// The base fields of a pack: each record's base values are those of the last record that set them.
struct Base {
    std::string name, unit;
    double time = 0, value = 0, sum = 0;
    std::optional<std::int64_t> version;
};

// One record's own fields, as sent.
struct Fields {
    std::string name, unit, string_value, data_value;
    std::optional<double> time, update_time, value, sum;
    std::optional<bool> bool_value;
    bool has_string = false, has_data = false;
};

// Takes one member of a record into the pack's base fields or the record's own; refuses a field of
// the wrong type, a change of version and a mandatory field (ending in "_") that is not known.
std::expected<void, Reply> take_field(std::string_view key, const json::value& field, Base& b, Fields& f) {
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
        ok = text(b.name);
    else if (key == "bu")
        ok = text(b.unit);
    else if (key == "bt")
        ok = base(b.time);
    else if (key == "bv")
        ok = base(b.value);
    else if (key == "bs")
        ok = base(b.sum);
    else if (key == "bver") {
        ok = field.is_int64() || field.is_uint64();
        if (ok) {
            std::int64_t ver =
                field.is_int64() ? field.get_int64() : static_cast<std::int64_t>(field.get_uint64());
            if (b.version && *b.version != ver) return refuse(400, senml::ErrVersionChange.text());
            b.version = ver;
        }
    } else if (key == "n")
        ok = text(f.name);
    else if (key == "u")
        ok = text(f.unit);
    else if (key == "t")
        ok = num(f.time);
    else if (key == "ut")
        ok = num(f.update_time);
    else if (key == "v")
        ok = num(f.value);
    else if (key == "s")
        ok = num(f.sum);
    else if (key == "vs")
        ok = f.has_string = text(f.string_value);
    else if (key == "vd")
        ok = f.has_data = text(f.data_value);
    else if (key == "vb") {
        ok = field.is_bool();
        if (ok) f.bool_value = field.get_bool();
    } else if (!key.empty() && key.back() == '_') {
        return refuse(400, "unsupported mandatory SenML field " + std::string(key));
    }
    if (!ok) return refuse(400, "SenML field " + std::string(key) + " has the wrong type");
    return {};
}

// The stored form of one record: the names joined, the base values added, a relative time made
// absolute against `now`; refused when it holds no value or more than one, or an invalid name.
OrRefusal<json::object> resolve(const Base& b, const Fields& f, double now) {
    const int values =
        int(f.value.has_value()) + int(f.has_string) + int(f.has_data) + int(f.bool_value.has_value());
    if (values > 1) return refuse(400, senml::ErrTooManyValues.text());
    if (values == 0 && !f.sum) return refuse(400, senml::ErrNoValues.text());
    const std::string name = b.name + f.name;
    if (name.empty()) return refuse(400, senml::ErrEmptyName.text());
    if (!valid_name(name)) return refuse(400, senml::ErrBadChar.text());
    double time = b.time + f.time.value_or(0);
    if (time < kRelativeLimit) time += now;
    // Sums of finite numbers can still overflow.
    if (!std::isfinite(time) || (f.value && !std::isfinite(b.value + *f.value)) ||
        (f.sum && !std::isfinite(b.sum + *f.sum)))
        return refuse(400, "a SenML number is beyond the range of a double");
    json::object m{{"name", name}};
    const std::string& unit = f.unit.empty() ? b.unit : f.unit;
    if (!unit.empty()) m["unit"] = unit;
    m["time"] = time;
    if (f.update_time && *f.update_time != 0) m["update_time"] = *f.update_time;
    if (f.value) m["value"] = b.value + *f.value;
    if (f.has_string) m["string_value"] = f.string_value;
    if (f.has_data) m["data_value"] = f.data_value;
    if (f.bool_value) m["bool_value"] = *f.bool_value;
    if (f.sum) m["sum"] = b.sum + *f.sum;
    return m;
}

} // namespace

OrRefusal<Records> normalize_senml(std::string_view body, double now) {
    auto v = parse_body(body);
    if (!v) return std::unexpected(v.error());
    if (!v->is_array()) return refuse(400, "a SenML pack must be a JSON array");
    if (v->get_array().empty()) return refuse(400, "the SenML pack holds no records");
    Base base;
    Records out;
    for (const auto& rv : v->get_array()) {
        if (!rv.is_object()) return refuse(400, "each SenML record must be a JSON object");
        Fields fields;
        for (const auto& [key, field] : rv.get_object())
            if (auto taken = take_field(key, field, base, fields); !taken)
                return std::unexpected(taken.error());
        auto record = resolve(base, fields, now);
        if (!record) return std::unexpected(record.error());
        out.push_back(std::move(*record));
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
        // The key, the connection and the channel's number in one look-up: the writer does as little as
        // it can per request.
        Stmt& q = db.run(
            "SELECT id, key, EXISTS(SELECT 1 FROM connections WHERE channel = ?1 AND thing = things.id),"
            " (SELECT num FROM channels WHERE id = ?1) FROM things WHERE key_digest = ?2",
            channel, digest);
        if (!q.row() || !equal_ct(q.view(1), c.authorization)) return error_reply(401, "invalid thing key");
        if (q.integer(2) == 0) return error_reply(403, "the thing is not connected to the channel");
        const std::string thing = q.str(0);
        const std::int64_t channel_num = q.integer(3);
        if (refused) return *refused;
        const std::string publisher = quote(thing);
        for (std::size_t i = 0; i < heads.size(); ++i)
            db.run("INSERT INTO messages(channel_num, subtopic, time, body) VALUES (?, ?, ?, ?)", channel_num,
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
        Stmt& n = db.run("SELECT num, messages FROM channels WHERE id = ?", channel);
        if (!n.row()) return page_reply("messages", {}, 0, *p);
        const std::int64_t num = n.integer(0);
        auto total = static_cast<std::uint64_t>(n.integer(1));
        if (filter) {
            Stmt& t =
                db.run("SELECT n FROM subtopic_totals WHERE channel_num = ? AND subtopic = ?", num, subtopic);
            total = t.row() ? static_cast<std::uint64_t>(t.integer(0)) : 0;
        }
        // Only messages on a subtopic are in messages_subtopic, and a query uses it when it says so;
        // those without one are filtered from the channel's index.
        Stmt& q =
            !filter ? db.run("SELECT body FROM messages WHERE channel_num = ? ORDER BY time DESC, id DESC"
                             " LIMIT ? OFFSET ?",
                             num, limit, offset)
            : subtopic.empty()
                ? db.run("SELECT body FROM messages WHERE channel_num = ? AND subtopic = ''"
                         " ORDER BY time DESC, id DESC LIMIT ? OFFSET ?",
                         num, limit, offset)
                : db.run("SELECT body FROM messages WHERE channel_num = ? AND subtopic = ? AND subtopic <> ''"
                         " ORDER BY time DESC, id DESC LIMIT ? OFFSET ?",
                         num, subtopic, limit, offset);
        std::vector<std::string> items;
        for (; q.row(); q.next())
            items.push_back(q.str(0));
        return page_reply("messages", items, total, *p);
    });
}

} // namespace qv::devserver
