/*
 * Keeps at most one configuration per thing and answers the requests that create, show, change,
 * delete, activate and fetch it. Handlers that use a body parse it before they open a store
 * transaction; the token is checked inside, together with ownership and the writes. view and fetch
 * select the same ten columns in the same order, because both hand their row to config_json, which
 * reads by position. fetch differs from the rest: Authorization carries the external key there,
 * and no user is looked up. Of these handlers only state writes to the connections table.
 */
#include "devserver/common.h"
#include "devserver/crypto.h"
#include "devserver/records.h"
#include "devserver/services.h"

namespace qv::devserver {
namespace {

// The configuration as the service shows it: channels both as identifiers and as full records, and
// the thing's key from the platform. `c` stands on a row of the configs columns in table order.
std::string config_json(Db& db, Stmt& c) {
    // The two queries below have SQL texts of their own and so run on other statements, which
    // leaves the row under c in place. Running c's own SQL text in here would reset it.
    const std::string thing = c.str(0);
    std::string o = "{";
    // A size above 1 means that a member already follows the brace, so only then is a comma due.
    // value_json is inserted as it is, so plain text has to go through quote first.
    auto put = [&o](std::string_view key, std::string_view value_json) {
        if (o.size() > 1) o += ',';
        o += quote(key) + ":" + std::string(value_json);
    };
    // Drops empty texts: a configuration without a name has no name member at all, whereas
    // external_id, external_key and state appear whatever they hold.
    auto put_text = [&](std::string_view key, std::string_view v) {
        if (!v.empty()) put(key, quote(v));
    };
    put_text("thing_id", c.view(1));
    // The left join keeps a listed channel that has no row in channels: its identifier goes into
    // ids, while the null in column 1 keeps it out of records. Two listed channels of which one
    // has a row give two entries in channels and one in quorvane_channels.
    std::vector<std::string> ids, records;
    static const std::string channels = "SELECT cc.channel, " + kChannel.shown("ch") +
                                        " FROM config_channels cc LEFT JOIN channels ch ON ch.id = cc.channel"
                                        " WHERE cc.thing = ? ORDER BY cc.pos";
    for (Stmt& q = db.run(channels, thing); q.row(); q.next()) {
        ids.push_back(quote(q.view(0)));
        if (!q.is_null(1)) records.push_back(kChannel.json(q, 1));
    }
    if (!ids.empty()) put("channels", json_array(ids));
    put("external_id", quote(c.view(2)));
    put("external_key", quote(c.view(3)));
    put("quorvane_id", quote(thing));
    if (!records.empty()) put("quorvane_channels", json_array(records));
    if (Stmt& k = db.run("SELECT key FROM things WHERE id = ?", thing); k.row())
        put("quorvane_key", quote(k.view(0)));
    put_text("name", c.view(4));
    put_text("client_cert", c.view(6));
    put_text("client_key", c.view(7));
    put_text("ca_cert", c.view(8));
    put_text("content", c.view(5));
    put("state", std::to_string(c.integer(9)));
    return o + "}";
}

// The members that a request may set; `add` also reads the identities.
struct Fields {
    // A text is empty when the request omits it, sends null or sends "", so the handlers cannot
    // tell these cases apart.
    std::string thing_id, external_id, external_key, qv_thing, name, content, client_cert, client_key,
        ca_cert;
    // No value means that the request named no channels, an empty vector that it sent []. update
    // keeps the old list in the first case and clears it in the second.
    std::optional<std::vector<std::string>> channels;
};

// Stops at the first member of the wrong kind and returns its refusal. Which members are required
// is left to the caller: add insists on the identities, update does not.
OrRefusal<Fields> fields_of(std::string_view body) {
    auto o = parse_object(body);
    if (!o) return std::unexpected(o.error());
    Fields f;
    std::pair<const char*, std::string*> texts[] = {{"thing_id", &f.thing_id},
                                                    {"external_id", &f.external_id},
                                                    {"external_key", &f.external_key},
                                                    {"quorvane_id", &f.qv_thing},
                                                    {"name", &f.name},
                                                    {"content", &f.content},
                                                    {"client_cert", &f.client_cert},
                                                    {"client_key", &f.client_key},
                                                    {"ca_cert", &f.ca_cert}};
    for (auto& [key, out] : texts) {
        auto v = text_field(*o, key);
        if (!v) return std::unexpected(v.error());
        *out = std::move(*v);
    }
    // null counts as missing. One element that is not a string refuses the whole list, so ["a", 1]
    // gives 400 and not a list of one.
    if (const json::value* v = o->if_contains("channels"); v != nullptr && !v->is_null()) {
        if (!v->is_array()) return refuse(400, "channels must be an array of channel identifiers");
        std::vector<std::string> ids;
        for (const auto& e : v->get_array()) {
            if (!e.is_string()) return refuse(400, "channels must be an array of channel identifiers");
            ids.emplace_back(e.get_string());
        }
        f.channels = std::move(ids);
    }
    return f;
}

// Every listed channel must be the user's; the refusal names the first that is not.
std::optional<Reply> check_channels(Db& db, const std::vector<std::string>& ids, const std::string& owner) {
    // An empty list passes. Another user's channel gets the same 404 as one that does not exist.
    for (const auto& id : ids)
        if (!db.run("SELECT 1 FROM channels WHERE id = ? AND owner = ?", id, owner).row())
            return error_reply(404, "channel not found: " + id);
    return std::nullopt;
}

// False for an unknown configuration and for another user's alike. The writes in update, remove
// and state match on the thing alone, so they depend on this check being made first in the same
// transaction.
bool owned_config(Db& db, std::string_view id, const std::string& owner) {
    return db.run("SELECT 1 FROM configs WHERE thing = ? AND owner = ?", id, owner).row();
}

// Replaces the whole list: the old rows go first, then positions count up from 0 in the order
// given. The list b, a is stored as b at 0 and a at 1, and config_json sorts by pos to show it
// that way again. Ownership is not looked at here, so check_channels has to run before.
void set_channels(Db& db, const std::string& thing, const std::vector<std::string>& ids) {
    db.run("DELETE FROM config_channels WHERE thing = ?", thing);
    std::int64_t pos = 0;
    for (const auto& id : ids)
        kConfigChannel.write(db, kConfigChannel.insert(), thing, pos++, id);
}

} // namespace

// The refusals all come before the first insert, so a refused request has written nothing.
// external_id must be unused across all users, not just the caller's own configurations, because
// fetch finds the row by it alone.
Reply Bootstrap::add(const Call& c) {
    auto f = fields_of(c.body);
    if (!f) return f.error();
    if (f->qv_thing.empty()) return error_reply(400, "quorvane_id is required");
    if (f->external_id.empty() || f->external_key.empty())
        return error_reply(400, "external_id and external_key are required");
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        if (!db.run("SELECT 1 FROM things WHERE id = ? AND owner = ?", f->qv_thing, *u).row())
            return error_reply(404, "thing not found");
        const std::vector<std::string> chans = f->channels.value_or(std::vector<std::string>{});
        if (auto r = check_channels(db, chans, *u)) return *r;
        if (db.run("SELECT 1 FROM configs WHERE thing = ?", f->qv_thing).row())
            return error_reply(409, "the thing already has a configuration");
        if (db.run("SELECT 1 FROM configs WHERE external_id = ?", f->external_id).row())
            return error_reply(409, "external_id already in use");
        // The final 0 is the state: a new configuration starts inactive, and its channels are only
        // listed, not connected, until state sets it to 1.
        kConfig.write(db, kConfig.insert(), f->qv_thing, *u, f->thing_id, f->external_id, f->external_key,
                      f->name, f->content, f->client_cert, f->client_key, f->ca_cert, 0);
        set_channels(db, f->qv_thing, chans);
        return empty_reply(201, {{"Location", "/things/configs/" + f->qv_thing}});
    });
}

Reply Bootstrap::view(const Call& c, std::string_view id) {
    return store_.read([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        // config_json relies on this column order: thing is 0, content 5, state 9. The owner in
        // the condition turns another user's configuration into a 404.
        Stmt& q = db.run("SELECT thing, thing_id, external_id, external_key, name, content, client_cert,"
                         " client_key, ca_cert, state FROM configs WHERE thing = ? AND owner = ?",
                         id, *u);
        if (!q.row()) return error_reply(404, "configuration not found");
        return Reply{200, config_json(db, q), {}};
    });
}

// A text missing from the body is stored as empty, so a request with only a name clears the
// content and the three certificate fields. Channels behave differently: without that member the
// stored list stays.
Reply Bootstrap::update(const Call& c, std::string_view id) {
    auto f = fields_of(c.body);
    if (!f) return f.error();
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        if (!owned_config(db, id, *u)) return error_reply(404, "configuration not found");
        if (f->channels)
            if (auto r = check_channels(db, *f->channels, *u)) return *r;
        // The identities (quorvane_id, external_id, external_key) stay; the rest is replaced.
        db.run("UPDATE configs SET name = ?, content = ?, client_cert = ?, client_key = ?, ca_cert = ?"
               " WHERE thing = ?",
               f->name, f->content, f->client_cert, f->client_key, f->ca_cert, id);
        if (f->channels) set_channels(db, std::string(id), *f->channels);
        return empty_reply(200);
    });
}

Reply Bootstrap::remove(const Call& c, std::string_view id) {
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        if (!owned_config(db, id, *u)) return error_reply(404, "configuration not found");
        db.run("DELETE FROM configs WHERE thing = ?", id); // its channels go with it
        return empty_reply(204);
    });
}

// Writes the state and adjusts the connections with it. Activating twice adds nothing, since
// INSERT OR IGNORE passes over rows that exist, and the join leaves out listed channels without a
// row in channels. Deactivating removes the thing's connections to the listed channels and leaves
// those to other channels.
Reply Bootstrap::state(const Call& c, std::string_view id) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    // This default also serves a missing or null state, so the body {} deactivates.
    std::int64_t st = 0;
    if (const json::value* v = o->if_contains("state"); v != nullptr && !v->is_null()) {
        if (!v->is_int64() && !v->is_uint64())
            return error_reply(400, "state must be 0 (inactive) or 1 (active)");
        // The parser delivers an integer above INT64_MAX as unsigned; mapped to -1, it fails the
        // range check below. So 9223372036854775808 is refused and does not wrap around, while 1.0
        // is a double and was refused above.
        st = v->is_int64() ? v->get_int64() : -1;
    }
    if (st != 0 && st != 1) return error_reply(400, "state must be 0 (inactive) or 1 (active)");
    return store_.write([&](Db& db) {
        auto u = authenticate(db, c.authorization);
        if (!u) return u.error();
        if (!owned_config(db, id, *u)) return error_reply(404, "configuration not found");
        // An active configuration connects its thing to its channels; deactivating disconnects them.
        if (st == 1)
            db.run("INSERT OR IGNORE INTO connections SELECT cc.channel, cc.thing FROM config_channels cc"
                   " JOIN channels ch ON ch.id = cc.channel WHERE cc.thing = ?",
                   id);
        else
            db.run("DELETE FROM connections WHERE thing = ?1 AND channel IN"
                   " (SELECT channel FROM config_channels WHERE thing = ?1)",
                   id);
        db.run("UPDATE configs SET state = ? WHERE thing = ?", st, id);
        return empty_reply(200);
    });
}

Reply Bootstrap::fetch(const Call& c, std::string_view external_id) {
    if (c.authorization.empty()) return error_reply(401, "missing external key");
    return store_.read([&](Db& db) {
        // external_id alone picks the row, which works because add refuses one already in use. The
        // key in column 3 is read only once row() has confirmed that there is a row.
        Stmt& q = db.run("SELECT thing, thing_id, external_id, external_key, name, content, client_cert,"
                         " client_key, ca_cert, state FROM configs WHERE external_id = ?",
                         external_id);
        // A wrong key and an unknown identity look alike.
        if (!q.row() || !equal_ct(q.view(3), c.authorization))
            return error_reply(404, "configuration not found");
        return Reply{200, config_json(db, q), {}};
    });
}

} // namespace qv::devserver
