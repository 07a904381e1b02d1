// The schema on its own, on a connection with nothing of the services: deleting a thing, a channel or a
// user removes what hangs off it, and the totals that pages answer with stay equal to what they count.
#include "devserver/db.h"
#include "devserver/schema.h"
#include "tests/support/app.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace qv::devserver {
namespace {

// Two users; u1 has things t1, t2 and channels c1, c2, u2 has thing t3 and channel c3. Messages on c1
// (subtopics "", a, a), c2 ("") and c3 (""); t1 and t2 are connected to c1 and c2, t3 to c3; t1 and t3
// have a configuration (t1's lists c1 and c2) and a certificate; each user has a token.
constexpr const char* kRows = R"(
INSERT INTO users(id, email, email_lc, pw_hash) VALUES ('u1', 'a', 'a', ''), ('u2', 'b', 'b', '');
INSERT INTO tokens(digest, user) VALUES ('k1', 'u1'), ('k2', 'u2');
INSERT INTO things VALUES ('t1', 'u1', '', '', 'd1', '', 1), ('t2', 'u1', '', '', 'd2', '', 2),
                          ('t3', 'u2', '', '', 'd3', '', 3);
INSERT INTO channels(id, owner, name, metadata, seq) VALUES ('c1', 'u1', '', '', 4), ('c2', 'u1', '', '', 5),
                                                           ('c3', 'u2', '', '', 6);
INSERT INTO connections VALUES ('c1', 't1'), ('c2', 't1'), ('c1', 't2'), ('c2', 't2'), ('c3', 't3');
INSERT INTO messages(channel_num, subtopic, time, body) SELECT num, column2, column3, '' FROM
  (VALUES ('c1', '', 1), ('c1', 'a', 2), ('c1', 'a', 3), ('c2', '', 4), ('c3', '', 5)) JOIN channels ON id = column1
  ORDER BY column3;
INSERT INTO configs VALUES ('t1', 'u1', '', 'e1', '', '', '', '', '', '', 0),
                           ('t3', 'u2', '', 'e3', '', '', '', '', '', '', 0);
INSERT INTO config_channels VALUES ('t1', 0, 'c1'), ('t1', 1, 'c2');
INSERT INTO certs VALUES ('s1', 't1', 'u1', '', 0), ('s3', 't3', 'u2', '', 0);
)";

// Every row that hangs off something, and every total, as one line per table.
std::string state(Db& db) {
    constexpr const char* kViews[] = {
        "SELECT 'users ' || coalesce(group_concat(id || ':' || things || '/' || channels, ' '), '') FROM"
        " (SELECT * FROM users ORDER BY id)",
        "SELECT 'tokens ' || coalesce(group_concat(digest, ' '), '') FROM (SELECT * FROM tokens ORDER BY "
        "digest)",
        "SELECT 'things ' || coalesce(group_concat(id, ' '), '') FROM (SELECT * FROM things ORDER BY id)",
        "SELECT 'channels ' || coalesce(group_concat(id || ':' || messages, ' '), '') FROM (SELECT * FROM "
        "channels ORDER BY id)",
        "SELECT 'connections ' || coalesce(group_concat(channel || '-' || thing, ' '), '') FROM"
        " (SELECT * FROM connections ORDER BY channel, thing)",
        "SELECT 'messages ' || count(*) FROM messages",
        // Totals by the identifier of their channel (a number where it has none).
        "SELECT 'totals ' || coalesce(group_concat(channel || '/' || subtopic || ':' || n, ' '), '') FROM"
        " (SELECT coalesce(c.id, '#' || t.channel_num) AS channel, subtopic, n FROM subtopic_totals t"
        " LEFT JOIN channels c ON c.num = t.channel_num ORDER BY 1, 2)",
        "SELECT 'configs ' || coalesce(group_concat(thing, ' '), '') FROM (SELECT * FROM configs ORDER BY "
        "thing)",
        "SELECT 'config channels ' || coalesce(group_concat(thing || '-' || channel, ' '), '') FROM"
        " (SELECT * FROM config_channels ORDER BY thing, pos)",
        "SELECT 'certs ' || coalesce(group_concat(serial, ' '), '') FROM (SELECT * FROM certs ORDER BY "
        "serial)",
    };
    std::string out;
    for (const char* sql : kViews) {
        Stmt& q = db.run(sql);
        out += (q.row() ? q.str(0) : std::string()) + "\n";
    }
    db.reset_all();
    return out;
}

// The totals against a count of what they total; empty when they agree.
std::string miscounted(Db& db) {
    Stmt& q = db.run(R"(
SELECT group_concat(what, ' ') FROM (
  SELECT 'users.things of ' || id AS what FROM users
    WHERE things != (SELECT count(*) FROM things WHERE owner = users.id)
  UNION ALL SELECT 'users.channels of ' || id FROM users
    WHERE channels != (SELECT count(*) FROM channels WHERE owner = users.id)
  UNION ALL SELECT 'channels.messages of ' || id FROM channels
    WHERE messages != (SELECT count(*) FROM messages WHERE channel_num = channels.num)
  UNION ALL SELECT 'subtopic_totals of ' || channel_num || '/' || subtopic FROM (
    SELECT channel_num, subtopic, n FROM subtopic_totals
    EXCEPT SELECT channel_num, subtopic, count(*) FROM messages GROUP BY channel_num, subtopic)
  UNION ALL SELECT 'no subtopic_totals of ' || channel_num || '/' || subtopic FROM (
    SELECT channel_num, subtopic, count(*) FROM messages GROUP BY channel_num, subtopic
    EXCEPT SELECT channel_num, subtopic, n FROM subtopic_totals)))");
    std::string out = q.row() && !q.is_null(0) ? q.str(0) : "";
    db.reset_all();
    return out;
}

// A connection on a database of the schema and the rows above, with its foreign keys on as the store
// has them.
class SchemaDb : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db.exec(std::string(kSchema))) << db.error();
        ASSERT_TRUE(db.exec("PRAGMA foreign_keys=ON"));
        ASSERT_TRUE(db.exec(kRows)) << db.error();
    }
    Db db{":memory:", true};
};

TEST_F(SchemaDb, TotalsCountWhatIsWritten) {
    EXPECT_EQ(state(db), R"(users u1:2/2 u2:1/1
tokens k1 k2
things t1 t2 t3
channels c1:3 c2:1 c3:1
connections c1-t1 c1-t2 c2-t1 c2-t2 c3-t3
messages 5
totals c1/:1 c1/a:2 c2/:1 c3/:1
configs t1 t3
config channels t1-c1 t1-c2
certs s1 s3
)");
    EXPECT_EQ(miscounted(db), "");
}

// A deletion and the lines of state() it changes.
struct DeleteCase {
    const char* name;
    const char* change;
    const char* after;
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<DeleteCase> kDeletes = {
    {"a thing takes its connections, configuration with its channels and certificates",
     "DELETE FROM things WHERE id = 't1'",
     "users u1:1/2 u2:1/1\nthings t2 t3\nconnections c1-t2 c2-t2 c3-t3\nconfigs t3\nconfig channels \ncerts "
     "s3\n"},
    {"a channel takes its messages with their totals, connections and places in configurations",
     "DELETE FROM channels WHERE id = 'c1'",
     "users u1:2/1 u2:1/1\nchannels c2:1 c3:1\nconnections c2-t1 c2-t2 c3-t3\nmessages 2\n"
     "totals c2/:1 c3/:1\nconfig channels t1-c2\n"},
    {"a message alone lowers its channel's totals and an emptied subtopic goes",
     "DELETE FROM messages WHERE channel_num = (SELECT num FROM channels WHERE id = 'c1') AND subtopic = ''",
     "channels c1:2 c2:1 c3:1\nmessages 4\ntotals c1/a:2 c2/:1 c3/:1\n"},
    {"a user takes everything of theirs and nothing of the other's", "DELETE FROM users WHERE id = 'u1'",
     "users u2:1/1\ntokens k2\nthings t3\nchannels c3:1\nconnections c3-t3\nmessages 1\ntotals c3/:1\n"
     "configs t3\nconfig channels \ncerts s3\n"},
};

class Deleting : public SchemaDb, public testing::WithParamInterface<DeleteCase> {};

TEST_P(Deleting, RemovesWhatHangsOffAndKeepsTheTotals) {
    const std::string start = state(db);
    ASSERT_TRUE(db.exec(GetParam().change)) << db.error();
    // The lines that changed, in order.
    std::string changed;
    const std::string now = state(db);
    for (std::size_t a = 0, b = 0; b < now.size();) {
        const std::size_t ea = start.find('\n', a), eb = now.find('\n', b);
        if (start.substr(a, ea - a) != now.substr(b, eb - b)) changed += now.substr(b, eb - b + 1);
        a = ea + 1, b = eb + 1;
    }
    EXPECT_EQ(changed, GetParam().after);
    EXPECT_EQ(miscounted(db), "");
}

INSTANTIATE_TEST_SUITE_P(Schema, Deleting, testing::ValuesIn(kDeletes), [](const auto& info) {
    return test::rowName(kDeletes, info.index, [](const DeleteCase& c) { return c.name; });
});

// A row the schema refuses, and the words of the refusal.
struct RefusedCase {
    const char* name;
    const char* sql;
    const char* error;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<RefusedCase> kRefused = {
    {"token of nobody", "INSERT INTO tokens(digest, user) VALUES ('k9', 'nobody')",
     "FOREIGN KEY constraint failed"},
    {"thing of nobody", "INSERT INTO things VALUES ('t9', 'nobody', '', '', 'd9', '', 9)",
     "FOREIGN KEY constraint failed"},
    {"connection to no thing", "INSERT INTO connections VALUES ('c1', 'nothing')",
     "FOREIGN KEY constraint failed"},
    {"message on no channel",
     "INSERT INTO messages(channel_num, subtopic, time, body) VALUES (999, '', 1, '')",
     "FOREIGN KEY constraint failed"},
    {"configuration listing no channel", "INSERT INTO config_channels VALUES ('t1', 5, 'nowhere')",
     "FOREIGN KEY constraint failed"},
    {"certificate of no thing", "INSERT INTO certs VALUES ('s9', 'nothing', 'u1', '', 0)",
     "FOREIGN KEY constraint failed"},
    {"text in a number column", "INSERT INTO things VALUES ('t9', 'u1', '', '', 'd9', '', 'soon')",
     "cannot store TEXT value in INTEGER column things.seq"},
};

class Refused : public SchemaDb, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, WithItsReason) {
    EXPECT_FALSE(db.exec(GetParam().sql));
    EXPECT_NE(db.error().find(GetParam().error), std::string::npos) << db.error();
}

INSTANTIATE_TEST_SUITE_P(Schema, Refused, testing::ValuesIn(kRefused), [](const auto& info) {
    return test::rowName(kRefused, info.index, [](const RefusedCase& c) { return c.name; });
});

} // namespace
} // namespace qv::devserver
