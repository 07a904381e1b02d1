#include "devserver/schema.h"

#include <set>
#include <string>
#include <vector>

namespace qv::devserver {

// Totals are kept per owner (users.things, users.channels) and per channel (channels.messages,
// subtopic_totals) so that a page never counts its whole listing; the triggers below keep them. Every
// column that refers to a parent has an index, so that deleting the parent finds its children at once.
// The owner of a thing or channel and the channel of a message never change once written.
//
// A channel has a number (num, its rowid) beside its identifier; messages and their totals refer to
// it by that number, so that the indexes they are found by compare integers, not 36-character texts:
// they are written on every publish and sought once for each message when their channel goes. A number
// may come again after the channel that had the highest one goes: nothing refers to it by then.
constexpr std::string_view kSchemaText = R"(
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
  num INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, owner TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, name TEXT NOT NULL,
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
  id INTEGER PRIMARY KEY, channel_num INTEGER NOT NULL REFERENCES channels(num) ON DELETE CASCADE,
  subtopic TEXT NOT NULL, time REAL NOT NULL, body TEXT NOT NULL
) STRICT;
-- The rowid (id) ends every index entry by itself, so the pages' order (time, then id) needs no id
-- column. Only messages on a subtopic are in messages_subtopic: most have none, and every index entry
-- is one more to write on publishing and to find again when the channel goes.
CREATE INDEX messages_channel ON messages(channel_num, time);
CREATE INDEX messages_subtopic ON messages(channel_num, subtopic, time) WHERE subtopic <> '';
CREATE TABLE subtopic_totals(
  channel_num INTEGER NOT NULL REFERENCES channels(num) ON DELETE CASCADE, subtopic TEXT NOT NULL,
  n INTEGER NOT NULL, PRIMARY KEY(channel_num, subtopic)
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
  UPDATE channels SET messages = messages + 1 WHERE num = new.channel_num;
  INSERT INTO subtopic_totals VALUES (new.channel_num, new.subtopic, 1) ON CONFLICT DO UPDATE SET n = n + 1;
END;
-- A message removed with its channel needs no counting: the channel's totals go with it. The test is
-- one look-up of the rowid, made for every message of a channel that goes.
CREATE TRIGGER message_removed AFTER DELETE ON messages
WHEN old.channel_num IN (SELECT num FROM channels) BEGIN
  UPDATE channels SET messages = messages - 1 WHERE num = old.channel_num;
  UPDATE subtopic_totals SET n = n - 1 WHERE channel_num = old.channel_num AND subtopic = old.subtopic;
  DELETE FROM subtopic_totals WHERE channel_num = old.channel_num AND subtopic = old.subtopic AND n = 0;
END;
)";

const std::string_view kSchema = kSchemaText;

namespace {

// An identifier as SQL text.
std::string ident(std::string_view name) {
    std::string out = "\"";
    for (char ch : name)
        out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
}

std::vector<std::string> column_list(Db& db, const std::string& table) {
    std::vector<std::string> out;
    for (Stmt& q = db.run("SELECT name FROM pragma_table_info(?)", table); q.row(); q.next())
        out.push_back(q.str(0));
    return out;
}

// The tables of the current layout, read from a scratch database that holds it.
std::vector<std::string> current_tables() {
    Db scratch(":memory:", true);
    scratch.exec(std::string(kSchema));
    std::vector<std::string> out;
    for (Stmt& q = scratch.run("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY rowid"); q.row();
         q.next())
        out.push_back(q.str(0));
    return out;
}

// Tables whose rows layouts before `until` kept in another form, and the statement that copies them
// from the table set aside (earlier_<table>); an empty one copies nothing (the totals are counted anew).
struct Conversion {
    int until;
    std::string_view table, copy;
};

constexpr Conversion kConversions[] = {
    // Messages and their totals named their channel by its identifier.
    {4, "messages",
     "INSERT INTO messages(id, channel_num, subtopic, time, body) SELECT m.id, c.num, m.subtopic, m.time, "
     "m.body"
     " FROM earlier_messages m JOIN channels c ON c.id = m.channel"},
    {4, "subtopic_totals", ""},
};

// Copies the rows of table `t` of layout `found`, set aside as earlier_<t>: by its conversion, or else
// every column that both have (a new column takes its default).
void copy_rows(Db& db, const std::string& t, int found) {
    for (const Conversion& c : kConversions)
        if (found < c.until && c.table == t) {
            if (!c.copy.empty()) db.exec(std::string(c.copy));
            return;
        }
    const std::vector<std::string> before = column_list(db, "earlier_" + t);
    const std::set<std::string> old_columns(before.begin(), before.end());
    std::string cols;
    for (const std::string& c : column_list(db, t))
        if (old_columns.contains(c)) cols += (cols.empty() ? "" : ", ") + ident(c);
    db.reset_all();
    if (!cols.empty())
        db.exec("INSERT INTO " + ident(t) + "(" + cols + ") SELECT " + cols + " FROM " +
                ident("earlier_" + t));
}

// Rebuilds a database of layout `found`, an earlier one: its tables of the names of ours are set aside,
// the current layout is made, their rows are copied over (copy_rows; in the order of the layout, so a
// channel is in before its messages), the old tables go and the totals are counted anew. Tables that
// are not ours are left alone.
void rebuild(Db& db, int found) {
    std::vector<std::string> kept;
    for (const std::string& t : current_tables())
        if (db.run("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", t).row())
            kept.push_back(t);
    // Their indexes and triggers go first: the new layout makes its own under the same names.
    std::vector<std::pair<std::string, std::string>> attached;
    for (const std::string& t : kept)
        for (Stmt& q = db.run("SELECT type, name FROM sqlite_schema WHERE tbl_name = ? AND type IN ('index', "
                              "'trigger') AND sql IS NOT NULL",
                              t);
             q.row(); q.next())
            attached.emplace_back(q.str(0), q.str(1));
    db.reset_all();
    for (const auto& [type, name] : attached)
        db.exec((type == "index" ? "DROP INDEX " : "DROP TRIGGER ") + ident(name));
    for (const std::string& t : kept)
        db.exec("ALTER TABLE " + ident(t) + " RENAME TO " + ident("earlier_" + t));
    db.exec(std::string(kSchema));
    // The copies are not counted as they go in (a copied total would meet the one a trigger made): the
    // triggers wait until the rows are in.
    std::vector<std::pair<std::string, std::string>> triggers;
    for (Stmt& q = db.run("SELECT name, sql FROM sqlite_schema WHERE type = 'trigger'"); q.row(); q.next())
        triggers.emplace_back(q.str(0), q.str(1));
    db.reset_all();
    for (const auto& [name, sql] : triggers)
        db.exec("DROP TRIGGER " + ident(name));
    for (const std::string& t : kept)
        copy_rows(db, t, found);
    for (const std::string& t : kept)
        db.exec("DROP TABLE " + ident("earlier_" + t));
    for (const auto& [name, sql] : triggers)
        db.exec(sql);
    repair_references(db);
}

int found_version(Db& db) {
    if (!db.run("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta'").row()) return 0;
    Stmt& q = db.run("SELECT v FROM meta WHERE k = 'schema'");
    return q.row() ? static_cast<int>(q.integer(0)) : 0;
}

} // namespace

void repair_references(Db& db) {
    db.exec(R"(
DELETE FROM tokens WHERE user NOT IN (SELECT id FROM users);
DELETE FROM things WHERE owner NOT IN (SELECT id FROM users);
DELETE FROM channels WHERE owner NOT IN (SELECT id FROM users);
DELETE FROM connections WHERE channel NOT IN (SELECT id FROM channels) OR thing NOT IN (SELECT id FROM things);
DELETE FROM messages WHERE channel_num NOT IN (SELECT num FROM channels);
DELETE FROM configs WHERE thing NOT IN (SELECT id FROM things) OR owner NOT IN (SELECT id FROM users);
DELETE FROM config_channels
  WHERE thing NOT IN (SELECT thing FROM configs) OR channel NOT IN (SELECT id FROM channels);
DELETE FROM certs WHERE thing NOT IN (SELECT id FROM things) OR owner NOT IN (SELECT id FROM users);
UPDATE users SET things = (SELECT count(*) FROM things WHERE owner = users.id),
                 channels = (SELECT count(*) FROM channels WHERE owner = users.id);
UPDATE channels SET messages = (SELECT count(*) FROM messages WHERE channel_num = channels.num);
DELETE FROM subtopic_totals;
INSERT INTO subtopic_totals SELECT channel_num, subtopic, count(*) FROM messages GROUP BY channel_num, subtopic;
)");
}

Result<int> prepare_schema(Db& db) {
    if (!db.command("BEGIN IMMEDIATE")) return fail(errors::New(db.error()));
    const int found = found_version(db);
    db.reset_all();
    if (found > kSchemaVersion) {
        db.command("ROLLBACK");
        return fail(errors::New("holds data of a later quorvane-devserver (layout " + std::to_string(found) +
                                "; this one knows " + std::to_string(kSchemaVersion) + ")"));
    }
    if (found == 0) {
        db.exec(std::string(kSchema));
        db.run("INSERT INTO meta VALUES ('schema', ?), ('seq', 0)", kSchemaVersion);
    } else if (found < kSchemaVersion) {
        rebuild(db, found);
        db.run("UPDATE meta SET v = ? WHERE k = 'schema'", kSchemaVersion);
    }
    db.reset_all();
    // Every reference holds, whatever came before.
    const bool dangling = found != kSchemaVersion && db.run("SELECT 1 FROM pragma_foreign_key_check").row();
    db.reset_all();
    if (!db.failed() && !dangling && db.command("COMMIT")) return found;
    Error e = errors::New(dangling ? std::string("a reference does not hold after the update of the layout")
                                   : db.error());
    db.command("ROLLBACK");
    db.clear_error();
    return fail(e);
}

} // namespace qv::devserver
