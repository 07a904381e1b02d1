#include "devserver/import.h"

#include "devserver/common.h"
#include "devserver/crypto.h"
#include "devserver/db.h"
#include "devserver/files.h"
#include "devserver/records.h"
#include "devserver/schema.h"

#include <boost/json.hpp>
#include <cstdio>
#include <unistd.h>

namespace qv::devserver {
namespace {

// Earlier versions wrote non-finite numbers as the bare words Infinity, -Infinity and NaN, which no
// JSON parser takes; outside strings they become null.
std::string without_nonfinite(std::string_view text, std::size_t& count) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (in_string) {
            out += ch;
            if (ch == '\\' && i + 1 < text.size())
                out += text[++i];
            else if (ch == '"')
                in_string = false;
            continue;
        }
        if (ch == '"') in_string = true;
        std::string_view rest = text.substr(i);
        std::size_t skip = 0;
        for (std::string_view word : {"-Infinity", "Infinity", "NaN"})
            if (rest.starts_with(word)) skip = word.size();
        if (skip > 0) {
            out += "null";
            i += skip - 1;
            ++count;
            continue;
        }
        out += ch;
    }
    return out;
}

std::string str(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
std::int64_t num(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    return 0;
}
double real(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    if (v == nullptr) return 0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return 0;
}
// A free-form object as stored: its JSON text, or empty for an empty (or missing) object.
std::string meta_text(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    if (v == nullptr || !v->is_object() || v->get_object().empty()) return {};
    return json::serialize(*v);
}
const json::array& arr(const json::object& o, std::string_view k) {
    static const json::array empty;
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_array() ? v->get_array() : empty;
}
// One record of each array of the state file, written as it is (the foreign keys are off); records
// without the identifier they are kept by are skipped.
void import_user(Db& db, const json::object& r) {
    if (str(r, "id").empty()) return;
    db.run("INSERT OR REPLACE INTO users(id, email, email_lc, pw_hash, metadata) VALUES (?, ?, ?, ?, ?)",
           str(r, "id"), str(r, "email"), lower(str(r, "email")), str(r, "pw_hash"),
           meta_text(r, "metadata"));
}

void import_token(Db& db, const json::object& r) {
    db.run("INSERT OR REPLACE INTO tokens(digest, user) SELECT ?, id FROM users WHERE id = ?",
           str(r, "digest"), str(r, "user"));
}

void import_thing(Db& db, const json::object& r) {
    if (str(r, "id").empty()) return;
    kThing.write(db, kThing.insert_or_replace(), str(r, "id"), str(r, "owner"), str(r, "name"), str(r, "key"),
                 sha256_hex(str(r, "key")), meta_text(r, "metadata"), num(r, "seq"));
}

void import_channel(Db& db, const json::object& r) {
    if (str(r, "id").empty()) return;
    kChannel.write(db, kChannel.insert_or_replace(), str(r, "id"), str(r, "owner"), str(r, "name"),
                   meta_text(r, "metadata"), num(r, "seq"));
}

void import_connection(Db& db, const json::object& r) {
    kConnection.write(db, kConnection.insert_or_ignore(), str(r, "channel"), str(r, "thing"));
}

void import_message(Db& db, const json::object& r) {
    // A message of a channel that the file does not hold has no number, and is left out.
    db.run("INSERT INTO messages(channel_num, subtopic, time, body) SELECT num, ?, ?, ? FROM channels WHERE "
           "id = ?",
           str(r, "subtopic"), real(r, "time"), json::serialize(r), str(r, "channel"));
}

// A configuration with the channels it lists, in their order.
void import_config(Db& db, const json::object& r) {
    const std::string thing = str(r, "quorvane_id");
    if (thing.empty()) return;
    kConfig.write(db, kConfig.insert_or_replace(), thing, str(r, "owner"), str(r, "thing_id"),
                  str(r, "external_id"), str(r, "external_key"), str(r, "name"), str(r, "content"),
                  str(r, "client_cert"), str(r, "client_key"), str(r, "ca_cert"), num(r, "state"));
    std::int64_t pos = 0;
    for (const auto& ch : arr(r, "channels"))
        if (ch.is_string())
            kConfigChannel.write(db, kConfigChannel.insert_or_replace(), thing, pos++,
                                 std::string_view(ch.get_string()));
}

void import_cert(Db& db, const json::object& r) {
    kCert.write(db, kCert.insert_or_replace(), str(r, "serial"), str(r, "thing_id"), str(r, "owner"),
                str(r, "cert"), num(r, "expires"));
}

// The arrays of the state file and the importer of their records, users first: a token is taken only
// for a user already imported.
constexpr std::pair<std::string_view, void (*)(Db&, const json::object&)> kArrays[] = {
    {"users", import_user},
    {"tokens", import_token},
    {"things", import_thing},
    {"channels", import_channel},
    {"connections", import_connection},
    {"messages", import_message},
    {"configs", import_config},
    {"certs", import_cert},
};

void import_records(Db& db, const json::object& o) {
    db.run("UPDATE meta SET v = ? WHERE k = 'seq'", num(o, "next_seq"));
    for (const auto& [name, import] : kArrays)
        for (const auto& e : arr(o, name))
            if (e.is_object()) import(db, e.get_object());
}

// The JSON state file of the earlier format imported into a new database file at `db_path` (which
// must not exist). `nonfinite` counts the non-finite numbers (Infinity, -Infinity, NaN) that became
// null.
Error import_state_file(std::string_view text, const std::string& db_path, std::size_t& nonfinite) {
    nonfinite = 0;
    const std::string clean = without_nonfinite(text, nonfinite);
    boost::system::error_code ec;
    json::value v = json::parse(clean, ec);
    if (ec || !v.is_object() || num(v.get_object(), "format") != 1)
        return errors::New("is neither a quorvane-devserver database nor a state file of the earlier format");
    if (Error e = create_private(db_path)) return e;
    Error result;
    {
        Db db(db_path, false);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA synchronous=FULL");
        Result<int> layout = fail(errors::New(db.error()));
        if (!db.failed()) layout = prepare_schema(db);
        if (!layout) {
            result = layout.error();
        } else {
            // The foreign keys are off on this connection: the records go in as the file has them, and
            // what refers to a record the file does not hold is removed at the end.
            db.command("BEGIN IMMEDIATE");
            import_records(db, v.get_object());
            db.reset_all();
            repair_references(db);
            if (!db.failed()) db.command("COMMIT");
            if (db.failed()) result = errors::New("cannot import: " + db.error());
        }
    }
    if (result) remove_database(db_path);
    return result;
}

} // namespace

Error import_in_place(const std::string& path) {
    auto text = read_file(path);
    if (!text) return text.error();
    // The earlier JSON state file: imported once into a database that replaces it only when
    // complete; the original stays beside it.
    const std::string backup = path + ".json-backup", staging = path + ".import";
    if (::access(backup.c_str(), F_OK) == 0)
        return errors::New("cannot import " + path + ": " + backup +
                           " already exists (move it away to import again)");
    remove_database(staging);
    std::size_t nonfinite = 0;
    if (Error e = import_state_file(*text, staging, nonfinite)) return errors::New(path + " " + e.text());
    if (::link(path.c_str(), backup.c_str()) != 0) {
        const int err = errno;
        remove_database(staging);
        return errors::New(sys_error("cannot keep " + path + " as " + backup, err));
    }
    if (std::rename(staging.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(backup.c_str());
        remove_database(staging);
        return errors::New(sys_error("cannot replace " + path, err));
    }
    fsync_dir(path);
    say("imported the state file " + path + " into a database; the original is kept as " + backup);
    if (nonfinite > 0)
        say(std::to_string(nonfinite) + " non-finite number" + (nonfinite == 1 ? " was" : "s were") +
            " imported as null");
    return {};
}

} // namespace qv::devserver
