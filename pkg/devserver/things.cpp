/*
 * Serves things and channels, and the connections between them, from the State that the store
 * guards. A Kind argument picks which of the two record types a handler works on, so both share
 * one path: read the request, lock the store, authenticate, check the owner, change the maps,
 * save, reply. Request bodies are checked before the lock is taken, and a request refused by one
 * of the checks leaves the records as they were. A record of another user gets the same 404 as one
 * that does not exist.
 */
#include "pkg/devserver/common.h"
#include "pkg/devserver/crypto.h"
#include "pkg/devserver/services.h"

#include <algorithm>

namespace qv::devserver {
namespace {

using Kind = Things::Kind;

const char* plural(Kind k) {
    return k == Kind::Thing ? "things" : "channels";
}
const char* singular(Kind k) {
    return k == Kind::Thing ? "thing" : "channel";
}

// The editable members of a thing or channel as a request gives them.
struct Draft {
    // An empty key asks create_all to generate one; for a channel it stays empty and unused.
    std::string name, key;
    json::object metadata;
};

// Checks one element of a request and moves its fields into a Draft; the first bad field ends the
// work with that field's error. The key is read for things only, so a "key" member sent with a
// channel is ignored.
Outcome<Draft> draft_of(Kind k, const json::value& v) {
    if (!v.is_object()) return refuse(400, std::string("each ") + singular(k) + " must be a JSON object");
    const json::object& o = v.get_object();
    Draft d;
    auto name = text_field(o, "name");
    if (!name) return std::unexpected(name.error());
    d.name = std::move(*name);
    if (k == Kind::Thing) {
        auto key = text_field(o, "key");
        if (!key) return std::unexpected(key.error());
        d.key = std::move(*key);
    }
    auto md = object_field(o, "metadata");
    if (!md) return std::unexpected(md.error());
    d.metadata = std::move(*md);
    return d;
}

// Creates every draft or none: keys must be new, also among the drafts themselves.
Outcome<json::array> create_all(State& s, Kind k, const std::string& owner, std::vector<Draft>& drafts) {
    // Two passes: the first fills in and checks every key, the second writes, so a clash in the
    // last draft leaves the maps untouched. With the keys "a", "b", "a" the third insert into seen
    // reports false and nothing is created. Channels have no key and skip the first pass.
    if (k == Kind::Thing) {
        std::set<std::string> seen;
        for (auto& d : drafts) {
            if (d.key.empty()) d.key = uuid4();
            // The index holds digests of the keys, so each lookup has to hash the key first;
            // remove() computes the same digest to find the entry again.
            std::string digest = sha256_hex(d.key);
            if (s.thing_key.contains(digest) || !seen.insert(digest).second)
                return refuse(409, "thing key already in use");
        }
    }
    json::array out;
    for (auto& d : drafts) {
        std::string id = uuid4();
        if (k == Kind::Thing) {
            // Things and channels draw from the same counter. It records the order of creation,
            // which the maps, sorted by random id, do not keep.
            ThingRec t{id, owner, std::move(d.name), std::move(d.key), std::move(d.metadata), s.next_seq++};
            s.thing_key[sha256_hex(t.key)] = id;
            // The JSON has to be built before the next line, which moves the record's fields away
            // into the map.
            out.push_back(thing_json(t));
            s.things[id] = std::move(t);
        } else {
            ChannelRec c{id, owner, std::move(d.name), std::move(d.metadata), s.next_seq++};
            out.push_back(channel_json(c));
            s.channels[id] = std::move(c);
        }
    }
    return out;
}

// Gives nullptr both for a missing id and for a record of another owner, so the handlers answer
// the two alike. The pointer leads into the map itself: use it only while the store is locked and
// before the record is erased.
template <class Rec>
Rec* owned(std::map<std::string, Rec>& m, std::string_view id, const std::string& owner) {
    auto it = m.find(std::string(id));
    return it == m.end() || it->second.owner != owner ? nullptr : &it->second;
}

// A page of records in creation order, in the page envelope.
template <class Rec, class ToJson>
Reply page_reply(const char* key, std::vector<const Rec*> recs, const Page& p, ToJson to_json) {
    std::sort(recs.begin(), recs.end(), [](const Rec* a, const Rec* b) { return a->seq < b->seq; });
    json::array items;
    // An offset at or past the end gives an empty page, while total still counts all the records
    // passed in. With 25 records, offset 20 and limit 10, i runs from 20 to 24 and five items go
    // out.
    for (std::uint64_t i = p.offset; i < recs.size() && items.size() < p.limit; ++i)
        items.push_back(to_json(*recs[i]));
    return json_reply(200, json::object{{key, std::move(items)},
                                        {"total", static_cast<std::uint64_t>(recs.size())},
                                        {"offset", p.offset},
                                        {"limit", p.limit}});
}

constexpr std::uint64_t kDefaultLimit = 10;

// Drops everything that refers to a thing or a channel that is going away.
void forget(State& s, Kind k, const std::string& id) {
    // A connection is a pair of channel id and thing id, in that order, so a thing is matched
    // against the second half and a channel against the first.
    std::erase_if(s.connections,
                  [&](const auto& c) { return (k == Kind::Thing ? c.second : c.first) == id; });
    if (k == Kind::Thing) {
        s.configs.erase(id);
        std::erase_if(s.certs, [&](const CertRec& c) { return c.thing_id == id; });
    } else {
        s.messages.erase(id);
        // Configs are kept by thing id, so they outlive a channel; only its id is struck from
        // their channel lists.
        for (auto& [tid, cfg] : s.configs)
            std::erase(cfg.channels, id);
    }
}

} // namespace

// Passes a vector of one draft to create_all, so single and bulk creation follow the same key
// rules. The reply has no body: the new id is read back from the JSON that create_all made and
// ends the Location path, after "/things/" or "/channels/".
Reply Things::create(Kind k, const Call& c) {
    auto v = parse_body(c.body);
    if (!v) return v.error();
    auto d = draft_of(k, *v);
    if (!d) return d.error();
    std::vector<Draft> drafts{std::move(*d)};
    auto lk = store_.lock();
    auto u = authenticate(lk.state(), c.authorization);
    if (!u) return u.error();
    auto made = create_all(lk.state(), k, (*u)->id, drafts);
    if (!made) return made.error();
    if (Error e = lk.save()) return save_failed(e);
    const std::string id(made->at(0).as_object().at("id").as_string());
    return empty_reply(201, {{"Location", std::string("/") + plural(k) + "/" + id}});
}

// One bad element refuses the whole array before the store is locked. An empty array creates
// nothing, yet the caller is still authenticated and gets 201 with an empty list.
Reply Things::create_bulk(Kind k, const Call& c) {
    auto v = parse_body(c.body);
    if (!v) return v.error();
    if (!v->is_array()) return error_reply(400, "the body must be a JSON array");
    std::vector<Draft> drafts;
    for (const auto& e : v->get_array()) {
        auto d = draft_of(k, e);
        if (!d) return d.error();
        drafts.push_back(std::move(*d));
    }
    auto lk = store_.lock();
    auto u = authenticate(lk.state(), c.authorization);
    if (!u) return u.error();
    auto made = create_all(lk.state(), k, (*u)->id, drafts);
    if (!made) return made.error();
    if (Error e = lk.save()) return save_failed(e);
    return json_reply(201, json::object{{plural(k), std::move(*made)}});
}

Reply Things::list(Kind k, const Call& c) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    auto it = c.query.find("name");
    const std::string name = it == c.query.end() ? std::string() : it->second;
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    const std::string& owner = (*u)->id;
    // Works on either map by taking the record type from its mapped_type. The pointers it gathers
    // lead into the map, so the lock must stay held until page_reply has turned them into JSON.
    auto select = [&](const auto& m) {
        std::vector<const typename std::decay_t<decltype(m)>::mapped_type*> out;
        for (const auto& [id, r] : m)
            if (r.owner == owner && contains_ci(r.name, name)) out.push_back(&r);
        return out;
    };
    if (k == Kind::Thing) return page_reply("things", select(s.things), *p, thing_json);
    return page_reply("channels", select(s.channels), *p, channel_json);
}

Reply Things::view(Kind k, const Call& c, std::string_view id) {
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    // A thing that is not found leaves this branch without a reply and reaches the 404 at the end,
    // which both kinds share.
    if (k == Kind::Thing) {
        if (const ThingRec* t = owned(s.things, id, (*u)->id)) return json_reply(200, thing_json(*t));
    } else if (const ChannelRec* ch = owned(s.channels, id, (*u)->id)) {
        return json_reply(200, channel_json(*ch));
    }
    return error_reply(404, std::string(singular(k)) + " not found");
}

Reply Things::update(Kind k, const Call& c, std::string_view id) {
    auto v = parse_body(c.body);
    if (!v) return v.error();
    auto d = draft_of(k, *v);
    if (!d) return d.error();
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    // The name and the metadata are replaced; a thing keeps its key.
    if (k == Kind::Thing) {
        ThingRec* t = owned(s.things, id, (*u)->id);
        if (t == nullptr) return error_reply(404, "thing not found");
        // The id, owner and seq are left alone, so an updated record keeps its place in the lists.
        t->name = std::move(d->name);
        t->metadata = std::move(d->metadata);
    } else {
        ChannelRec* ch = owned(s.channels, id, (*u)->id);
        if (ch == nullptr) return error_reply(404, "channel not found");
        ch->name = std::move(d->name);
        ch->metadata = std::move(d->metadata);
    }
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(200);
}

Reply Things::remove(Kind k, const Call& c, std::string_view id) {
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    const std::string key(id);
    if (k == Kind::Thing) {
        ThingRec* t = owned(s.things, id, (*u)->id);
        if (t == nullptr) return error_reply(404, "thing not found");
        // The index entry has to go first, while t is still valid: erasing the record destroys the
        // key the digest is made from. Without this step the key would stay taken after its thing
        // is gone.
        s.thing_key.erase(sha256_hex(t->key));
        s.things.erase(key);
    } else {
        if (owned(s.channels, id, (*u)->id) == nullptr) return error_reply(404, "channel not found");
        s.channels.erase(key);
    }
    // Runs under the same lock and before the save, so the state is saved without references to
    // the removed record.
    forget(s, k, key);
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(204);
}

// Connects every listed channel with every listed thing: 2 channels and 3 things make 6 pairs. All
// the ids are checked before the first pair is inserted, so one unknown id means that nothing is
// connected.
Reply Things::connect(const Call& c) {
    auto o = parse_object(c.body);
    if (!o) return o.error();
    // Reads a required list of ids. The key goes into the message, so the caller learns which of
    // the two lists was refused.
    auto ids = [&o](const char* key) -> Outcome<std::vector<std::string>> {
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
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    for (const auto& ch : *chans)
        if (owned(s.channels, ch, (*u)->id) == nullptr) return error_reply(404, "channel not found: " + ch);
    for (const auto& t : *things)
        if (owned(s.things, t, (*u)->id) == nullptr) return error_reply(404, "thing not found: " + t);
    for (const auto& ch : *chans)
        for (const auto& t : *things)
            s.connections.emplace(ch, t);
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(200);
}

Reply Things::disconnect(const Call& c, std::string_view channel, std::string_view thing) {
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    // The order of the operands matters: || stops at the first true one, so the erase runs only
    // after both records have proved to be the caller's. An erase count of 0 means the two were
    // not connected.
    if (owned(s.channels, channel, (*u)->id) == nullptr || owned(s.things, thing, (*u)->id) == nullptr ||
        s.connections.erase({std::string(channel), std::string(thing)}) == 0)
        return error_reply(404, "connection not found");
    if (Error e = lk.save()) return save_failed(e);
    return empty_reply(204);
}

Reply Things::things_of(const Call& c, std::string_view channel) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    if (owned(s.channels, channel, (*u)->id) == nullptr) return error_reply(404, "channel not found");
    std::vector<const ThingRec*> recs;
    const std::string ch(channel);
    // Pairs are sorted by channel first, so the search starts at this channel's first pair and the
    // loop ends where another channel begins. The rest of the connections are not visited.
    for (auto it = s.connections.lower_bound({ch, ""}); it != s.connections.end() && it->first == ch; ++it)
        if (auto t = s.things.find(it->second); t != s.things.end()) recs.push_back(&t->second);
    return page_reply("things", std::move(recs), *p, thing_json);
}

Reply Things::channels_of(const Call& c, std::string_view thing) {
    auto p = page_of(c, kDefaultLimit);
    if (!p) return p.error();
    auto lk = store_.lock();
    State& s = lk.state();
    auto u = authenticate(s, c.authorization);
    if (!u) return u.error();
    if (owned(s.things, thing, (*u)->id) == nullptr) return error_reply(404, "thing not found");
    std::vector<const ChannelRec*> recs;
    // The thing is the second half of the pair, so the sort order is no help here and all
    // connections are scanned, those of other users included.
    for (const auto& [ch, t] : s.connections)
        if (t == thing)
            if (auto it = s.channels.find(ch); it != s.channels.end()) recs.push_back(&it->second);
    return page_reply("channels", std::move(recs), *p, channel_json);
}

} // namespace qv::devserver
