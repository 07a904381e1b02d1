// The store on its own: the database file and its settings, group commit, the query plans of the pages,
// and the import of the earlier JSON state file with its refusals.
#include "devserver/crypto.h"
#include "devserver/platform.h"
#include "devserver/store.h"
#include "tests/support/tempdir.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace qv::devserver {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The first column of the first row of a query run in a write (on the writer's connection) or a read.
std::string ask(Store& s, const char* sql, bool writer) {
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
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_TRUE(fs::exists(file.string() + suffix)) << suffix;
        EXPECT_EQ(mode_of(file.string() + suffix), 0600u) << suffix;
    }
    EXPECT_EQ(slurp(file).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(ask(**s, "PRAGMA journal_mode", false), "wal");
    EXPECT_EQ(ask(**s, "PRAGMA synchronous", true), "2") << "FULL: a commit survives power loss";
    EXPECT_EQ(ask(**s, "PRAGMA busy_timeout", true), "10000");
    EXPECT_EQ(ask(**s, "PRAGMA query_only", false), "1") << "readers never write";

    auto mem = Store::open("");
    ASSERT_TRUE(mem);
    const fs::path temp = (*mem)->file();
    EXPECT_TRUE(fs::exists(temp));
    EXPECT_EQ(ask(**mem, "PRAGMA synchronous", true), "0") << "memory-only: nothing is kept";
    mem->reset();
    EXPECT_FALSE(fs::exists(temp.parent_path())) << "the temporary database goes at exit";
}

TEST(StoreTest, GroupCommitUndoesARefusedRequestAlone) {
    auto s = Store::open("");
    ASSERT_TRUE(s);
    constexpr int kThreads = 16, kEach = 30;
    std::atomic<int> answered{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                const bool refuse = i % 3 == 0;
                Reply r = (*s)->write([&](Db& db) {
                    db.run("INSERT INTO tokens(digest, user) VALUES (?, 'u')", id);
                    return refuse ? error_reply(409, "no") : empty_reply(201);
                });
                EXPECT_EQ(r.status, refuse ? 409 : 201);
                ++answered;
            }
        });
    for (auto& t : ts)
        t.join();
    EXPECT_EQ(answered, kThreads * kEach);
    EXPECT_EQ(ask(**s, "SELECT count(*) FROM tokens", false), std::to_string(kThreads * kEach * 2 / 3));
    EXPECT_EQ(ask(**s, "SELECT count(*) FROM tokens WHERE digest LIKE '%-0'", false), "0");

    // A statement that fails undoes its request and answers 500; the others in the group stand.
    Reply bad = (*s)->write([](Db& db) {
        db.run("INSERT INTO tokens(digest, user) VALUES ('x', 'u')");
        db.run("INSERT INTO no_such_table VALUES (1)");
        return empty_reply(201);
    });
    EXPECT_EQ(bad.status, 500);
    EXPECT_EQ(ask(**s, "SELECT count(*) FROM tokens WHERE digest = 'x'", false), "0");
}

TEST(StoreTest, PagesWalkAnIndexInTheirOrder) {
    auto s = Store::open("");
    ASSERT_TRUE(s);
    // The plans of the listing queries: an index gives the order, so a first page costs the same on
    // any number of rows (no sort of the whole listing, no temporary b-tree).
    struct Case {
        const char* sql;
        const char* index;
    } cases[] = {
        {"EXPLAIN QUERY PLAN SELECT body FROM messages WHERE channel = 'c' ORDER BY time DESC, id DESC LIMIT "
         "10",
         "messages_channel"},
        {"EXPLAIN QUERY PLAN SELECT body FROM messages WHERE channel = 'c' AND subtopic = 's'"
         " ORDER BY time DESC, id DESC LIMIT 10",
         "messages_subtopic"},
        {"EXPLAIN QUERY PLAN SELECT id FROM things WHERE owner = 'u' ORDER BY seq LIMIT 10", "things_owner"},
        {"EXPLAIN QUERY PLAN SELECT id FROM channels WHERE owner = 'u' ORDER BY seq LIMIT 10",
         "channels_owner"},
        {"EXPLAIN QUERY PLAN SELECT channel FROM connections WHERE thing = 't'", "connections_thing"},
    };
    for (const auto& c : cases) {
        std::string plan;
        (*s)->read([&](Db& db) {
            for (Stmt& q = db.run(c.sql); q.row(); q.next())
                plan += q.str(3) + "\n";
            return Reply{};
        });
        EXPECT_NE(plan.find(c.index), std::string::npos) << c.sql << "\n" << plan;
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.sql << "\n" << plan;
    }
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
    std::ofstream(file) << text;

    testing::internal::CaptureStderr();
    auto p = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_NE(said.find("kept as " + file.string() + ".json-backup"), std::string::npos) << said;
    EXPECT_NE(said.find("2 non-finite numbers were imported as null"), std::string::npos) << said;
    EXPECT_EQ(slurp(file.string() + ".json-backup"), text) << "the original is kept as it was";
    EXPECT_EQ(slurp(file).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(fs::exists(file.string() + ".import"));

    auto call = [&](Listener l, std::string method, std::string path, std::string auth, std::string body = "",
                    std::map<std::string, std::string> query = {}, std::string type = "application/json") {
        Call c{.method = method,
               .path = path,
               .query = query,
               .authorization = auth,
               .content_type = type,
               .body = body};
        return (*p)->handle(l, c);
    };
    // Tokens, keys and passwords keep working; totals come back with the records.
    EXPECT_EQ(call(Listener::Base, "GET", "/users", "old-token").body,
              R"({"id":"u1","email":"Old@Example.com","metadata":{"role":"dev"}})");
    EXPECT_EQ(call(Listener::Base, "POST", "/tokens", "",
                   R"({"email":"old@example.com","password":"old-password"})")
                  .status,
              201);
    EXPECT_EQ(call(Listener::Base, "GET", "/things/t1", "old-token").body,
              R"({"id":"t1","name":"lamp","key":"lamp-key","metadata":{"x":null,"y":[null]}})");
    EXPECT_EQ(call(Listener::Base, "GET", "/channels", "old-token").body,
              R"({"channels":[{"id":"c1","name":"room"}],"total":1,"offset":0,"limit":10})");
    Reply read = call(Listener::Reader, "GET", "/channels/c1/messages", "lamp-key");
    EXPECT_NE(read.body.find(R"("total":2)"), std::string::npos) << read.body;
    EXPECT_LT(read.body.find("hum"), read.body.find("temp")) << "newest first";
    EXPECT_NE(call(Listener::Reader, "GET", "/channels/c1/messages", "lamp-key", "", {{"subtopic", "a/b"}})
                  .body.find(R"("total":1)"),
              std::string::npos);
    EXPECT_EQ(call(Listener::Base, "POST", "/http/channels/c1/messages", "lamp-key", R"([{"n":"x","v":1}])",
                   {}, "application/senml+json")
                  .status,
              202);
    EXPECT_EQ(call(Listener::Bootstrap, "GET", "/things/bootstrap/ext", "ek").status, 200);
    EXPECT_EQ(call(Listener::Base, "POST", "/things", "old-token", "{}").status, 201) << "seq goes on";

    // Opened again, it is the database: no second import.
    p->reset();
    testing::internal::CaptureStderr();
    auto again = Platform::open({.data_file = file.string(), .pbkdf2_iterations = 1000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(again);
}

TEST(StoreTest, RefusesWhatItCannotImportAndTouchesNothing) {
    qv::test::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool backup_exists;
        std::string names; // the file the error names
    } cases[] = {
        {"garbage.db", "not a database at all", false, "garbage.db"},
        {"other.json", R"({"format":7})", false, "other.json"},
        {"array.json", "[1,2]", false, "array.json"},
        {"again.json", old_state("h", "t"), true, "again.json.json-backup"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path() / c.name;
        std::ofstream(file) << c.content;
        if (c.backup_exists) std::ofstream(file.string() + ".json-backup") << "earlier backup";
        auto s = Store::open(file.string());
        ASSERT_FALSE(s) << c.name;
        EXPECT_NE(s.error().text().find((dir.path() / c.names).string()), std::string::npos)
            << s.error().text();
        EXPECT_EQ(slurp(file), c.content) << c.name;
        EXPECT_FALSE(fs::exists(file.string() + "-wal")) << c.name;
        EXPECT_FALSE(fs::exists(file.string() + ".import")) << c.name;
        if (c.backup_exists) {
            EXPECT_EQ(slurp(file.string() + ".json-backup"), "earlier backup");
        }
    }
}

} // namespace
} // namespace qv::devserver
