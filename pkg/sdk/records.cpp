// JSON forms of the users, things, channels and connections records.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {

json::value stringList(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    json::array a;
    a.reserve(list->size());
    for (const auto& s : *list)
        a.emplace_back(s);
    return a;
}

template <class T> json::value recordList(const std::optional<std::vector<T>>& list) {
    if (!list) return nullptr;
    json::array a;
    a.reserve(list->size());
    for (const auto& r : *list)
        a.push_back(to_json(r));
    return a;
}

template <class T> Error decodeElement(const json::value& v, T& out) {
    return from_json(v, out);
}

// A list of records under `key` of a bulk creation response: no list gives an empty one.
template <class T>
Error bulkList(const json::value& v, std::string_view what, std::string_view key, std::vector<T>& out) {
    auto rec = json::as_record(v, what);
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    std::optional<std::vector<T>> list;
    if (Error e = json::get_list(**rec, key, list, decodeElement<T>)) return e;
    if (list) out = std::move(*list);
    return {};
}

} // namespace

void putPage(json::object& o, const pageRes& p) {
    o.emplace("total", p.Total);
    o.emplace("offset", p.Offset);
    o.emplace("limit", p.Limit);
}

Error getPage(const json::object& o, pageRes& p) {
    if (Error e = json::get(o, "total", p.Total)) return e;
    if (Error e = json::get(o, "offset", p.Offset)) return e;
    return json::get(o, "limit", p.Limit);
}

json::value to_json(const User& u) {
    json::object o;
    json::put_if(o, "id", u.ID);
    json::put_if(o, "email", u.Email);
    json::put_if(o, "password", u.Password);
    json::put_if(o, "metadata", u.Metadata);
    return o;
}

Error from_json(const json::value& v, User& u) {
    auto rec = json::as_record(v, "user");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    const json::object& o = **rec;
    if (Error e = json::get(o, "id", u.ID)) return e;
    if (Error e = json::get(o, "email", u.Email)) return e;
    if (Error e = json::get(o, "password", u.Password)) return e;
    return json::get(o, "metadata", u.Metadata);
}

Error from_json(const json::value& v, tokenRes& r) {
    auto rec = json::as_record(v, "token");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    return json::get(**rec, "token", r.Token);
}

json::value to_json(const UserPasswordReq& r) {
    json::object o;
    json::put_if(o, "old_password", r.OldPassword);
    json::put_if(o, "password", r.Password);
    return o;
}

json::value to_json(const Thing& t) {
    json::object o;
    json::put_if(o, "id", t.ID);
    json::put_if(o, "name", t.Name);
    json::put_if(o, "key", t.Key);
    json::put_if(o, "metadata", t.Metadata);
    return o;
}

Error from_json(const json::value& v, Thing& t) {
    auto rec = json::as_record(v, "thing");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    const json::object& o = **rec;
    if (Error e = json::get(o, "id", t.ID)) return e;
    if (Error e = json::get(o, "name", t.Name)) return e;
    if (Error e = json::get(o, "key", t.Key)) return e;
    return json::get(o, "metadata", t.Metadata);
}

json::value to_json(const ThingsPage& p) {
    json::object o;
    o.emplace("things", recordList(p.Things));
    putPage(o, p);
    return o;
}

Error from_json(const json::value& v, ThingsPage& p) {
    auto rec = json::as_record(v, "things page");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    if (Error e = json::get_list(**rec, "things", p.Things, decodeElement<Thing>)) return e;
    return getPage(**rec, p);
}

Error from_json(const json::value& v, createThingsRes& r) {
    return bulkList(v, "created things", "things", r.Things);
}

json::value to_json(const Channel& c) {
    json::object o;
    json::put_if(o, "id", c.ID);
    json::put_if(o, "name", c.Name);
    json::put_if(o, "metadata", c.Metadata);
    return o;
}

Error from_json(const json::value& v, Channel& c) {
    auto rec = json::as_record(v, "channel");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    const json::object& o = **rec;
    if (Error e = json::get(o, "id", c.ID)) return e;
    if (Error e = json::get(o, "name", c.Name)) return e;
    return json::get(o, "metadata", c.Metadata);
}

json::value to_json(const ChannelsPage& p) {
    json::object o;
    o.emplace("channels", recordList(p.Channels));
    putPage(o, p);
    return o;
}

Error from_json(const json::value& v, ChannelsPage& p) {
    auto rec = json::as_record(v, "channels page");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    if (Error e = json::get_list(**rec, "channels", p.Channels, decodeElement<Channel>)) return e;
    return getPage(**rec, p);
}

Error from_json(const json::value& v, createChannelsRes& r) {
    return bulkList(v, "created channels", "channels", r.Channels);
}

json::value to_json(const ConnectionIDs& c) {
    json::object o;
    o.emplace("channel_ids", stringList(c.ChannelIDs));
    o.emplace("thing_ids", stringList(c.ThingIDs));
    return o;
}

Error from_json(const json::value& v, ConnectionIDs& c) {
    auto rec = json::as_record(v, "connections");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    if (Error e = json::get(**rec, "channel_ids", c.ChannelIDs)) return e;
    return json::get(**rec, "thing_ids", c.ThingIDs);
}

} // namespace qv::sdk
