// A user's journey against the devserver on free ports: the built client for everything on the base
// address, the library (with the moved reader, bootstrap and certificates addresses) for the rest.
#include "tests/e2e/journey.h"
#include "tests/support/tls.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qv::test {
namespace {

using Strings = std::vector<std::string>;

// Exercises the devserver end to end along two routes: `Cli` runs the built client as a process
// and reads what it prints, while the `LibraryJourney` fixture calls the SDK in process. Each test
// starts its own server, so no users or things carry over between tests. Inside a test the order
// of steps matters: identifiers and tokens taken from one answer feed the next command, and
// several expected refusals hold only because of the state left just before them. Listings are
// compared exactly where one entry is expected, and through `has` or after sorting where their
// order is not assumed.
bool has(const Strings& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Journey, UsersThingsChannelsConnectionsAndProvisioningThroughTheClient) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    Cli cli(dev);

    // Only a quote character is looked for, so the check does not need updating when the version
    // changes.
    EXPECT_NE(cli.ok({"version"}).find('"'), std::string::npos);

    // Users: register (once), log in, read, update, change the password.
    std::string token = login(cli, "alice@example.com", "first-secret");
    // The password differs from the registered one, so the conflict comes from the email alone.
    cli.fails({"users", "create", "alice@example.com", "other"}, "failed to create entity : 409 Conflict");
    EXPECT_EQ(text(cli.doc({"users", "get", token}), "email"), "alice@example.com");
    // The number is above the signed 64-bit maximum of 9223372036854775807 but fits an unsigned
    // one. A step that went through a signed integer or a double would fail or lose its last
    // digits.
    cli.ok({"users", "update", R"({"team":"lab","seats":12345678901234567890})", token});
    auto me = cli.doc({"users", "get", token});
    EXPECT_EQ(me.at("metadata").at("team"), "lab");
    EXPECT_EQ(me.at("metadata").at("seats").as_uint64(), 12345678901234567890ULL);
    // The wrong old password is tried first, while "first-secret" is still valid; the refusal must
    // leave it so, or the next command would fail.
    cli.fails({"users", "password", "wrong-old", "second-secret", token}, "403 Forbidden");
    cli.ok({"users", "password", "first-secret", "second-secret", token});
    cli.fails({"users", "token", "alice@example.com", "first-secret"}, "failed to create entity");
    // From here on `token` is the one issued for the new password, and the log check at the end
    // searches for this one.
    token = cli.created({"users", "token", "alice@example.com", "second-secret"});
    cli.fails({"users", "get", "not-a-token"}, "401 Unauthorized");

    // Things: create, list (with paging and the name filter), read, update, and another user's view.
    std::string lamp =
        cli.created({"things", "create", R"({"name":"lamp-1","metadata":{"floor":2}})", token});
    // The identifier is not needed later, but `created` still checks that one was printed.
    cli.created({"things", "create", R"({"name":"lamp-2"})", token});
    std::string fan = cli.created({"things", "create", R"({"name":"fan-1"})", token});
    auto all = cli.doc({"things", "get", "all", token});
    EXPECT_EQ(all.at("total").to_number<int>(), 3);
    EXPECT_TRUE(has(column(all, "things", "id"), lamp) && has(column(all, "things", "id"), fan));
    // Skipping one of three things and taking one gives a single record, while the total stays 3:
    // it counts the matches, not the records on the page.
    auto page = cli.doc({"things", "get", "all", token, "-o", "1", "-l", "1"});
    EXPECT_EQ(page.at("total").to_number<int>(), 3);
    EXPECT_EQ(page.at("offset").to_number<int>(), 1);
    EXPECT_EQ(page.at("limit").to_number<int>(), 1);
    EXPECT_EQ(column(page, "things", "id").size(), 1u);
    auto lamps = cli.doc({"things", "get", "all", token, "-n", "lamp"});
    // Here the total follows the filter: lamp-1 and lamp-2 match, fan-1 does not.
    EXPECT_EQ(lamps.at("total").to_number<int>(), 2);
    EXPECT_FALSE(has(column(lamps, "things", "name"), "fan-1"));
    auto thing = cli.doc({"things", "get", lamp, token});
    EXPECT_EQ(text(thing, "name"), "lamp-1");
    EXPECT_FALSE(text(thing, "key").empty());
    EXPECT_EQ(thing.at("metadata").at("floor").to_number<int>(), 2);
    // The update names its target inside the JSON body, so the identifier is spliced between two
    // raw strings to give {"id":"...","name":"desk-lamp"}.
    cli.ok({"things", "update", R"({"id":")" + lamp + R"(","name":"desk-lamp"})", token});
    EXPECT_EQ(text(cli.doc({"things", "get", lamp, token}), "name"), "desk-lamp");

    std::string bob = login(cli, "bob@example.com", "bobs-secret");
    // Another user's thing is answered with 404 rather than 403, the same as one that does not
    // exist.
    cli.fails({"things", "get", lamp, bob}, "failed to fetch entity : 404 Not Found");
    EXPECT_EQ(cli.doc({"things", "get", "all", bob}).at("total").to_number<int>(), 0);

    // Channels: create, list, read, update.
    std::string kitchen = cli.created({"channels", "create", R"({"name":"kitchen"})", token});
    std::string hall = cli.created({"channels", "create", R"({"name":"hall"})", token});
    // "kit" matches kitchen but not hall, so the result can be compared with a one-element list.
    auto channels = cli.doc({"channels", "get", "all", token, "-n", "kit"});
    EXPECT_EQ(column(channels, "channels", "id"), Strings{kitchen});
    cli.ok({"channels", "update", R"({"id":")" + hall + R"(","name":"hallway"})", token});
    EXPECT_EQ(text(cli.doc({"channels", "get", hall, token}), "name"), "hallway");
    cli.fails({"channels", "get", hall, bob}, "404 Not Found");

    // Connections, seen from both sides, and undone.
    cli.ok({"things", "connect", lamp, kitchen, token});
    cli.ok({"things", "connect", fan, kitchen, token});
    // Bob's token is valid, but neither the thing nor the channel is his. The membership count
    // below must still be 2 afterwards.
    cli.fails({"things", "connect", lamp, kitchen, bob}, "404 Not Found");
    EXPECT_EQ(column(cli.doc({"things", "connections", lamp, token}), "channels", "id"), Strings{kitchen});
    auto members = cli.doc({"channels", "connections", kitchen, token});
    EXPECT_EQ(members.at("total").to_number<int>(), 2);
    EXPECT_TRUE(has(column(members, "things", "id"), lamp) && has(column(members, "things", "id"), fan));
    // Of the two members, offset 1 skips the first, and one is left for the page.
    auto paged = cli.doc({"channels", "connections", kitchen, token, "-o", "1", "-l", "1"});
    EXPECT_EQ(column(paged, "things", "id").size(), 1u);
    cli.ok({"things", "disconnect", fan, kitchen, token});
    EXPECT_EQ(column(cli.doc({"channels", "connections", kitchen, token}), "things", "id"), Strings{lamp});

    // Deleting.
    cli.ok({"things", "delete", fan, token});
    cli.fails({"things", "get", fan, token}, "404 Not Found");
    cli.ok({"channels", "delete", hall, token});
    cli.fails({"channels", "get", hall, token}, "404 Not Found");

    // Provisioning from files: things from CSV, channels from JSON, connections from CSV and JSON.
    TempDir files;
    // The CSV has no header line: each line is the name of one thing, so two lines make two
    // things.
    auto made =
        cli.doc({"provision", "things", files.write("things.csv", "sensor-a\nsensor-b\n").string(), token});
    // The command prints a bare array, and the empty list name makes `column` read the document
    // itself instead of a member of it.
    Strings things = column(made, "", "id");
    // The comparison is by position, which also ties things[0] to sensor-a and things[1] to
    // sensor-b for the connections below.
    EXPECT_EQ(column(made, "", "name"), (Strings{"sensor-a", "sensor-b"}));
    auto chans =
        cli.doc({"provision", "channels",
                 files.write("channels.json", R"([{"name":"p-1"},{"name":"p-2"}])").string(), token});
    Strings chs = column(chans, "", "id");
    EXPECT_EQ(column(chans, "", "name"), (Strings{"p-1", "p-2"}));
    // Both sizes must hold before the lists are indexed below, so these checks stop the test
    // instead of letting it run on.
    ASSERT_EQ(things.size(), 2u);
    ASSERT_EQ(chs.size(), 2u);
    // A CSV line is one pair, thing first and channel second.
    cli.ok(
        {"provision", "connect", files.write("conn.csv", things[0] + "," + chs[0] + "\n").string(), token});
    // The JSON form joins each listed thing with each listed channel. One thing and two channels
    // give two connections, which is the total expected for things[1].
    cli.ok({"provision", "connect",
            files
                .write("conn.json", R"({"thing_ids":[")" + things[1] + R"("],"channel_ids":[")" + chs[0] +
                                        R"(",")" + chs[1] + R"("]})")
                .string(),
            token});
    // things[0] appears only in the CSV file, so it must have that one channel even after the JSON
    // file was applied.
    EXPECT_EQ(column(cli.doc({"things", "connections", things[0], token}), "channels", "id"),
              Strings{chs[0]});
    EXPECT_EQ(cli.doc({"things", "connections", things[1], token}).at("total").to_number<int>(), 2);

    // The whole self-test against a live platform.
    std::string test_run = cli.ok({"provision", "test"});
    // The quotes are part of the search text, so a longer name such as d10 would not satisfy it.
    EXPECT_NE(test_run.find("\"d1\""), std::string::npos) << test_run;

    // The access log names requests but never a secret.
    std::string log = dev.log();
    // Finding a request line first shows that the log has content; with an empty log the searches
    // for secrets below would pass without proving anything.
    EXPECT_NE(log.find("POST /tokens 201"), std::string::npos) << log;
    // The literals are wrapped in std::string because a braced list in a range-for needs a single
    // element type.
    for (const std::string& secret : {token, bob, std::string("second-secret"), std::string("bobs-secret")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A connections file in CSV joins exactly its pairs on the platform, not every thing of the file
// with every channel of it.
TEST(Journey, ProvisionConnectJoinsExactlyThePairs) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    Cli cli(dev);
    std::string token = login(cli, "dana@example.com", "danas-secret");
    TempDir files;
    Strings things = column(
        cli.doc({"provision", "things", files.write("things.csv", "a\nb\nc\n").string(), token}), "", "id");
    Strings chs = column(
        cli.doc({"provision", "channels", files.write("channels.csv", "x\ny\n").string(), token}), "", "id");
    ASSERT_EQ(things.size(), 3u);
    ASSERT_EQ(chs.size(), 2u);
    // Four of the six possible pairs: a-x, b-y, c-y and c-x. Joining all with all would give a and
    // b two channels each, which the first two expectations would catch.
    const std::string pairs = things[0] + "," + chs[0] + "\n" + things[1] + "," + chs[1] + "\n" + things[2] +
                              "," + chs[1] + "\n" + things[2] + "," + chs[0] + "\n";
    cli.ok({"provision", "connect", files.write("pairs.csv", pairs).string(), token});
    // Asks the platform for a thing's channels and sorts the identifiers, since the order of the
    // listing is not part of what is tested.
    auto channelsOf = [&](const std::string& thing) {
        Strings ids = column(cli.doc({"things", "connections", thing, token}), "channels", "id");
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // Sorted the same way as in `channelsOf`, because identifiers need not sort in the order the
    // channels were created.
    Strings both = chs;
    std::sort(both.begin(), both.end());
    EXPECT_EQ(channelsOf(things[0]), Strings{chs[0]});
    EXPECT_EQ(channelsOf(things[1]), Strings{chs[1]});
    EXPECT_EQ(channelsOf(things[2]), both);
}

// Messages, bootstrap and certificates on their moved ports, through the library.
class LibraryJourney : public ::testing::Test {
  protected:
    // Leaves a logged-in user, a thing and a channel that are not yet connected, so a test can
    // check the refusal before calling `connect`. A fatal failure here makes GoogleTest skip the
    // test body, so the bodies can use these members without checking them again.
    void SetUp() override {
        ASSERT_TRUE(dev.running());
        sdk = sdk::NewSDK(dev.config());
        ASSERT_FALSE(sdk->CreateUser({.Email = "carol@example.com", .Password = "carols-secret"}));
        auto t = sdk->CreateToken({.Email = "carol@example.com", .Password = "carols-secret"});
        ASSERT_TRUE(t) << t.error().text();
        token = *t;
        auto id = sdk->CreateThing({.Name = "meter"}, token);
        ASSERT_TRUE(id) << id.error().text();
        // Creating a thing returns only its identifier; it is fetched again to get the key that
        // sending and reading need.
        auto th = sdk->Thing(*id, token);
        ASSERT_TRUE(th) << th.error().text();
        thing = *th;
        auto ch = sdk->CreateChannel({.Name = "readings"}, token);
        ASSERT_TRUE(ch) << ch.error().text();
        channel = *ch;
    }
    // The assertion returns from this helper only, so after a failure the calling test is marked
    // failed but runs on.
    void connect() {
        ASSERT_FALSE(sdk->Connect({.ChannelIDs = Strings{channel}, .ThingIDs = Strings{thing.ID}}, token));
    }

    // Declared first so that it is destroyed last: the server outlives the SDK object that talks
    // to it.
    DevServer dev;
    std::unique_ptr<sdk::SDK> sdk;
    std::string token, channel;
    sdk::Thing thing;
};

TEST_F(LibraryJourney, MessagesSentAndReadBack) {
    const std::string pack =
        R"([{"bn":"meter:","bt":1700000000,"bu":"W","n":"power","v":230.5},{"n":"on","vb":true}])";
    // The key is valid but the thing is not connected yet. The same pack is accepted right after
    // `connect`, so the connection is what makes the difference.
    EXPECT_EQ(sdk->SendMessage(channel, pack, thing.Key).text(), "failed to publish message : 403 Forbidden");
    connect();
    ASSERT_FALSE(sdk->SendMessage(channel, pack, thing.Key));
    ASSERT_FALSE(sdk->SendMessage(channel + ".lab.desk", R"([{"n":"door","vs":"open"}])", thing.Key));
    // A missing key is answered with 401, unlike the 403 for a known key without a connection.
    EXPECT_EQ(sdk->SendMessage(channel, pack, "").text(), "failed to publish message : 401 Unauthorized");
    EXPECT_EQ(sdk->SendMessage(channel, R"([{"n":"no-value"}])", thing.Key).text(),
              "failed to publish message : 400 Bad Request");
    // The content type stays set on this SDK object for later sends, so this step has to come
    // after the sends that must succeed.
    ASSERT_FALSE(sdk->SetContentType(std::string(sdk::CTJSON)));
    EXPECT_EQ(sdk->SendMessage(channel, pack, thing.Key).text(),
              "failed to publish message : 415 Unsupported Media Type");

    auto all = sdk->ReadMessages(channel, thing.Key);
    ASSERT_TRUE(all) << all.error().text();
    // Two records from the pack and one from the subtopic; the refused sends must have stored
    // nothing.
    EXPECT_EQ(all->Total, 3u);
    ASSERT_TRUE(all->Messages);
    ASSERT_EQ(all->Messages->size(), 3u);
    // Looks records up by name so that their order does not matter. A missing one is reported and
    // replaced by an empty message, so the checks that follow fail instead of reading something
    // absent.
    auto named = [&](const std::string& name) {
        for (const auto& m : *all->Messages)
            if (m.Name == name) return m;
        ADD_FAILURE() << "no message " << name;
        return transformers::senml::Message{};
    };
    // The pack normalised: base name, time and unit resolved into each record.
    auto power = named("meter:power");
    EXPECT_EQ(power.Unit, "W");
    EXPECT_EQ(power.Value, 230.5);
    EXPECT_EQ(power.Time, 1700000000);
    EXPECT_EQ(power.Channel, channel);
    EXPECT_EQ(power.Publisher, thing.ID);
    EXPECT_EQ(power.Protocol, "http");
    // The second record gives neither unit nor time, so "W" and 1700000000 can only come from the
    // base fields of the first.
    auto on = named("meter:on");
    EXPECT_EQ(on.BoolValue, true);
    EXPECT_EQ(on.Unit, "W");
    EXPECT_EQ(on.Time, 1700000000);

    auto desk = sdk->ReadMessages(channel + ".lab.desk", thing.Key);
    ASSERT_TRUE(desk) << desk.error().text();
    ASSERT_TRUE(desk->Messages);
    ASSERT_EQ(desk->Messages->size(), 1u);
    EXPECT_EQ((*desk->Messages)[0].StringValue, "open");
    // Sent with dots after the channel, stored with slashes.
    EXPECT_EQ((*desk->Messages)[0].Subtopic, "lab/desk");

    EXPECT_EQ(sdk->ReadMessages(channel, "wrong-key").error().text(),
              "failed to read messages : 401 Unauthorized");
}

TEST_F(LibraryJourney, BootstrapConfigurationLifecycle) {
    sdk::BootstrapConfig cfg{.Channels = {channel},
                             .ExternalID = "device-7",
                             .ExternalKey = "device-7-key",
                             .QVThing = thing.ID,
                             .Name = "meter config",
                             .Content = R"({"interval":10})"};
    auto id = sdk->AddBootstrap(token, cfg);
    ASSERT_TRUE(id) << id.error().text();
    // The configuration takes the identifier of the thing named in QVThing instead of getting a
    // new one.
    EXPECT_EQ(*id, thing.ID);

    auto view = sdk->ViewBootstrap(token, thing.ID);
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ(view->ExternalID, "device-7");
    EXPECT_EQ(view->Name, "meter config");
    EXPECT_EQ(view->Content, R"({"interval":10})");

    // The add named the thing through QVThing alone; ThingID is filled in before the same struct
    // is reused for the update.
    cfg.ThingID = thing.ID;
    cfg.Name = "renamed";
    cfg.Content = R"({"interval":60})";
    ASSERT_FALSE(sdk->UpdateBootstrap(token, cfg));
    view = sdk->ViewBootstrap(token, thing.ID);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Name, "renamed");
    EXPECT_EQ(view->Content, R"({"interval":60})");

    cfg.State = 1;
    ASSERT_FALSE(sdk->Whitelist(token, cfg));
    view = sdk->ViewBootstrap(token, thing.ID);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->State, 1);

    // The device's own fetch, with the platform's key and channels filled in.
    auto device = sdk->Bootstrap("device-7-key", "device-7");
    ASSERT_TRUE(device) << device.error().text();
    // The configuration never contained the thing's key, and it listed the channel by identifier
    // only, so the key and the name "readings" must have been looked up on the platform.
    EXPECT_EQ(device->QVKey, thing.Key);
    EXPECT_EQ(device->QVThing, thing.ID);
    ASSERT_EQ(device->QVChannels.size(), 1u);
    EXPECT_EQ(device->QVChannels[0].ID, channel);
    EXPECT_EQ(device->QVChannels[0].Name, "readings");
    // The library takes the key first and the external identifier second, the reverse of the
    // client's `bootstrap bootstrap` command. A wrong key is answered like an unknown device.
    EXPECT_EQ(sdk->Bootstrap("wrong-key", "device-7").error().text(),
              "failed to fetch entity : 404 Not Found");

    // Removal must end both ways in: the owner's view and the device's own fetch.
    ASSERT_FALSE(sdk->RemoveBootstrap(token, thing.ID));
    EXPECT_EQ(sdk->ViewBootstrap(token, thing.ID).error().text(), "failed to fetch entity : 404 Not Found");
    EXPECT_FALSE(sdk->Bootstrap("device-7-key", "device-7"));
}

TEST_F(LibraryJourney, CertificateIssuedForTheThingAndRemoved) {
    auto cert = sdk->Cert(thing.ID, thing.Key, token);
    ASSERT_TRUE(cert) << cert.error().text();
    EXPECT_NE(cert->ClientKey.find("PRIVATE KEY"), std::string::npos);
    // A real certificate, signed by the CA that came with it.
    auto load = [](const std::string& pem) {
        // The BIO reads the string's memory without copying it, so `pem` must stay alive until the
        // parse is done. The certificate is a separate object, freed by the returned pointer; text
        // that does not parse gives null, which the assertion below catches.
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return std::unique_ptr<X509, decltype(&X509_free)>(x, X509_free);
    };
    auto client = load(cert->ClientCert);
    auto ca = load(cert->CACert);
    ASSERT_TRUE(client && ca);
    // X509_verify returns 1 for a good signature, 0 for a bad one and a negative value on error,
    // so the result is compared with 1 and not used as a truth value. The CA key is borrowed from
    // the certificate and must not be freed.
    EXPECT_EQ(X509_verify(client.get(), X509_get0_pubkey(ca.get())), 1);

    EXPECT_FALSE(sdk->Cert(thing.ID, "wrong-key", token));
    ASSERT_FALSE(sdk->RemoveCert(thing.ID, token));
}

TEST(Journey, StatePersistsAcrossARestartWithData) {
    TempDir dir;
    std::string data = (dir.path() / "state.json").string();
    // Declared outside the inner scope because both are compared with what the second server
    // returns.
    std::string token, lamp;
    {
        DevServer dev({.args = {"--data", data}});
        ASSERT_TRUE(dev.running());
        Cli cli(dev);
        token = login(cli, "dora@example.com", "doras-secret");
        lamp = cli.created({"things", "create", R"({"name":"kept"})", token});
        // Stopped explicitly so that the exit code is checked, and before a second server opens
        // the same data file.
        EXPECT_EQ(dev.stop(), 0);
    }
    DevServer dev({.args = {"--data", data}});
    ASSERT_TRUE(dev.running());
    // A new `Cli` is needed because the second server may listen on other ports.
    Cli cli(dev);
    // The token from before the restart still works, and so does the password.
    auto all = cli.doc({"things", "get", "all", token});
    EXPECT_EQ(column(all, "things", "id"), Strings{lamp});
    EXPECT_EQ(column(all, "things", "name"), Strings{"kept"});
    cli.created({"users", "token", "dora@example.com", "doras-secret"});
    // The secrets are not kept in the clear.
    std::ifstream in(data);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Also shows that the file was opened and read: an empty string would pass both searches
    // below.
    EXPECT_NE(saved.find("kept"), std::string::npos);
    EXPECT_EQ(saved.find("doras-secret"), std::string::npos);
    EXPECT_EQ(saved.find(token), std::string::npos);
}

TEST(Journey, HttpsOnTheBaseAddress) {
    TempDir dir;
    CertFiles cert = make_self_signed_cert(dir.path());
    DevServer dev({.args = {"--tls-cert", cert.cert.string(), "--tls-key", cert.key.string()}});
    ASSERT_TRUE(dev.running());
    ASSERT_TRUE(dev.url().starts_with("https://127.0.0.1:")) << dev.url();

    // Without "-i" the client has no reason to accept a self-signed certificate, so even `version`
    // must fail, with a message that names the certificate.
    auto refused = Cli(dev).run({"version"});
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("certificate"), std::string::npos) << refused.out;

    // This constructor sets no environment, so the client is not told the reader and bootstrap
    // addresses; only commands on the base address are used here.
    Cli insecure({"-m", dev.url(), "-i"});
    EXPECT_NE(insecure.ok({"version"}).find('"'), std::string::npos);
    std::string token = login(insecure, "erin@example.com", "erins-secret");
    EXPECT_NE(insecure.created({"things", "create", R"({"name":"tls-thing"})", token}), "");
}

} // namespace
} // namespace qv::test
