/*
 * Keeps one configuration per thing in the shared store and serves it in two ways. A signed-in
 * owner adds, views, updates, removes or switches it, while fetch hands it to a caller that
 * presents the configuration's own external key. The owner's calls that take a body parse it
 * before taking the lock; then they authenticate, check ownership, change the state and save.
 * Configurations are keyed by the thing's identifier, and records are used through pointers and
 * references into the locked state, so the lock is held until the handler returns.
 */
#include "pkg/devserver/common.h"
#include "pkg/devserver/crypto.h"
#include "pkg/devserver/services.h"

namespace qv::devserver {
namespace {

// The configuration as the service shows it: channels both as identifiers and as full records, and
// the thing's key from the platform.
json::object config_json(const State& s, const ConfigRec& c) {
    json::object o;
    if (!c.thing_id.empty()) o["thing_id"] = c.thing_id;
    json::array ids, records;
    for (const auto& id : c.channels) {
        ids.push_back(json::string(id));
        // A channel missing from the store keeps its identifier in "channels" but gets no full
        // record, so the two lists can differ in length.
        if (auto it = s.channels.find(id); it != s.channels.end())
            records.push_back(channel_json(it->second));
    }
    if (!ids.empty()) o["channels"] = std::move(ids);
    o["external_id"] = c.external_id;
    o["external_key"] = c.external_key;
    o["quorvane_id"] = c.qv_thing;
    if (!records.empty()) o["quorvane_channels"] = std::move(records);
    // Looked up at each call and not stored in the configuration, so the answer carries the key
    // the thing has now.
    if (auto t = s.things.find(c.qv_thing); t != s.things.end()) o["quorvane_key"] = t->second.key;
    auto put = [&o](const char* k, const std::string& v) {
        if (!v.empty()) o[k] = v;
    };
    put("name", c.name);
    put("client_cert", c.client_cert);
    put("client_key", c.client_key);
    put("ca_cert", c.ca_cert);
    put("content", c.content);
    o["state"] = c.state;
    return o;
}

// The members that a request may set; `add` also reads the identities.
struct Fields {
    std::string thing_id, external_id, external_key, qv_thing, name, content, client_cert, client_key,
        ca_cert;
    // Empty when the request has no channels or null, which is different from an empty list:
    // update keeps the old channels in the first case and clears them in the second.
    std::optional<std::vector<std::string>> channels;
};

Outcome<Fields> fields_of(std::string_view body) {
    auto o = parse_object(body);
    if (!o) return std::unexpected(o.error());
    Fields f;
    // Pairs each JSON member with the string it fills. The pointers aim into `f`, so it must stay
    // in place until the loop ends.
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
    if (const json::value* v = o->if_contains("channels"); v != nullptr && !v->is_null()) {
        if (!v->is_array()) return refuse(400, "channels must be an array of channel identifiers");
        std::vector<std::string> ids;
        for (const auto& e : v->get_array()) {
            if (!e.is_string()) return refuse(400, "channels must be an array of channel identifiers");
            ids.emplace_back(e.get_string());
        }
        // Assigned only after each element has proved to be a string.
        f.channels = std::move(ids);
    }
    return f;
}

// Every listed channel must be the user's.
Reply* check_channels(const State& s, const std::vector<std::string>& ids, const std::string& owner,
                      Reply& r) {
    // Returns null when the list passes, otherwise the address of `r`, filled with the refusal. A
    // missing channel and another user's get the same answer.
    for (const auto& id : ids) {
        auto it = s.channels.find(id);
        if (it == s.channels.end() || it->second.owner != owner) {
            r = error_reply(404, "channel not found: " + id);
            return &r;
        }
    }
    return nullptr;
}

// Null covers both an unknown configuration and someone else's. The pointer leads into s.configs,
// so it holds only under the lock and until the entry is erased.
ConfigRec* owned_config(State& s, std::string_view id, const std::string& owner) {
    auto it = s.configs.find(std::string(id));
    return it == s.configs.end() || it->second.owner != owner ? nullptr : &it->second;
}

} // namespace

Reply Bootstrap::add(const Call& c) {
    auto f = fields_of(c.body);
    if (!f) return f.error();
    if (f->qv_thing.empty()) return error_reply(400, "quorvane_id is required");
    if (f->external_id.empty() || f->external_key.empty())
        return error_reply(400, "external_id and external_key are required");
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    const std::string& owner = (*u)->id;
    auto t = s.things.find(f->qv_thing);
    if (t == s.things.end() || t->second.owner != owner) return error_reply(404, "thing not found");
    std::vector<std::string> chans = f->channels.value_or(std::vector<std::string>{});
    Reply r;
    if (check_channels(s, chans, owner, r)) return r;
    if (s.configs.contains(f->qv_thing)) return error_reply(409, "the thing already has a configuration");
    // Checked across all owners, because fetch finds a configuration by external_id alone.
    for (const auto& [id, cfg] : s.configs)
        if (cfg.external_id == f->external_id) return error_reply(409, "external_id already in use");
    // The values are matched to ConfigRec's members by position, so their order must follow its
    // declaration. The final 0 is the inactive state; connections are made later, through `state`.
    ConfigRec cfg{f->qv_thing, owner,          f->thing_id,   f->external_id, f->external_key,  f->name,
                  f->content,  f->client_cert, f->client_key, f->ca_cert,     std::move(chans), 0};
    // Copied out before cfg is moved, as it serves both as the map key and in the Location header.
    const std::string id = cfg.qv_thing;
    s.configs[id] = std::move(cfg);
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(201, {{"Location", "/things/configs/" + id}});
}

Reply Bootstrap::view(const Call& c, std::string_view id) {
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    const ConfigRec* cfg = owned_config(s, id, (*u)->id);
    if (cfg == nullptr) return error_reply(404, "configuration not found");
    return json_reply(200, config_json(s, *cfg));
}

Reply Bootstrap::update(const Call& c, std::string_view id) {
    auto f = fields_of(c.body);
    if (!f) return f.error();
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    ConfigRec* cfg = owned_config(s, id, (*u)->id);
    if (cfg == nullptr) return error_reply(404, "configuration not found");
    Reply r;
    // Channels are checked before the first assignment, so a refused request leaves the
    // configuration untouched.
    if (f->channels && check_channels(s, *f->channels, (*u)->id, r)) return r;
    // The identities (quorvane_id, external_id, external_key) stay; the rest is replaced.
    cfg->name = std::move(f->name);
    cfg->content = std::move(f->content);
    cfg->client_cert = std::move(f->client_cert);
    cfg->client_key = std::move(f->client_key);
    cfg->ca_cert = std::move(f->ca_cert);
    if (f->channels) cfg->channels = std::move(*f->channels);
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(200);
}

Reply Bootstrap::remove(const Call& c, std::string_view id) {
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    // The pointer is tested but not kept, since the erase below would leave it dangling.
    if (owned_config(s, id, (*u)->id) == nullptr) return error_reply(404, "configuration not found");
    s.configs.erase(std::string(id));
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(204);
}

Reply Bootstrap::state(const Call& c, std::string_view id) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    // A missing or null "state" leaves this 0, so an empty object deactivates the configuration.
    std::int64_t st = 0;
    if (const json::value* v = o->if_contains("state"); v != nullptr && !v->is_null()) {
        if (!v->is_int64() && !v->is_uint64())
            return error_reply(400, "state must be 0 (inactive) or 1 (active)");
        // The parser uses the unsigned kind for integers too large for int64, such as
        // 9223372036854775808, so those become -1 and fail the range check. A value written as 1.0
        // is a double and was refused above.
        st = v->is_int64() ? v->get_int64() : -1;
    }
    if (st != 0 && st != 1) return error_reply(400, "state must be 0 (inactive) or 1 (active)");
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    ConfigRec* cfg = owned_config(s, id, (*u)->id);
    if (cfg == nullptr) return error_reply(404, "configuration not found");
    // An active configuration connects its thing to its channels; deactivating disconnects them.
    for (const auto& ch : cfg->channels) {
        // Channels gone from the store are passed over, so activating makes no connection to a
        // channel that does not exist.
        if (!s.channels.contains(ch)) continue;
        if (st == 1)
            s.connections.emplace(ch, cfg->qv_thing);
        else
            s.connections.erase({ch, cfg->qv_thing});
    }
    cfg->state = st;
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(200);
}

Reply Bootstrap::fetch(const Call& c, std::string_view external_id) {
    // Here the authorization is compared with the configuration's external key, and no user is
    // looked up.
    if (c.authorization.empty()) return error_reply(401, "missing external key");
    auto lk = store_.lock();
    State& s = lk.state();
    // A scan is needed because the map is keyed by thing. Since add keeps external_id unique, a
    // wrong key can end the search at once. Inactive configurations are served too, with their
    // state in the reply.
    for (const auto& [id, cfg] : s.configs)
        if (cfg.external_id == external_id) {
            if (!equal_ct(cfg.external_key, c.authorization)) break;
            return json_reply(200, config_json(s, cfg));
        }
    // A wrong key and an unknown identity look alike.
    return error_reply(404, "configuration not found");
}

} // namespace qv::devserver
