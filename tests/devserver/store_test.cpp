// The store on its own: the database file and its settings, group commit, the query plans of the pages,
// the update of a database of the earlier layout, and the import of the earlier JSON state file with
// its refusals.
#include "devserver/crypto.h"
#include "devserver/platform.h"
#include "devserver/schema.h"
#include "devserver/store.h"
#include "tests/support/app.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace qv::devserver {
namespace {

namespace fs = std::filesystem;

// Only the permission bits are returned: the mask 0777 strips the file type that st_mode also
// holds. A file that cannot be examined gives 0, so a check against 0600 fails for a missing file
// instead of passing by accident.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Reads the whole file byte for byte; binary mode keeps database pages unaltered. A file that
// cannot be opened gives an empty string, so comparing the result with known, non-empty text
// proves at once that the file exists and what it holds.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The first column of the first row of a query run in a write (on the writer's connection) or a read.
std::string ask(Store& s, const char* sql, bool writer) {
    // The job fills this local by reference, so the helper relies on read and write returning only
    // after the job has run. With no row it stays empty, and the Reply is dropped, so callers
    // compare with a value that is not empty.
    std::string out;
    auto job = [&](Db& db) {
        Stmt& q = db.run(sql);
        if (q.row()) out = q.str(0);
        return Reply{};
    };
    writer ? s.write(job) : s.read(job);
    return out;
}

TEST(StoreTest, DataFileIsAPrivateWalDatabaseWithFullSync) {
    qv::test::TempDir dir;
    const fs::path file = dir.path() / "state.db";
    auto s = Store::open(file.string());
    ASSERT_TRUE(s) << s.error().text();
    ask(**s, "SELECT 1", true);
    // The empty suffix is the database itself. In WAL mode SQLite keeps -wal and -shm beside it
    // while it is open, and -wal holds committed rows, so looser permissions there would expose
    // the same data as a readable database file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(file.string() + suffix)) << suffix;
        EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
    }
    // SQLite's header string is 16 bytes long and ends in a NUL. Taking 15 leaves the NUL out, so
    // the bytes compare equal to a plain literal.
    EXPECT_EQ(slurp(file).substr(0, 15), "SQLite format 3");
    // The journal mode belongs to the database file, so a reader can answer for it; the settings
    // asked for after it belong to one connection, hence the differing last argument.
    EXPECT_EQ(ask(**s, "PRAGMA journal_mode", false), "wal");
    EXPECT_EQ(ask(**s, "PRAGMA synchronous", true), "2") << "FULL: a commit survives power loss";
    EXPECT_EQ(ask(**s, "PRAGMA busy_timeout", true), "10000");
    EXPECT_EQ(ask(**s, "PRAGMA query_only", false), "1") << "readers never write";

    auto mem = Store::open("");
    ASSERT_TRUE(mem);
    // The path is copied out before the reset below destroys the Store; afterwards there is no
    // object left to ask. An empty name still gives a real file, in a directory that goes together
    // with it.
    const fs::path temp = (*mem)->file();
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(ask(**mem, "PRAGMA synchronous", true), "0") << "memory-only: nothing is kept";
    mem->reset();
    EXPECT_FALSE(fs::exists(temp.parent_path())) << "the temporary database goes at exit";
}

// Many threads write at once, so that requests can share a commit. What is checked is that each
// request keeps its own outcome: a refused one leaves no row, and an accepted one keeps its row
// whatever its neighbours answered.
TEST(StoreTest, GroupCommitUndoesARefusedRequestAlone) {
    auto s = Store::open("");
    ASSERT_TRUE(s);
    // The tokens below are the user's: a token of nobody is refused by the schema.
    ASSERT_EQ((*s)->write([](Db& db) {
                      db.run(
                          "INSERT INTO users(id, email, email_lc, pw_hash) VALUES ('u', 'u@x', 'u@x', '')");
                      return empty_reply(201);
                  })
                  .status,
              201);
    // In each thread i runs from 0 to 29 and every third request is refused, which is 10 refused
    // and 20 kept. Over 16 threads that makes 480 answers and 320 rows. kEach must stay a multiple
    // of 3, or the expected count of two thirds no longer holds.
    constexpr int kThreads = 16, kEach = 30;
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Thread and turn together make the digest unique, for example "3-12". The digest
                // is the primary key of tokens, so a repeated one would fail in SQLite and spoil
                // the expected 201.
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                const bool refuse = i % 3 == 0;
                // The row is inserted before the request is refused, so a 409 has something to
                // undo. The lambda refers to id and refuse of this turn of the loop, which is
                // sound because write returns the job's reply and hence ends after it.
                Reply r = (*s)->write([&](Db& db) {
                    db.run("INSERT INTO tokens(digest, user) VALUES (?, 'u')", id);
                    return refuse ? error_reply(409, "no") : empty_reply(201);
                });
                EXPECT_EQ(r.status, refuse ? 409 : 201);
                ++answered;
            }
        });
    // The threads refer to s and answered on this stack frame, so they must be joined before
    // either is read for the totals or goes out of scope, also because destroying a joinable
    // std::thread ends the program.
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(answered, kThreads * kEach);
    // 16 * 30 * 2 / 3 is 320, computed from left to right in integers: 960 / 3 leaves no
    // remainder.
    EXPECT_EQ(ask(**s, "SELECT count(*) FROM tokens", false), std::to_string(kThreads * kEach * 2 / 3));
    // Turn 0 is refused in every thread, so no digest may end in "-0". The pattern does not catch
    // accepted turns such as "3-10", as the hyphen has to stand directly before the final 0.
    EXPECT_EQ(ask(**s, "SELECT count(*) FROM tokens WHERE digest LIKE '%-0'", false), "0");

    // A statement that fails undoes its request and answers 500; the others in the group stand.
    Reply bad = (*s)->write([](Db& db) {
        // This insert is valid by itself and the job goes on to return 201. The failed statement
        // after it must override that reply and also take this row back, which the count for 'x'
        // confirms.
        db.run("INSERT INTO tokens(digest, user) VALUES ('x', 'u')");
        db.run("INSERT INTO no_such_table VALUES (1)");
        return empty_reply(201);
    });
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(ask(**s, "SELECT count(*) FROM tokens WHERE digest = 'x'", false), "0");
}

// A listing query and the index whose order it walks: an index gives the order, so a first page costs
// the same on any number of rows (no sort of the whole listing, no temporary b-tree).
struct PagePlan {
    // Serves as the text printed on failure and, through test::rowName, as the source of the
    // test's own name.
    const char* name;
    const char* sql;
    // Looked for as plain text in the query plan, so it must be spelled exactly as the schema
    // names the index.
    const char* index;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type. Without it a failing case would be printed as raw bytes.
void PrintTo(const PagePlan& c, std::ostream* os) {
    *os << c.name;
}

// The subtopic query states subtopic <> '' although subtopic = 's' already implies it:
// messages_subtopic is a partial index with that condition, and SQLite uses such an index only if
// it can match the condition to a term of the query. Messages on no subtopic are not in that
// index, so their query walks messages_channel and filters as it goes.
const std::vector<PagePlan> kPagePlans = {
    {"messages of a channel",
     "SELECT body FROM messages WHERE channel_num = 1 ORDER BY time DESC, id DESC LIMIT 10",
     "messages_channel"},
    {"messages on a subtopic",
     "SELECT body FROM messages WHERE channel_num = 1 AND subtopic = 's' AND subtopic <> ''"
     " ORDER BY time DESC, id DESC LIMIT 10",
     "messages_subtopic"},
    {"messages on no subtopic",
     "SELECT body FROM messages WHERE channel_num = 1 AND subtopic = '' ORDER BY time DESC, id DESC LIMIT 10",
     "messages_channel"},
    {"things of an owner", "SELECT id FROM things WHERE owner = 'u' ORDER BY seq LIMIT 10", "things_owner"},
    {"channels of an owner", "SELECT id FROM channels WHERE owner = 'u' ORDER BY seq LIMIT 10",
     "channels_owner"},
    {"channels of a thing", "SELECT channel FROM connections WHERE thing = 't'", "connections_thing"},
};

class PagePlans : public testing::TestWithParam<PagePlan> {};

// Only the plan is asked for, so the query itself never runs and the empty tables of a new store
// suffice. A change to an index or to an ORDER BY that makes SQLite sort shows up here without any
// timing.
TEST_P(PagePlans, WalkAnIndexInTheirOrder) {
    auto s = Store::open("");
    ASSERT_TRUE(s);
    std::string plan;
    (*s)->read([&](Db& db) {
        // EXPLAIN QUERY PLAN gives one row for each step, and its column 3 holds the readable
        // detail. The details are joined because the index and a sort are reported in separate
        // rows.
        for (Stmt& q = db.run(std::string("EXPLAIN QUERY PLAN ") + GetParam().sql); q.row(); q.next())
            plan += q.str(3) + "\n";
        return Reply{};
    });
    // Both checks are needed: a plan can use the right index to find the rows and still sort them
    // afterwards, which SQLite reports as a temporary b-tree.
    EXPECT_NE(plan.find(GetParam().index), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// GoogleTest allows only letters, digits and underscores in these names, while the cases are named
// in words with spaces, so they go through test::rowName. The index picks the case by position, so
// both uses must be given the same list.
INSTANTIATE_TEST_SUITE_P(StoreTest, PagePlans, testing::ValuesIn(kPagePlans), [](const auto& info) {
    return test::rowName(kPagePlans, info.index, [](const PagePlan& c) { return c.name; });
});

// One request to the platform, as the router hands it over.
Reply call(Platform& p, Listener l, std::string method, std::string path, std::string auth,
           std::string body = "", std::map<std::string, std::string> query = {},
           std::string type = "application/json") {
    // Designated initialisers must follow the order in which Call declares its fields. The strings
    // and the map are parameters taken by value, so they live until handle has returned.
    Call c{.method = method,
           .path = path,
           .query = query,
           .authorization = auth,
           .content_type = type,
           .body = body};
    return p.handle(l, c);
}

// The records of an earlier version, as both fixtures below hold them (user u1 with "old-token" and
// "old-password", thing t1 "lamp" with "lamp-key" on channel c1 "room" with two messages, one on
// a/b, configuration "ext"/"ek"): tokens, keys and passwords keep working, totals come back.
void expect_the_earlier_records(Platform& p) {
    // The fixtures store only the SHA-256 digest of "old-token", so this request succeeds only if
    // the update or import carried the digest over and the platform still hashes tokens in the
    // same way.
    EXPECT_EQ(call(p, Listener::Base, "GET", "/users", "old-token").body,
              R"({"id":"u1","email":"Old@Example.com","metadata":{"role":"dev"}})");
    EXPECT_EQ(call(p, Listener::Base, "POST", "/tokens", "",
                   R"({"email":"old@example.com","password":"old-password"})")
                  .status,
              201);
    // The total must be 1 in every fixture, whether it was stored with the user or had to be
    // counted on import. The channel's empty metadata is left out of the reply, also where the
    // JSON state wrote it as {}.
    EXPECT_EQ(call(p, Listener::Base, "GET", "/channels", "old-token").body,
              R"({"channels":[{"id":"c1","name":"room"}],"total":1,"offset":0,"limit":10})");
    Reply read = call(p, Listener::Reader, "GET", "/channels/c1/messages", "lamp-key");
    EXPECT_NE(read.body.find(R"("total":2)"), std::string::npos) << read.body;
    // "hum" was sent at 1.7e9 and "temp" at 1.6e9, so in a list that starts with the newest, "hum"
    // has the smaller position in the text.
    EXPECT_LT(read.body.find("hum"), read.body.find("temp")) << "newest first";
    // The channel has two messages and one of them is on a/b, so a total of 1 shows that the count
    // follows the subtopic and not the whole channel.
    EXPECT_NE(call(p, Listener::Reader, "GET", "/channels/c1/messages", "lamp-key", "", {{"subtopic", "a/b"}})
                  .body.find(R"("total":1)"),
              std::string::npos);
    EXPECT_NE(
        call(p, Listener::Bootstrap, "GET", "/things/bootstrap/ext", "ek").body.find(R"("channels":["c1"])"),
        std::string::npos);
    // This adds a second thing to user u1, so callers that go on testing afterwards should look at
    // t1 by its identifier and not count the things.
    EXPECT_EQ(call(p, Listener::Base, "POST", "/things", "old-token", "{}").status, 201) << "seq goes on";
}

// The tables of the first layout (no references, totals kept by the services).
constexpr const char* kFirstLayout = R"(
CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL, email_lc TEXT NOT NULL UNIQUE, pw_hash TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '', things INTEGER NOT NULL DEFAULT 0, channels INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tokens(digest TEXT PRIMARY KEY, user TEXT NOT NULL) WITHOUT ROWID;
CREATE INDEX tokens_user ON tokens(user);
CREATE TABLE things(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL, name TEXT NOT NULL, key TEXT NOT NULL,
  key_digest TEXT NOT NULL UNIQUE, metadata TEXT NOT NULL, seq INTEGER NOT NULL);
CREATE INDEX things_owner ON things(owner, seq);
CREATE TABLE channels(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL, name TEXT NOT NULL, metadata TEXT NOT NULL,
  seq INTEGER NOT NULL, messages INTEGER NOT NULL DEFAULT 0);
CREATE INDEX channels_owner ON channels(owner, seq);
CREATE TABLE connections(channel TEXT NOT NULL, thing TEXT NOT NULL,
  PRIMARY KEY(channel, thing)) WITHOUT ROWID;
CREATE INDEX connections_thing ON connections(thing, channel);
CREATE TABLE messages(id INTEGER PRIMARY KEY, channel TEXT NOT NULL, subtopic TEXT NOT NULL,
  time REAL NOT NULL, body TEXT NOT NULL);
CREATE INDEX messages_channel ON messages(channel, time, id);
CREATE INDEX messages_subtopic ON messages(channel, subtopic, time, id);
CREATE TABLE subtopic_totals(channel TEXT NOT NULL, subtopic TEXT NOT NULL,
  n INTEGER NOT NULL, PRIMARY KEY(channel, subtopic)) WITHOUT ROWID;
CREATE TABLE configs(
  thing TEXT PRIMARY KEY, owner TEXT NOT NULL, thing_id TEXT NOT NULL, external_id TEXT NOT NULL UNIQUE,
  external_key TEXT NOT NULL, name TEXT NOT NULL, content TEXT NOT NULL, client_cert TEXT NOT NULL,
  client_key TEXT NOT NULL, ca_cert TEXT NOT NULL, state INTEGER NOT NULL);
CREATE TABLE config_channels(thing TEXT NOT NULL, pos INTEGER NOT NULL, channel TEXT NOT NULL,
  PRIMARY KEY(thing, pos)) WITHOUT ROWID;
CREATE INDEX config_channels_channel ON config_channels(channel);
CREATE TABLE certs(serial TEXT PRIMARY KEY, thing TEXT NOT NULL, owner TEXT NOT NULL,
  cert TEXT NOT NULL, expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX certs_thing ON certs(thing);
)";

// Layout 3: the schema's rules, and messages that named their channel by its identifier; its triggers
// apart, as the records below come in with their totals.
constexpr const char* kThirdLayoutTables = R"(
CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL) STRICT, WITHOUT ROWID;
CREATE TABLE users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL, email_lc TEXT NOT NULL UNIQUE, pw_hash TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '', things INTEGER NOT NULL DEFAULT 0, channels INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE TABLE tokens(
  digest TEXT PRIMARY KEY, user TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL DEFAULT 0
) STRICT, WITHOUT ROWID;
CREATE INDEX tokens_user ON tokens(user);
CREATE TABLE things(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, name TEXT NOT NULL,
  key TEXT NOT NULL, key_digest TEXT NOT NULL UNIQUE, metadata TEXT NOT NULL, seq INTEGER NOT NULL
) STRICT;
CREATE INDEX things_owner ON things(owner, seq);
CREATE TABLE channels(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, name TEXT NOT NULL,
  metadata TEXT NOT NULL, seq INTEGER NOT NULL, messages INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX channels_owner ON channels(owner, seq);
CREATE TABLE connections(
  channel TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  thing TEXT NOT NULL REFERENCES things(id) ON DELETE CASCADE,
  PRIMARY KEY(channel, thing)
) STRICT, WITHOUT ROWID;
CREATE INDEX connections_thing ON connections(thing, channel);
CREATE TABLE messages(
  id INTEGER PRIMARY KEY, channel TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE,
  subtopic TEXT NOT NULL, time REAL NOT NULL, body TEXT NOT NULL
) STRICT;
-- The rowid (id) ends every index entry by itself, so the pages' order (time, then id) needs no id
-- column. Only messages on a subtopic are in messages_subtopic: most have none, and every index entry
-- is one more to write on publishing and to find again when the channel goes.
CREATE INDEX messages_channel ON messages(channel, time);
CREATE INDEX messages_subtopic ON messages(channel, subtopic, time) WHERE subtopic <> '';
CREATE TABLE subtopic_totals(
  channel TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE, subtopic TEXT NOT NULL,
  n INTEGER NOT NULL, PRIMARY KEY(channel, subtopic)
) STRICT, WITHOUT ROWID;
CREATE TABLE configs(
  thing TEXT PRIMARY KEY REFERENCES things(id) ON DELETE CASCADE,
  owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, thing_id TEXT NOT NULL,
  external_id TEXT NOT NULL UNIQUE, external_key TEXT NOT NULL, name TEXT NOT NULL, content TEXT NOT NULL,
  client_cert TEXT NOT NULL, client_key TEXT NOT NULL, ca_cert TEXT NOT NULL, state INTEGER NOT NULL
) STRICT;
CREATE INDEX configs_owner ON configs(owner);
CREATE TABLE config_channels(
  thing TEXT NOT NULL REFERENCES configs(thing) ON DELETE CASCADE, pos INTEGER NOT NULL,
  channel TEXT NOT NULL REFERENCES channels(id) ON DELETE CASCADE, PRIMARY KEY(thing, pos)
) STRICT, WITHOUT ROWID;
CREATE INDEX config_channels_channel ON config_channels(channel);
CREATE TABLE certs(
  serial TEXT PRIMARY KEY, thing TEXT NOT NULL REFERENCES things(id) ON DELETE CASCADE,
  owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, cert TEXT NOT NULL, expires INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX certs_thing ON certs(thing);
CREATE INDEX certs_owner ON certs(owner);
)";
// These must run after the rows are in. With message_added active, the two messages would raise
// the channel's stored total from 2 to 4, and would already have made the subtopic_totals rows
// that the fixture then inserts, which would fail on their primary key.
constexpr const char* kThirdLayoutTriggers = R"(
CREATE TRIGGER thing_added AFTER INSERT ON things BEGIN
  UPDATE users SET things = things + 1 WHERE id = new.owner;
END;
CREATE TRIGGER thing_removed AFTER DELETE ON things BEGIN
  UPDATE users SET things = things - 1 WHERE id = old.owner;
END;
CREATE TRIGGER channel_added AFTER INSERT ON channels BEGIN
  UPDATE users SET channels = channels + 1 WHERE id = new.owner;
END;
CREATE TRIGGER channel_removed AFTER DELETE ON channels BEGIN
  UPDATE users SET channels = channels - 1 WHERE id = old.owner;
END;
CREATE TRIGGER message_added AFTER INSERT ON messages BEGIN
  UPDATE channels SET messages = messages + 1 WHERE id = new.channel;
  INSERT INTO subtopic_totals VALUES (new.channel, new.subtopic, 1) ON CONFLICT DO UPDATE SET n = n + 1;
END;
-- A message removed with its channel needs no counting: the channel's totals go with it.
CREATE TRIGGER message_removed AFTER DELETE ON messages
WHEN EXISTS (SELECT 1 FROM channels WHERE id = old.channel) BEGIN
  UPDATE channels SET messages = messages - 1 WHERE id = old.channel;
  UPDATE subtopic_totals SET n = n - 1 WHERE channel = old.channel AND subtopic = old.subtopic;
  DELETE FROM subtopic_totals WHERE channel = old.channel AND subtopic = old.subtopic AND n = 0;
END;
)";

// A database of an earlier layout (its tables, then its triggers, version `version`) with the records
// that version wrote for a user, a thing, a channel, two messages, a configuration and a certificate.
void write_earlier_layout(const fs::path& file, int version, const std::string& tables,
                          const std::string& triggers, const std::string& pw_hash, const std::string& token) {
    // An ASSERT leaves only this function, not the test that called it, so a failure here is
    // recorded while the caller carries on. The Db is local, so the file is closed again before
    // the caller opens it.
    Db db(file.string(), true);
    ASSERT_TRUE(db.exec(tables)) << db.error();
    // seq is 2 because the records below use 1 for the thing and 2 for the channel. The counter
    // has to match the highest number given, or records added after the update would not sort
    // after the old ones.
    db.run("INSERT INTO meta VALUES ('schema', ?), ('seq', 2)", version);
    // An SQLite statement that has not been reset can keep its transaction open, so all of them
    // are reset before the next batch is run.
    db.reset_all();
    // The rows name user u1 before that user is inserted. That works because SQLite does not
    // enforce foreign keys unless asked, and nothing here turns them on. Rows without a column
    // list rely on the order of columns being the same in every layout given to this function;
    // messages leaves out its id, which SQLite assigns.
    ASSERT_TRUE(db.exec(R"(
INSERT INTO things VALUES ('t1', 'u1', 'lamp', 'lamp-key', ')" +
                        sha256_hex("lamp-key") + R"(', '', 1);
INSERT INTO channels VALUES ('c1', 'u1', 'room', '', 2, 2);
INSERT INTO connections VALUES ('c1', 't1');
INSERT INTO messages(channel, subtopic, time, body) VALUES
  ('c1', '', 1.6e9, '{"channel":"c1","publisher":"t1","protocol":"http","name":"temp","time":1.6E9}'),
  ('c1', 'a/b', 1.7e9, '{"channel":"c1","subtopic":"a/b","publisher":"t1","protocol":"http","name":"hum","time":1.7E9}');
INSERT INTO subtopic_totals VALUES ('c1', '', 1), ('c1', 'a/b', 1);
INSERT INTO configs VALUES ('t1', 'u1', '', 'ext', 'ek', 'cfg', '', '', '', '', 0);
INSERT INTO config_channels VALUES ('t1', 0, 'c1');
INSERT INTO certs VALUES ('s1', 't1', 'u1', 'PEM', 0);
)")) << db.error();
    // The two closing numbers are the user's totals, one thing and one channel. They are written
    // by hand, as no trigger exists yet, and must agree with the rows above.
    db.run("INSERT INTO users VALUES ('u1', 'Old@Example.com', 'old@example.com', ?, '{\"role\":\"dev\"}', "
           "1, 1)",
           pw_hash);
    // The columns are named because the layouts differ here: the first has no expires column, and
    // the later ones fill it from its DEFAULT of 0. Only the digest is stored, never the token.
    db.run("INSERT INTO tokens(digest, user) VALUES (?, 'u1')", sha256_hex(token));
    db.reset_all();
    // Triggers come last, so they count only what happens after the fixture is written, such as
    // the update itself or a later deletion.
    ASSERT_TRUE(db.exec(triggers)) << db.error();
    ASSERT_FALSE(db.failed()) << db.error();
}

// The first layout has no triggers, so their text is empty; the totals are already in the rows.
void write_first_layout(const fs::path& file, const std::string& pw_hash, const std::string& token) {
    write_earlier_layout(file, 1, kFirstLayout, "", pw_hash, token);
}

TEST(StoreTest, ADatabaseOfTheFirstLayoutIsUpdatedInPlace) {
    qv::test::TempDir dir;
    const fs::path file = dir.path() / "state.db";
    write_first_layout(file, hash_password("old-password", 1000), "old-token");

    // The capture surrounds only the opening, and its text is taken before anything is asserted.
    // GoogleTest allows one capture of stderr at a time, so leaving the test with it still running
    // would disturb the next one.
    testing::internal::CaptureStderr();
    auto p = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_NE(said.find("updated the database " + file.string() + " from layout 1 to " +
                        std::to_string(kSchemaVersion)),
              std::string::npos)
        << said;
    // Runs before the deletion below, as it needs channel c1 and its messages.
    expect_the_earlier_records(**p);
    EXPECT_EQ(call(**p, Listener::Base, "GET", "/things/t1", "old-token").body,
              R"({"id":"t1","name":"lamp","key":"lamp-key"})");
    // The schema's rules hold for the records of before: the channel takes what hangs off it along.
    EXPECT_EQ(call(**p, Listener::Base, "DELETE", "/channels/c1", "old-token").status, 204);
    EXPECT_NE(call(**p, Listener::Base, "GET", "/things/t1/channels", "old-token").body.find(R"("total":0)"),
              std::string::npos);
    EXPECT_EQ(call(**p, Listener::Bootstrap, "GET", "/things/bootstrap/ext", "ek").body.find("c1"),
              std::string::npos);
    // The fixture wrote a total of 1 for the user's channels, so 0 here means that the total
    // carried over is also kept up to date after the update.
    EXPECT_EQ(call(**p, Listener::Base, "GET", "/channels", "old-token").body,
              R"({"channels":[],"total":0,"offset":0,"limit":10})");

    // Opened again, nothing is left to update.
    p->reset();
    testing::internal::CaptureStderr();
    auto again = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    // An update announces itself on stderr, so silence means that the version was recorded the
    // first time and the work was not repeated.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again);
    // The platform is closed before the test opens the file itself, so what is read below is what
    // was left on disk.
    again->reset();
    Db db(file.string(), false);
    EXPECT_EQ(db.run("SELECT v FROM meta WHERE k = 'schema'").integer(0), kSchemaVersion);
    // SQLite cannot turn an existing table into a STRICT one with ALTER TABLE, so a count of 0
    // shows that each table of the first layout was made anew. SQLite's own tables are excluded by
    // name, as the schema does not define them.
    EXPECT_EQ(
        db.run("SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND strict = 0 AND name NOT "
               "LIKE 'sqlite%'")
            .integer(0),
        0)
        << "every table is STRICT";
}

// A layout that had the schema's rules, as its database is written.
struct RuledLayout {
    const char* name;
    // Written to meta as the file's layout and expected again in the message about the update.
    int version;
    // Holds a string of its own, not a pointer to a literal, because the tables of layout 2 are
    // computed when the program starts.
    std::string tables;
};

void PrintTo(const RuledLayout& c, std::ostream* os) {
    *os << c.name;
}

// The pattern matches just the two indexes of messages. "(channel, time);" becomes "(channel,
// time, id);", and "(channel, subtopic, time) WHERE subtopic <> '';" becomes "(channel, subtopic,
// time, id);", losing its condition because only group 1 is put back. Keys such as (channel,
// subtopic) stay as they are, having no time column. A change to how those index lines are written
// must be matched in the pattern.
const std::vector<RuledLayout> kRuledLayouts = {
    // Layout 2: indexes of messages that held every message and the id as a column of its own.
    {"layout 2", 2,
     std::regex_replace(std::string(kThirdLayoutTables),
                        std::regex(R"(\((channel, (subtopic, )?time)\)( WHERE subtopic <> '')?;)"),
                        "($1, id);")},
    {"layout 3", 3, kThirdLayoutTables},
};

class RuledLayouts : public testing::TestWithParam<RuledLayout> {};

// The update keeps every record and its totals, and makes the indexes and references of now.
TEST_P(RuledLayouts, AreUpdatedInPlace) {
    qv::test::TempDir dir;
    const fs::path file = dir.path() / "state.db";
    // Both layouts take the triggers of layout 3, which refer to no index and so fit either set of
    // tables.
    write_earlier_layout(file, GetParam().version, GetParam().tables, kThirdLayoutTriggers,
                         hash_password("old-password", 1000), "old-token");
    testing::internal::CaptureStderr();
    auto p = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_NE(said.find("from layout " + std::to_string(GetParam().version) + " to " +
                        std::to_string(kSchemaVersion)),
              std::string::npos)
        << said;
    expect_the_earlier_records(**p);
    EXPECT_EQ(call(**p, Listener::Base, "DELETE", "/channels/c1", "old-token").status, 204);
    p->reset();
    Db db(file.string(), false);
    // SQLite keeps the text of a CREATE statement much as it was written, so this compares wording
    // and spacing too: reformatting this index in the schema means changing the expected text. It
    // shows the change from channel to channel_num and, for layout 2, the condition that was
    // added.
    EXPECT_EQ(db.run("SELECT sql FROM sqlite_schema WHERE name = 'messages_subtopic'").str(0),
              "CREATE INDEX messages_subtopic ON messages(channel_num, subtopic, time) WHERE subtopic <> ''");
    // Counted in the table itself, since messages left behind without a channel could not be seen
    // through the services.
    EXPECT_EQ(db.run("SELECT count(*) FROM messages").integer(0), 0) << "the channel took its messages along";
    EXPECT_EQ(db.run("SELECT count(*) FROM subtopic_totals").integer(0), 0);
}

INSTANTIATE_TEST_SUITE_P(StoreTest, RuledLayouts, testing::ValuesIn(kRuledLayouts), [](const auto& info) {
    return test::rowName(kRuledLayouts, info.index, [](const RuledLayout& c) { return c.name; });
});

TEST(StoreTest, ADatabaseOfALaterLayoutIsRefusedAndKept) {
    qv::test::TempDir dir;
    const fs::path file = dir.path() / "state.db";
    {
        // The inner block closes the database before its bytes are read, so the copy taken for
        // comparison is complete and no open connection can change the file later.
        Db db(file.string(), true);
        ASSERT_TRUE(db.exec("CREATE TABLE meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL); INSERT INTO meta "
                            "VALUES ('schema', 99), ('seq', 0)"));
    }
    const std::string before = slurp(file);
    auto s = Store::open(file.string());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find("layout 99"), std::string::npos) << s.error().text();
    // Compared as a truth value, so a difference does not fill the output with binary pages.
    EXPECT_TRUE(slurp(file) == before) << "the file is as it was";
}

// A state file as earlier versions wrote it, poisoned by two non-finite numbers.
std::string old_state(const std::string& pw_hash, const std::string& token) {
    return R"({"format":1,"next_seq":4,
 "users":[{"id":"u1","email":"Old@Example.com","pw_hash":")" +
           pw_hash + R"(","metadata":{"role":"dev"}}],
 "tokens":[{"digest":")" +
           sha256_hex(token) + R"(","user":"u1"}],
 "things":[{"id":"t1","owner":"u1","name":"lamp","key":"lamp-key","metadata":{"x":Infinity,"y":[NaN]},"seq":1}],
 "channels":[{"id":"c1","owner":"u1","name":"room","metadata":{},"seq":2}],
 "connections":[{"channel":"c1","thing":"t1"}],
 "messages":[{"channel":"c1","publisher":"t1","protocol":"http","name":"temp","time":1.6E9,"value":2.1E1},
             {"channel":"c1","subtopic":"a/b","publisher":"t1","protocol":"http","name":"hum","time":1.7E9,"value":5E1}],
 "configs":[{"quorvane_id":"t1","owner":"u1","external_id":"ext","external_key":"ek","name":"cfg","channels":["c1"],"state":0}],
 "certs":[]})";
}

TEST(StoreTest, ImportsTheEarlierStateFileOnceAndKeepsIt) {
    qv::test::TempDir dir;
    const fs::path file = dir.path() / "state.json";
    const std::string text = old_state(hash_password("old-password", 1000), "old-token");
    // The stream is a temporary that is flushed and closed at the end of the statement, so the
    // platform finds the whole file.
    std::ofstream(file) << text;

    testing::internal::CaptureStderr();
    auto p = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().text();
    // The suffix is added to the full name, so state.json is kept as state.json.json-backup.
    EXPECT_NE(said.find("kept as " + file.string() + ".json-backup"), std::string::npos) << said;
    // One Infinity and one NaN in the metadata of t1 make 2.
    EXPECT_NE(said.find("2 non-finite numbers were imported as null"), std::string::npos) << said;
    EXPECT_EQ(slurp(file.string() + ".json-backup"), text) << "the original is kept as it was";
    // The database takes the place of the JSON under the same path, so a name ending in .json says
    // nothing about the content after the import.
    EXPECT_EQ(slurp(file).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".import"));

    expect_the_earlier_records(**p);
    // Each non-finite number becomes null where it stood, so the object keeps its keys and the
    // array its length.
    EXPECT_EQ(call(**p, Listener::Base, "GET", "/things/t1", "old-token").body,
              R"({"id":"t1","name":"lamp","key":"lamp-key","metadata":{"x":null,"y":[null]}})");
    // Publishing with the thing's key shows that the imported thing, key and connection also serve
    // new writes, not only reads of old records.
    EXPECT_EQ(call(**p, Listener::Base, "POST", "/http/channels/c1/messages", "lamp-key",
                   R"([{"n":"x","v":1}])", {}, "application/senml+json")
                  .status,
              202);

    // Opened again, it is the database: no second import.
    p->reset();
    testing::internal::CaptureStderr();
    auto again = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again);
}

// A file the store refuses to open, and the file its error names; nothing is changed.
struct Unimportable {
    const char* name; // also the file's name
    std::string content;
    // When set, the test first puts a file under the backup's name, so that the import finds that
    // name taken.
    bool backup_exists;
    // Differs from name only where the obstacle is another file, namely the backup that already
    // exists.
    std::string names;
};

void PrintTo(const Unimportable& c, std::ostream* os) {
    *os << c.name;
}

// The cases fail at different points: text that is neither a database nor JSON, JSON with another
// format number than the 1 that old_state writes, JSON that is not an object, and a state that
// could be imported if its backup name were free. In the last case going on would overwrite the
// earlier backup.
const std::vector<Unimportable> kUnimportable = {
    {"garbage.db", "not a database at all", false, "garbage.db"},
    {"other.json", R"({"format":7})", false, "other.json"},
    {"array.json", "[1,2]", false, "array.json"},
    {"again.json", old_state("h", "t"), true, "again.json.json-backup"},
};

class Unimportables : public testing::TestWithParam<Unimportable> {};

TEST_P(Unimportables, AreRefusedAndLeftUntouched) {
    qv::test::TempDir dir;
    const Unimportable& c = GetParam();
    const fs::path file = dir.path() / c.name;
    std::ofstream(file) << c.content;
    if (c.backup_exists) std::ofstream(file.string() + ".json-backup") << "earlier backup";
    auto s = Store::open(file.string());
    ASSERT_FALSE(s);
    // The full path is expected, so the user can tell which file to look at even when it is not
    // the one they named.
    EXPECT_NE(s.error().text().find((dir.path() / c.names).string()), std::string::npos) << s.error().text();
    EXPECT_EQ(slurp(file), c.content);
    // A refusal must leave nothing beside the file either: no write-ahead log from opening it as a
    // database and no half-finished import.
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
    EXPECT_FALSE(fs::exists(file.string() + ".import"));
    if (c.backup_exists) {
        EXPECT_EQ(slurp(file.string() + ".json-backup"), "earlier backup");
    }
}

INSTANTIATE_TEST_SUITE_P(StoreTest, Unimportables, testing::ValuesIn(kUnimportable), [](const auto& info) {
    return test::rowName(kUnimportable, info.index, [](const Unimportable& c) { return c.name; });
});

} // namespace
} // namespace qv::devserver
