// The records of the client library, each with its one table of fields beside it: the table gives
// the record's decoding, its request encoding, the text it prints from and its shape (pkg/json:
// fields.h, record.h); a static_assert checks that it names every member of the record once.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/fields.h"
#include "pkg/transformers/senml/message.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::sdk {

// Free-form metadata: any JSON object, held as its checked text (every number exactly as it came).
using Metadata = json::RawJson;

struct pageRes {
    std::uint64_t Total = 0;
    std::uint64_t Offset = 0;
    std::uint64_t Limit = 0;
};

struct User {
    std::string ID;
    std::string Email;
    std::string Password;
    sdk::Metadata Metadata;
};

inline constexpr json::Fields<User, 4> kUserFields{{
    {"id", &User::ID},
    {"email", &User::Email},
    {"password", &User::Password},
    {"metadata", &User::Metadata},
}};
static_assert(json::covers(kUserFields));

struct UserPasswordReq {
    std::string OldPassword;
    std::string Password;
};

inline constexpr json::Fields<UserPasswordReq, 2> kPasswordFields{{
    {"old_password", &UserPasswordReq::OldPassword},
    {"password", &UserPasswordReq::Password},
}};
static_assert(json::covers(kPasswordFields));

struct Thing {
    std::string ID;
    std::string Name;
    std::string Key;
    sdk::Metadata Metadata;
};

inline constexpr json::Fields<Thing, 4> kThingFields{{
    {"id", &Thing::ID},
    {"name", &Thing::Name},
    {"key", &Thing::Key},
    {"metadata", &Thing::Metadata},
}};
static_assert(json::covers(kThingFields));

struct ThingsPage : pageRes {
    std::optional<std::vector<Thing>> Things; // nullopt: the response held no list
};

struct Channel {
    std::string ID;
    std::string Name;
    sdk::Metadata Metadata;
};

inline constexpr json::Fields<Channel, 3> kChannelFields{{
    {"id", &Channel::ID},
    {"name", &Channel::Name},
    {"metadata", &Channel::Metadata},
}};
static_assert(json::covers(kChannelFields));

struct ChannelsPage : pageRes {
    std::optional<std::vector<Channel>> Channels;
};

struct ConnectionIDs {
    std::optional<std::vector<std::string>> ChannelIDs; // nullopt encodes as null
    std::optional<std::vector<std::string>> ThingIDs;
};

// Both lists are always written: an absent one as null.
template <std::optional<std::vector<std::string>> ConnectionIDs::*List>
inline constexpr json::Computed<ConnectionIDs> kIDList{
    [](const ConnectionIDs&) { return false; },
    [](std::string& out, const ConnectionIDs& c, json::Form form) {
        if (c.*List)
            json::write_texts(out, *(c.*List), form);
        else
            out += "null";
    },
    [](json::Decoder& d, const std::optional<json::BodyValue>& v, std::string_view key, ConnectionIDs& c) {
        return d.get(v, key, c.*List);
    },
};

inline constexpr json::Fields<ConnectionIDs, 2> kConnectionFields{{
    {"channel_ids", kIDList<&ConnectionIDs::ChannelIDs>},
    {"thing_ids", kIDList<&ConnectionIDs::ThingIDs>},
}};
static_assert(json::covers(kConnectionFields, 2));

struct MessagesPage : pageRes {
    std::optional<std::vector<transformers::senml::Message>> Messages;
};

struct BootstrapConfig {
    std::string ThingID;
    std::vector<std::string> Channels;
    std::string ExternalID;
    std::string ExternalKey;
    std::string QVThing;
    std::vector<Channel> QVChannels;
    std::string QVKey;
    std::string Name;
    std::string ClientCert;
    std::string ClientKey;
    std::string CACert;
    std::string Content;
    std::int64_t State = 0;
};

struct Cert {
    std::string CACert;
    std::string ClientKey;
    std::string ClientCert;
};

inline constexpr json::Fields<Cert, 3> kCertFields{{
    {"ca_cert", &Cert::CACert},
    {"client_key", &Cert::ClientKey},
    {"client_cert", &Cert::ClientCert},
}};
static_assert(json::covers(kCertFields));

// JSON forms of the records (encoding follows each record's omission rules; decoding the shared
// rules of pkg/json). to_json is the text a record prints from; write_json appends its compact
// encoding (a request body's by default); from_json decodes the record at v of a checked body
// (json::decode decodes one from a whole text). Implemented beside the family that owns the record.
json::RawJson to_json(const User& u);
void write_json(std::string& out, const User& u, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, User& u);
void write_json(std::string& out, const UserPasswordReq& r, json::Form form = json::Form::Request);
json::RawJson to_json(const Thing& t);
void write_json(std::string& out, const Thing& t, json::Form form = json::Form::Request);
std::size_t json_size(const Thing& t); // about the length of write_json's text
Error from_json(json::Decoder& d, const json::BodyValue& v, Thing& t);
json::RawJson to_json(const ThingsPage& p);
void write_json(std::string& out, const ThingsPage& p, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, ThingsPage& p);
json::RawJson to_json(const Channel& c);
void write_json(std::string& out, const Channel& c, json::Form form = json::Form::Request);
std::size_t json_size(const Channel& c);
Error from_json(json::Decoder& d, const json::BodyValue& v, Channel& c);
json::RawJson to_json(const ChannelsPage& p);
void write_json(std::string& out, const ChannelsPage& p, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, ChannelsPage& p);
json::RawJson to_json(const ConnectionIDs& c);
void write_json(std::string& out, const ConnectionIDs& c, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, ConnectionIDs& c);
json::RawJson to_json(const MessagesPage& p);
void write_json(std::string& out, const MessagesPage& p, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, MessagesPage& p);
json::RawJson to_json(const BootstrapConfig& c);
void write_json(std::string& out, const BootstrapConfig& c, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, BootstrapConfig& c);
json::RawJson to_json(const Cert& c);
void write_json(std::string& out, const Cert& c, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, Cert& c);

// The platform's channels of a configuration: records of their own.
inline constexpr json::Computed<BootstrapConfig> kQVChannels{
    [](const BootstrapConfig& c) { return c.QVChannels.empty(); },
    [](std::string& out, const BootstrapConfig& c, json::Form form) {
        out += '[';
        for (std::size_t i = 0; i < c.QVChannels.size(); ++i) {
            if (i > 0) out += ',';
            write_json(out, c.QVChannels[i], form);
        }
        out += ']';
    },
    [](json::Decoder& d, const std::optional<json::BodyValue>& v, std::string_view key, BootstrapConfig& c) {
        std::optional<std::vector<Channel>> list;
        if (Error e = d.list(v, key, list, [](json::Decoder& dd, const json::BodyValue& e, Channel& ch) {
                return from_json(dd, e, ch);
            }))
            return e;
        if (list) c.QVChannels = std::move(*list);
        return Error{};
    },
};

// The fields of a configuration, in the order of its encoding.
inline constexpr json::Fields<BootstrapConfig, 13> kConfigFields{{
    {"thing_id", &BootstrapConfig::ThingID},
    {"channels", &BootstrapConfig::Channels},
    {"external_id", &BootstrapConfig::ExternalID},
    {"external_key", &BootstrapConfig::ExternalKey},
    {"quorvane_id", &BootstrapConfig::QVThing},
    {"quorvane_channels", kQVChannels},
    {"quorvane_key", &BootstrapConfig::QVKey},
    {"name", &BootstrapConfig::Name},
    {"client_cert", &BootstrapConfig::ClientCert},
    {"client_key", &BootstrapConfig::ClientKey},
    {"ca_cert", &BootstrapConfig::CACert},
    {"content", &BootstrapConfig::Content},
    {"state", &BootstrapConfig::State},
}};
static_assert(json::covers(kConfigFields, 1));

} // namespace qv::sdk
