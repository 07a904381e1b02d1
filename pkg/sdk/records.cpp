// JSON forms of the users, things, channels and connections records.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <array>
#include <type_traits>

namespace qv::sdk {

namespace {

json::value stringList(const std::optional<std::vector<std::string>>& list) {
    if (!list) return nullptr;
    json::array a;
    a.reserve(list->size());
    for (const auto& s : *list)
        a.push_back(json::string_value(s));
    return a;
}

// Both lists are always written: an absent one as null.
template <std::optional<std::vector<std::string>> ConnectionIDs::*List>
constexpr json::Computed<ConnectionIDs> kIDList{
    [](const ConnectionIDs& c) -> std::optional<json::value> { return stringList(c.*List); },
    [](const json::object& o, std::string_view key, ConnectionIDs& c) { return json::get(o, key, c.*List); },
};

// The fields of each record, in the order of its encoding.
constexpr std::array<json::Field<User>, 4> kUserFields{{
    {"id", &User::ID},
    {"email", &User::Email},
    {"password", &User::Password},
    {"metadata", &User::Metadata},
}};
constexpr std::array<json::Field<UserPasswordReq>, 2> kPasswordFields{{
    {"old_password", &UserPasswordReq::OldPassword},
    {"password", &UserPasswordReq::Password},
}};
constexpr std::array<json::Field<tokenRes>, 1> kTokenFields{{
    {"token", &tokenRes::Token},
}};
constexpr std::array<json::Field<ConnectionIDs>, 2> kConnectionFields{{
    {"channel_ids", kIDList<&ConnectionIDs::ChannelIDs>},
    {"thing_ids", kIDList<&ConnectionIDs::ThingIDs>},
}};
constexpr std::array<json::Field<Thing>, 4> kThingFields{{
    {"id", &Thing::ID},
    {"name", &Thing::Name},
    {"key", &Thing::Key},
    {"metadata", &Thing::Metadata},
}};
constexpr std::array<json::Field<Channel>, 3> kChannelFields{{
    {"id", &Channel::ID},
    {"name", &Channel::Name},
    {"metadata", &Channel::Metadata},
}};

// A list of records under `key` of a bulk creation response: no list gives an empty one.
template <class V, class T>
Error bulkList(V& v, std::string_view what, std::string_view key, std::vector<T>& out) {
    auto rec = json::as_record(v, what);
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    std::optional<std::vector<T>> list;
    if (Error e = json::get_list(**rec, key, list, decodeElement<V, T>)) return e;
    if (list) out = std::move(*list);
    return {};
}

} // namespace

const json::Shape& thingShape() {
    static const json::Shape shape("thing", json::shape_fields(kThingFields));
    return shape;
}

const json::Shape& channelShape() {
    static const json::Shape shape("channel", json::shape_fields(kChannelFields));
    return shape;
}

// A missing list of things or channels shows as null.
const json::Shape& thingsPageShape() {
    static const json::Shape shape("things page", pageFields("things", thingShape(), json::ListRule::Null));
    return shape;
}

const json::Shape& channelsPageShape() {
    static const json::Shape shape("channels page",
                                   pageFields("channels", channelShape(), json::ListRule::Null));
    return shape;
}

const json::Shape& createdThingsShape() {
    static const json::Shape shape("created things", {{"things", json::FieldKind::List, &thingShape()}});
    return shape;
}

const json::Shape& createdChannelsShape() {
    static const json::Shape shape("created channels",
                                   {{"channels", json::FieldKind::List, &channelShape()}});
    return shape;
}

std::span<const PageCounter, 3> pageCounters() {
    // In the order of the encoding.
    static constexpr std::array<PageCounter, 3> counters{{
        {"total", &pageRes::Total},
        {"offset", &pageRes::Offset},
        {"limit", &pageRes::Limit},
    }};
    return counters;
}

void putPage(json::object& o, const pageRes& p) {
    for (const PageCounter& c : pageCounters())
        o.emplace(c.key, p.*c.member);
}

Error getPage(const json::object& o, pageRes& p) {
    for (const PageCounter& c : pageCounters())
        if (Error e = json::get(o, c.key, p.*c.member)) return e;
    return {};
}

json::value to_json(const User& u) {
    return json::to_object(u, kUserFields);
}
Error from_json(const json::value& v, User& u) {
    return decodeFields(v, u, "user", kUserFields);
}

Error from_json(const json::value& v, tokenRes& r) {
    return decodeFields(v, r, "token", kTokenFields);
}

json::value to_json(const UserPasswordReq& r) {
    return json::to_object(r, kPasswordFields);
}

json::value to_json(const Thing& t) {
    return json::to_object(t, kThingFields);
}
void write_json(std::string& out, const Thing& t) {
    json::write_fields(out, t, kThingFields);
}
std::size_t json_size(const Thing& t) {
    return json::size_hint(t, kThingFields);
}
Error from_json(const json::value& v, Thing& t) {
    return decodeFields(v, t, "thing", kThingFields);
}
Error from_json(json::value& v, Thing& t) {
    return decodeFields(v, t, "thing", kThingFields);
}

json::value to_json(const ThingsPage& p) {
    return pageJSON(p, thingsPageShape(), p.Things);
}
Error from_json(const json::value& v, ThingsPage& p) {
    return fromPage(v, p, thingsPageShape(), p.Things);
}
Error from_json(json::value& v, ThingsPage& p) {
    return fromPage(v, p, thingsPageShape(), p.Things);
}

Error from_json(json::value& v, createThingsRes& r) {
    return bulkList(v, "created things", "things", r.Things);
}

json::value to_json(const Channel& c) {
    return json::to_object(c, kChannelFields);
}
void write_json(std::string& out, const Channel& c) {
    json::write_fields(out, c, kChannelFields);
}
std::size_t json_size(const Channel& c) {
    return json::size_hint(c, kChannelFields);
}
Error from_json(const json::value& v, Channel& c) {
    return decodeFields(v, c, "channel", kChannelFields);
}
Error from_json(json::value& v, Channel& c) {
    return decodeFields(v, c, "channel", kChannelFields);
}

json::value to_json(const ChannelsPage& p) {
    return pageJSON(p, channelsPageShape(), p.Channels);
}
Error from_json(const json::value& v, ChannelsPage& p) {
    return fromPage(v, p, channelsPageShape(), p.Channels);
}
Error from_json(json::value& v, ChannelsPage& p) {
    return fromPage(v, p, channelsPageShape(), p.Channels);
}

Error from_json(json::value& v, createChannelsRes& r) {
    return bulkList(v, "created channels", "channels", r.Channels);
}

json::value to_json(const ConnectionIDs& c) {
    return json::to_object(c, kConnectionFields);
}

Error from_json(const json::value& v, ConnectionIDs& c) {
    return decodeFields(v, c, "connections", kConnectionFields);
}

} // namespace qv::sdk
