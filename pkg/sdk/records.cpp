// JSON forms of the users, things, channels and connections records (their tables: records.h).
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <array>

namespace qv::sdk {

namespace {

// Converts the client's records to and from JSON. Plain records go through their field table,
// which drives writing, decoding and the printed text alike. Pages instead go through the shared
// page templates, steered by a shape whose first field is the list, while bulk creation responses
// are unpacked by one helper. Shapes are built on first use and live until the program ends,
// because other shapes keep pointers to them.
constexpr json::Fields<tokenRes, 1> kTokenFields{{
    {"token", &tokenRes::Token},
}};
static_assert(json::covers(kTokenFields));

// A list of records under `key` of a bulk creation response: no list gives an empty one.
template <class T>
Error bulkList(json::Decoder& d, const json::BodyValue& v, std::string_view what, std::string_view key,
               std::vector<T>& out) {
    // No error with found still false counts as success and leaves out untouched.
    bool found = false;
    if (Error e = d.record(v, what, found); e || !found) return e;
    std::array<std::optional<json::BodyValue>, 1> list_at;
    d.find(v, std::array{key}, list_at);
    // Decoding into a local list means a bad element returns its error before out is changed.
    std::optional<std::vector<T>> list;
    if (Error e = d.list(list_at[0], key, list, decodeElement<T>)) return e;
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
    // The list has to be the first field, since writePage and fromPage take it from
    // fields.front(). With the Null rule a default page encodes as
    // {"things":null,"total":0,"offset":0,"limit":0}.
    static const json::Shape shape("things page", pageFields("things", thingShape(), json::ListRule::Null));
    return shape;
}

const json::Shape& channelsPageShape() {
    static const json::Shape shape("channels page",
                                   pageFields("channels", channelShape(), json::ListRule::Null));
    return shape;
}

const json::Shape& createdThingsShape() {
    // Stores the address of the element shape, so thingShape must keep returning a static object.
    static const json::Shape shape("created things", {{"things", json::FieldKind::List, &thingShape()}});
    return shape;
}

const json::Shape& createdChannelsShape() {
    static const json::Shape shape("created channels",
                                   {{"channels", json::FieldKind::List, &channelShape()}});
    return shape;
}

// fromPage relies on this order too: counter i is read from slot i + 1, after the list in slot 0.
// The span stays valid after the return because the array is static.
std::span<const PageCounter, 3> pageCounters() {
    // In the order of the encoding.
    static constexpr std::array<PageCounter, 3> counters{{
        {"total", &pageRes::Total},
        {"offset", &pageRes::Offset},
        {"limit", &pageRes::Limit},
    }};
    return counters;
}

json::RawJson to_json(const User& u) {
    return json::to_raw(u, kUserFields);
}
void write_json(std::string& out, const User& u, json::Form form) {
    json::write_fields(out, u, kUserFields, form);
}
Error from_json(json::Decoder& d, const json::BodyValue& v, User& u) {
    return json::decode_record(d, v, "user", u, kUserFields);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, tokenRes& r) {
    return json::decode_record(d, v, "token", r, kTokenFields);
}

void write_json(std::string& out, const UserPasswordReq& r, json::Form form) {
    json::write_fields(out, r, kPasswordFields, form);
}

json::RawJson to_json(const Thing& t) {
    return json::to_raw(t, kThingFields);
}
void write_json(std::string& out, const Thing& t, json::Form form) {
    json::write_fields(out, t, kThingFields, form);
}
std::size_t json_size(const Thing& t) {
    return json::size_hint(t, kThingFields);
}
Error from_json(json::Decoder& d, const json::BodyValue& v, Thing& t) {
    return json::decode_record(d, v, "thing", t, kThingFields);
}

json::RawJson to_json(const ThingsPage& p) {
    return pageText(p);
}
// The page is passed twice: as its pageRes base for the counters, and as its list, whose member
// differs between page types.
void write_json(std::string& out, const ThingsPage& p, json::Form form) {
    writePage(out, p, thingsPageShape(), p.Things, form);
}
// The list is read before the counters, so a bad counter can return an error with p.Things already
// filled.
Error from_json(json::Decoder& d, const json::BodyValue& v, ThingsPage& p) {
    return fromPage(d, v, p, thingsPageShape(), p.Things);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, createThingsRes& r) {
    return bulkList(d, v, "created things", "things", r.Things);
}

json::RawJson to_json(const Channel& c) {
    return json::to_raw(c, kChannelFields);
}
void write_json(std::string& out, const Channel& c, json::Form form) {
    json::write_fields(out, c, kChannelFields, form);
}
std::size_t json_size(const Channel& c) {
    return json::size_hint(c, kChannelFields);
}
Error from_json(json::Decoder& d, const json::BodyValue& v, Channel& c) {
    return json::decode_record(d, v, "channel", c, kChannelFields);
}

json::RawJson to_json(const ChannelsPage& p) {
    return pageText(p);
}
// An engaged but empty list is written as [], unlike an absent one: with Limit 10 the page gives
// {"channels":[],"total":0,"offset":0,"limit":10}.
void write_json(std::string& out, const ChannelsPage& p, json::Form form) {
    writePage(out, p, channelsPageShape(), p.Channels, form);
}
Error from_json(json::Decoder& d, const json::BodyValue& v, ChannelsPage& p) {
    return fromPage(d, v, p, channelsPageShape(), p.Channels);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, createChannelsRes& r) {
    return bulkList(d, v, "created channels", "channels", r.Channels);
}

json::RawJson to_json(const ConnectionIDs& c) {
    return json::to_raw(c, kConnectionFields);
}
// Neither list is ever omitted by its table row, so an absent ThingIDs still appears as
// "thing_ids":null.
void write_json(std::string& out, const ConnectionIDs& c, json::Form form) {
    json::write_fields(out, c, kConnectionFields, form);
}
Error from_json(json::Decoder& d, const json::BodyValue& v, ConnectionIDs& c) {
    return json::decode_record(d, v, "connections", c, kConnectionFields);
}

} // namespace qv::sdk
