// The stored records' descriptions: the statements and JSON forms they yield, and a member added to a
// thing as one column row and one step of the layout, on a database of its own.
#include "devserver/db.h"
#include "devserver/records.h"
#include "devserver/schema.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <string_view>

namespace qv::devserver {
namespace {

using Values = std::array<std::string_view, 4>;

TEST(Records, StatementsNameTheirColumns) {
    EXPECT_EQ(
        kThing.insert(),
        "INSERT INTO things(id, owner, name, key, key_digest, metadata, seq) VALUES (?, ?, ?, ?, ?, ?, ?)");
    EXPECT_EQ(kConnection.insert_or_ignore(),
              "INSERT OR IGNORE INTO connections(channel, thing) VALUES (?, ?)");
    EXPECT_EQ(kCert.insert_or_replace(),
              "INSERT OR REPLACE INTO certs(serial, thing, owner, cert, expires) VALUES (?, ?, ?, ?, ?)");
    EXPECT_EQ(kThing.shown(), "id, name, key, metadata");
    EXPECT_EQ(kChannel.shown("ch"), "ch.id, ch.name, ch.metadata");
}

TEST(Records, JSONLeavesOutAnEmptyNameAndMetadataButNeverTheKey) {
    EXPECT_EQ(kThing.json(Values{"t1", "", "", ""}), R"({"id":"t1","key":""})");
    EXPECT_EQ(kThing.json(Values{"t1", "a \"b\"", "k", R"({"n":123456789012345678901})"}),
              R"({"id":"t1","name":"a \"b\"","key":"k","metadata":{"n":123456789012345678901}})");
    EXPECT_EQ(kChannel.json(std::array<std::string_view, 3>{"c1", "c", ""}), R"({"id":"c1","name":"c"})");
}

// A database with the current layout and one user.
class RecordsOnADatabase : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(db.exec(std::string(kSchema)));
        db.run("INSERT INTO users(id, email, email_lc, pw_hash) VALUES ('u1', 'a', 'a', '')");
        ASSERT_FALSE(db.failed()) << db.error();
    }
    Db db{":memory:", true};
};

TEST_F(RecordsOnADatabase, AMemberAddedIsOneColumnRowAndOneLayoutStep) {
    // The step of the layout: the column with a DEFAULT for the rows before it.
    ASSERT_TRUE(db.exec("ALTER TABLE things ADD COLUMN colour TEXT NOT NULL DEFAULT ''"));
    // The statements the record built before the step stay valid: they name their columns.
    kThing.write(db, kThing.insert(), "t1", "u1", "old", "k1", "d1", "", 1);
    ASSERT_FALSE(db.failed()) << db.error();
    // The record with the member: one row more.
    const Record thing{"things",
                       {{"id", Shown::Text},
                        {"owner"},
                        {"name", Shown::TextOrNone},
                        {"key", Shown::Text},
                        {"key_digest"},
                        {"metadata", Shown::ObjectOrNone},
                        {"seq"},
                        {"colour", Shown::TextOrNone}}};
    thing.write(db, thing.insert(), "t2", "u1", "new", "k2", "d2", "", 2, "red");
    ASSERT_FALSE(db.failed()) << db.error();
    const std::string select = "SELECT " + thing.shown() + " FROM things ORDER BY seq";
    const auto rows = thing.json_rows(db.run(select));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], R"({"id":"t1","name":"old","key":"k1"})");
    EXPECT_EQ(rows[1], R"({"id":"t2","name":"new","key":"k2","colour":"red"})");
    // And removed again: the step undone, the record without the row writes and reads as before.
    db.reset_all();
    ASSERT_TRUE(db.exec("ALTER TABLE things DROP COLUMN colour")) << db.error();
    kThing.write(db, kThing.insert(), "t3", "u1", "", "k3", "d3", "", 3);
    ASSERT_FALSE(db.failed()) << db.error();
    const auto after = kThing.json_rows(db.run("SELECT " + kThing.shown() + " FROM things ORDER BY seq"));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1], R"({"id":"t2","name":"new","key":"k2"})");
    EXPECT_EQ(after[2], R"({"id":"t3","key":"k3"})");
}

TEST_F(RecordsOnADatabase, ValuesThatDoNotMatchTheColumnsWriteNothing) {
    kThing.write(db, kThing.insert(), "t1", "u1", "n", "k1", "d1", "");
    EXPECT_TRUE(db.failed());
    db.clear_error();
    EXPECT_FALSE(db.run("SELECT 1 FROM things").row());
}

} // namespace
} // namespace qv::devserver
