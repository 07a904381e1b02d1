// A strict mock of the client that sends nothing: each operation a test expects is written down
// with its arguments and its answer, and the mock fails the test on a call it was not told to
// expect (naming the call and its arguments) and, when it goes away, on an expected call that
// never came.
//
//   auto mock = std::make_unique<StrictMockSDK>();
//   EXPECT_CALL(*mock, DeleteThing("t1", "T")).WillOnce(Return(Error{}));
//   auto r = run_app({"things", "delete", "t1", "T"}, hand(std::move(mock)));
//   EXPECT_EQ(r.out, "\nok\n\n");
//
// The printable results (ShowThings, ...) are the SDK interface's own: they call the typed
// operations (Things, ...), which are the ones to expect, and hand the command the body that the
// records would have come in, so that a command test prints through the printer users get.
#pragma once

#include "cli/cli.h"
#include "pkg/sdk/sdk.h"

#include <gmock/gmock.h>
#include <memory>
#include <ostream>

namespace qv::sdk {

// Records show as their JSON in a failure message.
template <class T>
requires requires(std::string& out, const T& t) {
    write_json(out, t);
}
void PrintTo(const T& record, std::ostream* os) {
    std::string out;
    write_json(out, record);
    *os << out;
}

} // namespace qv::sdk

namespace qv {

inline void PrintTo(const Error& e, std::ostream* os) {
    *os << (e ? "error \"" + e.text() + "\"" : std::string("no error"));
}

} // namespace qv

namespace qv::test {

class MockSDK : public sdk::SDK {
  public:
    using Str = const std::string&;
    MOCK_METHOD(Result<std::string>, AddBootstrap, (Str token, const sdk::BootstrapConfig& cfg), (override));
    MOCK_METHOD(Result<sdk::BootstrapConfig>, Bootstrap, (Str externalKey, Str externalID), (override));
    MOCK_METHOD(Result<sdk::Cert>, Cert, (Str thingID, Str thingKey, Str token), (override));
    MOCK_METHOD(Result<sdk::Channel>, Channel, (Str id, Str token), (override));
    MOCK_METHOD(Result<sdk::ChannelsPage>, Channels,
                (Str token, std::uint64_t offset, std::uint64_t limit, Str name), (override));
    MOCK_METHOD(Result<sdk::ChannelsPage>, ChannelsByThing,
                (Str token, Str thingID, std::uint64_t offset, std::uint64_t limit), (override));
    MOCK_METHOD(Error, Connect, (const sdk::ConnectionIDs& connIDs, Str token), (override));
    MOCK_METHOD(Result<std::string>, CreateChannel, (const sdk::Channel& c, Str token), (override));
    MOCK_METHOD(Result<std::vector<sdk::Channel>>, CreateChannels,
                (const std::vector<sdk::Channel>& chs, Str token), (override));
    MOCK_METHOD(Result<std::string>, CreateThing, (const sdk::Thing& t, Str token), (override));
    MOCK_METHOD(Result<std::vector<sdk::Thing>>, CreateThings,
                (const std::vector<sdk::Thing>& things, Str token), (override));
    MOCK_METHOD(Result<std::string>, CreateToken, (const sdk::User& user), (override));
    MOCK_METHOD(Error, CreateUser, (const sdk::User& u), (override));
    MOCK_METHOD(Error, DeleteChannel, (Str id, Str token), (override));
    MOCK_METHOD(Error, DeleteThing, (Str id, Str token), (override));
    MOCK_METHOD(Error, DisconnectThing, (Str thingID, Str chanID, Str token), (override));
    MOCK_METHOD(Result<sdk::MessagesPage>, ReadMessages, (Str chanName, Str token), (override));
    MOCK_METHOD(Result<sdk::MessagesPage>, ReadMessagesPage,
                (Str chanName, Str token, std::uint64_t offset, std::uint64_t limit), (override));
    MOCK_METHOD(Error, RemoveBootstrap, (Str token, Str id), (override));
    MOCK_METHOD(Error, RemoveCert, (Str id, Str token), (override));
    MOCK_METHOD(Error, SendMessage, (Str chanName, Str msg, Str token), (override));
    MOCK_METHOD(Error, SetContentType, (const sdk::ContentType& ct), (override));
    MOCK_METHOD(void, SetLimits, (const http::Limits& limits), (override));
    MOCK_METHOD(Result<sdk::Thing>, Thing, (Str id, Str token), (override));
    MOCK_METHOD(Result<sdk::ThingsPage>, Things,
                (Str token, std::uint64_t offset, std::uint64_t limit, Str name), (override));
    MOCK_METHOD(Result<sdk::ThingsPage>, ThingsByChannel,
                (Str token, Str chanID, std::uint64_t offset, std::uint64_t limit), (override));
    MOCK_METHOD(Error, UpdateBootstrap, (Str token, const sdk::BootstrapConfig& cfg), (override));
    MOCK_METHOD(Error, UpdateChannel, (const sdk::Channel& c, Str token), (override));
    MOCK_METHOD(Error, UpdatePassword, (Str oldPass, Str newPass, Str token), (override));
    MOCK_METHOD(Error, UpdateThing, (const sdk::Thing& t, Str token), (override));
    MOCK_METHOD(Error, UpdateUser, (const sdk::User& u, Str token), (override));
    MOCK_METHOD(Result<sdk::User>, User, (Str token), (override));
    MOCK_METHOD(Result<std::string>, Version, (), (override));
    MOCK_METHOD(Result<sdk::BootstrapConfig>, ViewBootstrap, (Str token, Str id), (override));
    MOCK_METHOD(Error, Whitelist, (Str token, const sdk::BootstrapConfig& cfg), (override));
};

// Any call not expected fails the test.
using StrictMockSDK = testing::StrictMock<MockSDK>;

// A factory that hands the App this mock (once; the configuration it was built from goes to
// `config` when given). A mock never handed over is still checked when the test drops it.
cli::SDKFactory hand(std::unique_ptr<StrictMockSDK> mock, sdk::Config* config = nullptr);

} // namespace qv::test
