/*
 * Answers the requests that create, list, read, change, delete and connect things and channels,
 * with one code path for both kinds and a Kind to tell them apart. Bodies are parsed and checked
 * first; the work on the tables then runs in a function handed to store_.write or store_.read,
 * which authenticates the caller and uses the resulting owner in the statements or ownership
 * checks that follow. A refusal on the way is itself the Reply to send. Rows are written and
 * turned into JSON through the Record descriptions.
 */
#include "devserver/common.h"
#include "devserver/crypto.h"
#include "devserver/records.h"
#include "devserver/services.h"

#include <array>
#include <set>

namespace qv::devserver {
namespace {

using Kind = Registry::Kind;

const char* plural(Kind k) {
    return k == Kind::Thing ? "things" : "channels";
}
const char* singular(Kind k) {
    return k == Kind::Thing ? "thing" : "channel";
}

// The editable members of a thing or channel as a request gives them; metadata as its sent text.
struct Draft {
    std::string name, key, metadata;
};

// `text` must be the text `v` was parsed from, the whole body or one array element, since metadata
// is kept as sent and not written out again from the parsed value.
OrRefusal<Draft> draft_of(Kind k, const json::value& v, std::string_view text) {
    if (!v.is_object()) return refuse(400, std::string("each ") + singular(k) + " must be a JSON object");
    const json::object& o = v.get_object();
    Draft d;
    auto name = text_field(o, "name");
    if (!name) return std::unexpected(name.error());
    d.name = std::move(*name);
    if (k == Kind::Thing) {
        auto key = text_field(o, "key");
        if (!key) return std::unexpected(key.error());
        // An empty key is replaced by a generated one. update() comes through here as well but
        // does not write the key.
        d.key = key->empty() ? uuid4() : std::move(*key);
    }
    auto md = metadata_field(o, text, "metadata");
    if (!md) return std::unexpected(md.error());
    d.metadata = std::move(*md);
    return d;
}

// Raises the counter and reads it in one statement; prepare_schema() starts it at 0, so the first
// number is 1. Both kinds and all owners draw from it: a thing, a channel and a thing made in turn
// get 1, 2 and 3, so the numbers in one listing rise but may have gaps.
std::int64_t next_seq(Db& db) {
    Stmt& q = db.run("UPDATE meta SET v = v + 1 WHERE k = 'seq' RETURNING v");
    return q.row() ? q.integer(0) : 0;
}

// Creates every draft or none: keys must be new, also among the drafts themselves. The JSON forms of
// the new records go to `out`.
Reply create_all(Db& db, Kind k, const std::string& owner, const std::vector<Draft>& drafts,
                 std::vector<std::string>& ids, std::vector<std::string>& out) {
    // Keys are compared by digest across all owners, as key_digest is unique over the whole table.
    // The set catches repeats within the request: with keys a, b, a the third insert into it
    // fails, giving 409. This pass ends before the first INSERT, so a clash is found with nothing
    // written.
    if (k == Kind::Thing) {
        std::set<std::string> seen;
        for (const auto& d : drafts) {
            std::string digest = sha256_hex(d.key);
            if (db.run("SELECT 1 FROM things WHERE key_digest = ?", digest).row() ||
                !seen.insert(digest).second)
                return error_reply(409, "thing key already in use");
        }
    }
    for (std::size_t i = 0; i < drafts.size(); ++i) {
        const Draft& d = drafts[i];
        const std::int64_t seq = next_seq(db);
        if (k == Kind::Thing) {
            kThing.write(db, kThing.insert(), ids[i], owner, d.name, d.key, sha256_hex(d.key), d.metadata,
                         seq);
            out.push_back(kThing.json(std::array<std::string_view, 4>{ids[i], d.name, d.key, d.metadata}));
        } else {
            kChannel.write(db, kChannel.insert(), ids[i], owner, d.name, d.metadata, seq);
            out.push_back(kChannel.json(std::array<std::string_view, 3>{ids[i], d.name, d.metadata}));
        }
    }
    // Status 200 only tells the callers that no key clashed; they build the 201 themselves.
    return Reply{};
}

// False for a missing record and for one of another owner alike, so callers answer 404 to both.
bool owned(Db& db, Kind k, std::string_view id, const std::string& owner) {
    if (k == Kind::Thing) return db.run("SELECT 1 FROM things WHERE id = ? AND owner = ?", id, owner).row();
    return db.run("SELECT 1 FROM channels WHERE id = ? AND owner = ?", id, owner).row();
}

std::vector<std::string> new_ids(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i)
        ids.push_back(uuid4());
    return ids;
}

constexpr std::uint64_t kDefaultLimit = 10;

const Record& record(Kind k) {
    return k == Kind::Thing ? kThing : kChannel;
}

// The statements of a listing, built once from the record's shown columns.
struct ListSql {
    // Parameters in order: the totals and pages take the owner, then the lower-cased filter if
    // filtered, and pages end with limit and offset. one takes the identifier before the owner;
    // connected takes the identifier at the other end, then limit and offset.
    std::string total, filtered_total, page, filtered_page, one, connected;
};

// The table's name is also the name of the users column that holds its total, so things gives
// SELECT things FROM users. In connected, k is the kind of the records returned: for Kind::Thing
// it joins on c.thing and filters on c.channel.
ListSql list_sql(Kind k) {
    const Record& r = record(k);
    const std::string table(r.table()), select = "SELECT " + r.shown() + " FROM " + table;
    // Without a name filter the owner's kept total answers; a filter is counted over the owner's
    // records (lower() and instr() compare ASCII letters without case, as the filter is documented).
    return {"SELECT " + table + " FROM users WHERE id = ?",
            "SELECT count(*) FROM " + table + " WHERE owner = ? AND instr(lower(name), ?) > 0",
            select + " WHERE owner = ? ORDER BY seq LIMIT ? OFFSET ?",
            select + " WHERE owner = ? AND instr(lower(name), ?) > 0 ORDER BY seq LIMIT ? OFFSET ?",
            select + " WHERE id = ? AND owner = ?",
            // The things of a channel, or the channels of a thing.
            "SELECT " + r.shown("r") + " FROM connections c JOIN " + table + " r ON r.id = c." +
                (k == Kind::Thing ? "thing WHERE c.channel" : "channel WHERE c.thing") +
                " = ? ORDER BY r.seq LIMIT ? OFFSET ?"};
}

// Built on the first call, which C++ does once even with several threads calling, and not at
// start-up, when kThing and kChannel from another source file might not be constructed yet.
const ListSql& sql_of(Kind k) {
    static const ListSql things = list_sql(Kind::Thing), channels = list_sql(Kind::Channel);
    return k == Kind::Thing ? things : channels;
}

} // namespace

// The body is checked before the caller is authenticated, so a bad body is refused without
// touching the store.
Reply Registry::create(Kind k, const Call& c) {
    auto v = parse_body(c.body);
    if (!v) return v.error();
    auto d = draft_of(k, *v, c.body);
    if (!d) return d.error();
    const std::vector<Draft> drafts{std::move(*d)};
    std::vector<std::string> ids = new_ids(1);
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        std::vector<std::string> made;
        if (Reply r = create_all(db, k, *u, drafts, ids, made); r.status != 200) return r;
        return empty_reply(201, {{"Location", std::string("/") + plural(k) + "/" + ids[0]}});
    });
}

Reply Registry::create_bulk(Kind k, const Call& c) {
    auto v = parse_body(c.body);
    if (!v) return v.error();
    if (!v->is_array()) return error_reply(400, "the body must be a JSON array");
    // The parsed elements give the values, the raw ones the metadata text, and the two are paired
    // by index; unequal counts could pair a draft with another element's text. An empty array
    // passes and makes no record.
    const auto texts = raw_elements(c.body);
    if (texts.size() != v->get_array().size()) return error_reply(400, "malformed JSON array");
    std::vector<Draft> drafts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto d = draft_of(k, v->get_array()[i], texts[i]);
        if (!d) return d.error();
        drafts.push_back(std::move(*d));
    }
    std::vector<std::string> ids = new_ids(drafts.size());
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        std::vector<std::string> made;
        if (Reply r = create_all(db, k, *u, drafts, ids, made); r.status != 200) return r;
        return Reply{201, "{" + quote(plural(k)) + ":" + json_array(made) + "}", {}};
    });
}

Reply Registry::list(Kind k, const Call& c) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    auto it = c.query.find("name");
    // A missing and an empty name both mean no filter. The SQL lowers only the stored name, so the
    // filter is lowered here: Pump becomes pump and finds Pump-1.
    const std::string name = lower(it == c.query.end() ? std::string() : it->second);
    const ListSql& sql = sql_of(k);
    return store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        const auto limit = static_cast<std::int64_t>(p->limit), offset = static_cast<std::int64_t>(p->offset);
        Stmt& t = name.empty() ? db.run(sql.total, *u) : db.run(sql.filtered_total, *u, name);
        const auto total = t.row() ? static_cast<std::uint64_t>(t.integer(0)) : 0;
        Stmt& q = name.empty() ? db.run(sql.page, *u, limit, offset)
                               : db.run(sql.filtered_page, *u, name, limit, offset);
        return page_reply(plural(k), record(k).json_rows(q), total, *p);
    });
}

Reply Registry::view(Kind k, const Call& c, std::string_view id) {
    return store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // Identifier and owner must both match, so there is at most one row, and another owner's
        // record looks like a missing one.
        std::vector<std::string> items = record(k).json_rows(db.run(sql_of(k).one, id, *u));
        if (items.empty()) return error_reply(404, std::string(singular(k)) + " not found");
        return Reply{200, std::move(items[0]), {}};
    });
}

Reply Registry::update(Kind k, const Call& c, std::string_view id) {
    auto v = parse_body(c.body);
    if (!v) return v.error();
    auto d = draft_of(k, *v, c.body);
    if (!d) return d.error();
    // The name and the metadata are replaced; a thing keeps its key.
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        if (k == Kind::Thing)
            db.run("UPDATE things SET name = ?, metadata = ? WHERE id = ? AND owner = ?", d->name,
                   d->metadata, id, *u);
        else
            db.run("UPDATE channels SET name = ?, metadata = ? WHERE id = ? AND owner = ?", d->name,
                   d->metadata, id, *u);
        // SQLite counts the rows matched even if their values stay the same, so repeating an
        // update still gives 200, and 0 means this owner has no such record.
        if (db.changes() == 0) return error_reply(404, std::string(singular(k)) + " not found");
        return empty_reply(200);
    });
}

Reply Registry::remove(Kind k, const Call& c, std::string_view id) {
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // What hangs off the record (connections, messages, configurations, certificates) goes with it,
        // and the owner's total follows: the schema sees to both.
        if (k == Kind::Thing)
            db.run("DELETE FROM things WHERE id = ? AND owner = ?", id, *u);
        else
            db.run("DELETE FROM channels WHERE id = ? AND owner = ?", id, *u);
        if (db.changes() == 0) return error_reply(404, std::string(singular(k)) + " not found");
        return empty_reply(204);
    });
}

Reply Registry::connect(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    // Copies the identifiers out of the parsed body. A missing, mistyped or empty list is refused;
    // with an empty one the loops below would connect nothing and still answer 200.
    auto ids = [&o](const char* key) -> OrRefusal<std::vector<std::string>> {
        const json::value* v = o->if_contains(key);
        if (v == nullptr || !v->is_array() || v->get_array().empty())
            return refuse(400, std::string(key) + " must be a non-empty array of identifiers");
        std::vector<std::string> out;
        for (const auto& e : v->get_array()) {
            if (!e.is_string()) return refuse(400, std::string(key) + " must hold strings");
            out.emplace_back(e.get_string());
        }
        return out;
    };
    auto chans = ids("channel_ids");
    if (!chans) return chans.error();
    auto things = ids("thing_ids");
    if (!things) return things.error();
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // Every identifier is checked before the first INSERT, so a single unknown one means no
        // connection is made.
        for (const auto& ch : *chans)
            if (!owned(db, Kind::Channel, ch, *u)) return error_reply(404, "channel not found: " + ch);
        for (const auto& t : *things)
            if (!owned(db, Kind::Thing, t, *u)) return error_reply(404, "thing not found: " + t);
        // Each channel is joined with each thing: 2 channels and 3 things make up to 6 rows. Pairs
        // already present hit the primary key and are ignored, so the same request can be
        // repeated.
        for (const auto& ch : *chans)
            for (const auto& t : *things)
                kConnection.write(db, kConnection.insert_or_ignore(), ch, t);
        return empty_reply(200);
    });
}

Reply Registry::disconnect(const Call& c, std::string_view channel, std::string_view thing) {
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // connections has no owner column, so ownership must be settled before the DELETE. Unlike
        // connect(), a second identical call is answered with 404.
        if (!owned(db, Kind::Channel, channel, *u) || !owned(db, Kind::Thing, thing, *u))
            return error_reply(404, "connection not found");
        db.run("DELETE FROM connections WHERE channel = ? AND thing = ?", channel, thing);
        if (db.changes() == 0) return error_reply(404, "connection not found");
        return empty_reply(204);
    });
}

Reply Registry::things_of(const Call& c, std::string_view channel) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    return store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // Neither statement below tests the owner; this check is what limits the listing to a
        // channel of the caller.
        if (!owned(db, Kind::Channel, channel, *u)) return error_reply(404, "channel not found");
        Stmt& t = db.run("SELECT count(*) FROM connections WHERE channel = ?", channel);
        const auto total = t.row() ? static_cast<std::uint64_t>(t.integer(0)) : 0;
        auto items = kThing.json_rows(db.run(sql_of(Kind::Thing).connected, channel,
                                             static_cast<std::int64_t>(p->limit),
                                             static_cast<std::int64_t>(p->offset)));
        return page_reply("things", items, total, *p);
    });
}

Reply Registry::channels_of(const Call& c, std::string_view thing) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    return store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        if (!owned(db, Kind::Thing, thing, *u)) return error_reply(404, "thing not found");
        // No total is kept for connections, so they are counted here; the index connections_thing
        // starts with thing and finds them directly.
        Stmt& t = db.run("SELECT count(*) FROM connections WHERE thing = ?", thing);
        const auto total = t.row() ? static_cast<std::uint64_t>(t.integer(0)) : 0;
        auto items = kChannel.json_rows(db.run(sql_of(Kind::Channel).connected, thing,
                                               static_cast<std::int64_t>(p->limit),
                                               static_cast<std::int64_t>(p->offset)));
        return page_reply("channels", items, total, *p);
    });
}

} // namespace qv::devserver
