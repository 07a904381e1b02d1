// The client library of the Quorvane platform: its configuration, records and the SDK interface.
// Every operation is one HTTP exchange with one of the platform's services.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/http/client.h"
#include "pkg/json/body.h"
#include "pkg/sdk/records.h"

#include <chrono>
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

// ---- records: records.h ----

// Messages published on one channel with several of them in flight at once, each as a thing whose
// key it names: one POST to the HTTP adapter per message, as SendMessage sends it.
class Publisher {
  public:
    struct Done {
        std::uint64_t tag = 0;    // the caller's, from publish
        Error error;              // empty: the adapter accepted the message (202)
        long status = 0;          // the answer's status; 0 when none came
        std::string_view failure; // without an answer: what went wrong in a word or two
    };
    virtual ~Publisher() = default;
    // Messages that can be published now, and those in flight.
    virtual std::size_t free() const = 0;
    virtual std::size_t running() const = 0;
    // Starts publishing `message` as the thing whose key is `key`; an error starts nothing.
    virtual Error publish(std::uint64_t tag, const std::string& key, std::string message) = 0;
    // Waits at most `timeout` for messages to be answered, or (when `fd` is not -1) for fd to be
    // readable; appends the answered ones to `out`. True when fd is readable.
    virtual bool wait(std::chrono::milliseconds timeout, int fd, std::vector<Done>& out) = 0;
};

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
    // The size cap and time-outs of the exchanges from now on, in place of Config::Limits: a loop
    // that retries bounds each attempt by the time it has left. Another implementation may ignore it.
    virtual void SetLimits(const http::Limits& limits);

    // A publisher of messages on the channel (as SendMessage names it) with at most `connections`
    // in flight at once. This default publishes one at a time through SendMessage.
    virtual std::unique_ptr<Publisher> NewPublisher(const std::string& chanName, std::size_t connections);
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
