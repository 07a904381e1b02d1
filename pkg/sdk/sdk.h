// The client library of the Quorvane platform: its configuration, records and the SDK interface.
// Every operation is one HTTP exchange with one of the platform's services.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/http/client.h"
#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "pkg/transformers/senml/message.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::sdk {

// ---- error catalogue ----
extern const Error ErrUnauthorized;
extern const Error ErrFailedCreation;
extern const Error ErrFailedUpdate;
extern const Error ErrFailedFetch;
extern const Error ErrFailedRemoval;
extern const Error ErrFailedConnect;
extern const Error ErrFailedDisconnect;
extern const Error ErrFailedPublish;
extern const Error ErrFailedRead;
extern const Error ErrInvalidContentType;
extern const Error ErrFetchVersion;
extern const Error ErrFailedWhitelist;
extern const Error ErrCerts;
extern const Error ErrCertsRemove;

// The status of a refusal (an operation's family error wrapped around the response's status line),
// or nullopt for any other failure: of the exchange itself, or of decoding.
std::optional<long> refusalStatus(const Error& e);

// A message content type; SetContentType accepts the three below.
using ContentType = std::string;
inline constexpr std::string_view CTJSON = "application/json";
inline constexpr std::string_view CTJSONSenML = "application/senml+json";
inline constexpr std::string_view CTBinary = "application/octet-stream";

struct Config {
    std::string BaseURL;
    std::string ReaderURL;
    std::string BootstrapURL;
    std::string CertsURL;
    std::string UsersPrefix;
    std::string ThingsPrefix;
    std::string HTTPAdapterPrefix;
    std::string BootstrapPrefix;
    ContentType MsgContentType;
    bool TLSVerification = true;
    // Size cap and time-outs of every exchange (none by default).
    http::Limits Limits;
    // Trusted CA certificates in place of the TLS library's default file and directories (empty:
    // the defaults).
    std::string CAFile;
    std::string CADir;
};

// ---- records ----
// Free-form metadata: any JSON object; integers stay exact, other numbers are doubles.
using Metadata = json::object;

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

struct UserPasswordReq {
    std::string OldPassword;
    std::string Password;
};

struct Thing {
    std::string ID;
    std::string Name;
    std::string Key;
    sdk::Metadata Metadata;
};

struct ThingsPage : pageRes {
    std::optional<std::vector<Thing>> Things; // nullopt: the response held no list
};

struct Channel {
    std::string ID;
    std::string Name;
    sdk::Metadata Metadata;
};

struct ChannelsPage : pageRes {
    std::optional<std::vector<Channel>> Channels;
};

struct ConnectionIDs {
    std::optional<std::vector<std::string>> ChannelIDs; // nullopt encodes as null
    std::optional<std::vector<std::string>> ThingIDs;
};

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

// JSON forms of the records (encoding follows each record's omission rules; decoding the shared
// rules of pkg/json). Implemented beside the family that owns the record. from_json of a mutable
// value may move parts out of it; write_json appends the compact encoding of to_json.
json::value to_json(const User& u);
Error from_json(const json::value& v, User& u);
json::value to_json(const UserPasswordReq& r);
json::value to_json(const Thing& t);
void write_json(std::string& out, const Thing& t);
std::size_t json_size(const Thing& t); // about the length of write_json's text
Error from_json(const json::value& v, Thing& t);
Error from_json(json::value& v, Thing& t);
json::value to_json(const ThingsPage& p);
Error from_json(const json::value& v, ThingsPage& p);
Error from_json(json::value& v, ThingsPage& p);
json::value to_json(const Channel& c);
void write_json(std::string& out, const Channel& c);
std::size_t json_size(const Channel& c);
Error from_json(const json::value& v, Channel& c);
Error from_json(json::value& v, Channel& c);
json::value to_json(const ChannelsPage& p);
Error from_json(const json::value& v, ChannelsPage& p);
Error from_json(json::value& v, ChannelsPage& p);
json::value to_json(const ConnectionIDs& c);
Error from_json(const json::value& v, ConnectionIDs& c);
json::value to_json(const MessagesPage& p);
Error from_json(const json::value& v, MessagesPage& p);
Error from_json(json::value& v, MessagesPage& p);
json::value to_json(const BootstrapConfig& c);
Error from_json(const json::value& v, BootstrapConfig& c);
json::value to_json(const Cert& c);
Error from_json(const json::value& v, Cert& c);

// The SDK interface: thirty-four operations, in the platform's order. Results are meaningful
// only on success; operations without a result return the empty error on success.
class SDK {
  public:
    virtual ~SDK() = default;

    virtual Result<std::string> AddBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) = 0;
    virtual Result<sdk::BootstrapConfig> Bootstrap(const std::string& externalKey,
                                                   const std::string& externalID) = 0;
    virtual Result<sdk::Cert> Cert(const std::string& thingID, const std::string& thingKey,
                                   const std::string& token) = 0;
    virtual Result<sdk::Channel> Channel(const std::string& id, const std::string& token) = 0;
    virtual Result<sdk::ChannelsPage> Channels(const std::string& token, std::uint64_t offset,
                                               std::uint64_t limit, const std::string& name) = 0;
    virtual Result<sdk::ChannelsPage> ChannelsByThing(const std::string& token, const std::string& thingID,
                                                      std::uint64_t offset, std::uint64_t limit) = 0;
    virtual Error Connect(const sdk::ConnectionIDs& connIDs, const std::string& token) = 0;
    virtual Result<std::string> CreateChannel(const sdk::Channel& c, const std::string& token) = 0;
    virtual Result<std::vector<sdk::Channel>> CreateChannels(const std::vector<sdk::Channel>& chs,
                                                             const std::string& token) = 0;
    virtual Result<std::string> CreateThing(const sdk::Thing& t, const std::string& token) = 0;
    virtual Result<std::vector<sdk::Thing>> CreateThings(const std::vector<sdk::Thing>& things,
                                                         const std::string& token) = 0;
    virtual Result<std::string> CreateToken(const sdk::User& user) = 0;
    virtual Error CreateUser(const sdk::User& u) = 0;
    virtual Error DeleteChannel(const std::string& id, const std::string& token) = 0;
    virtual Error DeleteThing(const std::string& id, const std::string& token) = 0;
    virtual Error DisconnectThing(const std::string& thingID, const std::string& chanID,
                                  const std::string& token) = 0;
    virtual Result<sdk::MessagesPage> ReadMessages(const std::string& chanName, const std::string& token) = 0;
    // One page of the stored messages: ReadMessages with the offset and limit query parameters.
    virtual Result<sdk::MessagesPage> ReadMessagesPage(const std::string& chanName, const std::string& token,
                                                       std::uint64_t offset, std::uint64_t limit) = 0;
    virtual Error RemoveBootstrap(const std::string& token, const std::string& id) = 0;
    virtual Error RemoveCert(const std::string& id, const std::string& token) = 0;
    virtual Error SendMessage(const std::string& chanName, const std::string& msg,
                              const std::string& token) = 0;
    virtual Error SetContentType(const ContentType& ct) = 0;
    virtual Result<sdk::Thing> Thing(const std::string& id, const std::string& token) = 0;
    virtual Result<sdk::ThingsPage> Things(const std::string& token, std::uint64_t offset,
                                           std::uint64_t limit, const std::string& name) = 0;
    virtual Result<sdk::ThingsPage> ThingsByChannel(const std::string& token, const std::string& chanID,
                                                    std::uint64_t offset, std::uint64_t limit) = 0;
    virtual Error UpdateBootstrap(const std::string& token, const sdk::BootstrapConfig& cfg) = 0;
    virtual Error UpdateChannel(const sdk::Channel& c, const std::string& token) = 0;
    virtual Error UpdatePassword(const std::string& oldPass, const std::string& newPass,
                                 const std::string& token) = 0;
    virtual Error UpdateThing(const sdk::Thing& t, const std::string& token) = 0;
    virtual Error UpdateUser(const sdk::User& u, const std::string& token) = 0;
    virtual Result<sdk::User> User(const std::string& token) = 0;
    virtual Result<std::string> Version() = 0;
    virtual Result<sdk::BootstrapConfig> ViewBootstrap(const std::string& token, const std::string& id) = 0;
    virtual Error Whitelist(const std::string& token, const sdk::BootstrapConfig& cfg) = 0;

    // The results of the listings, of one thing or channel, and of the bulk creations, ready to
    // print: checked as the typed operations decode them, with the same errors. The client keeps
    // them as the response body and prints from it, without building records; these defaults
    // call the typed operations above and hand back the body their records would have come in,
    // so that whatever implements SDK, its results print through the one printer.
    virtual Result<json::Printable> ShowThings(const std::string& token, std::uint64_t offset,
                                               std::uint64_t limit, const std::string& name);
    virtual Result<json::Printable> ShowThingsByChannel(const std::string& token, const std::string& chanID,
                                                        std::uint64_t offset, std::uint64_t limit);
    virtual Result<json::Printable> ShowThing(const std::string& id, const std::string& token);
    virtual Result<json::Printable> ShowChannels(const std::string& token, std::uint64_t offset,
                                                 std::uint64_t limit, const std::string& name);
    virtual Result<json::Printable> ShowChannelsByThing(const std::string& token, const std::string& thingID,
                                                        std::uint64_t offset, std::uint64_t limit);
    virtual Result<json::Printable> ShowChannel(const std::string& id, const std::string& token);
    virtual Result<json::Printable> ShowMessages(const std::string& chanName, const std::string& token);
    virtual Result<json::Printable> ShowMessagesPage(const std::string& chanName, const std::string& token,
                                                     std::uint64_t offset, std::uint64_t limit);
    // Bulk creation from a request body already encoded: a JSON array of records.
    virtual Result<json::Printable> CreateThingsFrom(std::string_view body, const std::string& token);
    virtual Result<json::Printable> CreateChannelsFrom(std::string_view body, const std::string& token);
};

// How the records read from a response body and print (pkg/json/record.h): the same tables of
// fields as their JSON forms above.
const json::Shape& thingShape();
const json::Shape& channelShape();
const json::Shape& thingsPageShape();
const json::Shape& channelsPageShape();
const json::Shape& messagesPageShape();
// The answers of the bulk creations: {"things": [...]}, {"channels": [...]}.
const json::Shape& createdThingsShape();
const json::Shape& createdChannelsShape();

// Builds the client: a copy of the configuration and one HTTP client. Sends nothing.
std::unique_ptr<SDK> NewSDK(Config conf);

// The request URL: baseURL "/" prefix "/" endpoint, or baseURL "/" endpoint without a prefix.
std::string createURL(std::string_view baseURL, std::string_view prefix, std::string_view endpoint);

} // namespace qv::sdk
