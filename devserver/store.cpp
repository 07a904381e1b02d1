/*
 * Keeps the platform's state in SQLite, with one connection for writing and a pool of connections
 * for reading. A read runs its job on the calling thread inside a read transaction. A write queues
 * its job and blocks until the single writer thread has run it in a batch and committed that
 * batch, so a reply that reports success is sent only after the commit. Opening picks a temporary
 * or a named file, turns a state file of the JSON format into a database when it finds one, sets
 * up the schema, and starts the writer thread last. Each request in a batch has its own savepoint,
 * so a refused one is undone without touching its neighbours.
 */
#include "devserver/store.h"

#include "devserver/crypto.h"
#include "pkg/text/text.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::devserver {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace {

// Totals are kept per owner (users.things, users.channels) and per channel (channels.messages,
// subtopic_totals) so that a page never counts its whole listing.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL) WITHOUT ROWID;
INSERT OR IGNORE INTO meta VALUES ('schema', 1), ('seq', 0);
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL, email_lc TEXT NOT NULL UNIQUE, pw_hash TEXT NOT NULL,
  metadata TEXT NOT NULL DEFAULT '', things INTEGER NOT NULL DEFAULT 0, channels INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(digest TEXT PRIMARY KEY, user TEXT NOT NULL, expires INTEGER NOT NULL DEFAULT 0)
  WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS tokens_user ON tokens(user);
CREATE TABLE IF NOT EXISTS things(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL, name TEXT NOT NULL, key TEXT NOT NULL,
  key_digest TEXT NOT NULL UNIQUE, metadata TEXT NOT NULL, seq INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS things_owner ON things(owner, seq);
CREATE TABLE IF NOT EXISTS channels(
  id TEXT PRIMARY KEY, owner TEXT NOT NULL, name TEXT NOT NULL, metadata TEXT NOT NULL,
  seq INTEGER NOT NULL, messages INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS channels_owner ON channels(owner, seq);
CREATE TABLE IF NOT EXISTS connections(channel TEXT NOT NULL, thing TEXT NOT NULL,
  PRIMARY KEY(channel, thing)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS connections_thing ON connections(thing, channel);
CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, channel TEXT NOT NULL, subtopic TEXT NOT NULL,
  time REAL NOT NULL, body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS messages_channel ON messages(channel, time, id);
CREATE INDEX IF NOT EXISTS messages_subtopic ON messages(channel, subtopic, time, id);
CREATE TABLE IF NOT EXISTS subtopic_totals(channel TEXT NOT NULL, subtopic TEXT NOT NULL,
  n INTEGER NOT NULL, PRIMARY KEY(channel, subtopic)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS configs(
  thing TEXT PRIMARY KEY, owner TEXT NOT NULL, thing_id TEXT NOT NULL, external_id TEXT NOT NULL UNIQUE,
  external_key TEXT NOT NULL, name TEXT NOT NULL, content TEXT NOT NULL, client_cert TEXT NOT NULL,
  client_key TEXT NOT NULL, ca_cert TEXT NOT NULL, state INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS config_channels(thing TEXT NOT NULL, pos INTEGER NOT NULL, channel TEXT NOT NULL,
  PRIMARY KEY(thing, pos)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS config_channels_channel ON config_channels(channel);
CREATE TABLE IF NOT EXISTS certs(serial TEXT PRIMARY KEY, thing TEXT NOT NULL, owner TEXT NOT NULL,
  cert TEXT NOT NULL, expires INTEGER NOT NULL) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS certs_thing ON certs(thing);
)";

// At most this many waiting requests go into one commit.
constexpr std::size_t kMaxGroup = 256;

// The line goes out in a single write call, since the writer thread and the threads that read may
// both report. The result is dropped because there is nowhere left to report a failure.
void say(const std::string& line) {
    std::string text = "quorvane-devserver: " + line + "\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

// The default argument is evaluated at each call, so errno must still be the one of the failed
// call. Where clean-up runs in between, the caller saves errno first and passes it.
std::string sys_error(const std::string& what, int err = errno) {
    return what + ": " + std::strerror(err);
}

// Creates the file owner-only before SQLite opens it; SQLite gives -wal and -shm the same mode.
Error create_private(const std::string& path) {
    // O_EXCL makes this fail when the name already exists, so an existing file is never taken over
    // with its old mode. Callers that may find a leftover must remove it first.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errors::New(sys_error("cannot create " + path));
    ::close(fd);
    return {};
}

// Settings of every connection; the writer's `synchronous` decides what a commit survives.
Error configure(Db& db, bool writer, bool durable) {
    // The journal mode comes first and for both kinds of connection. With a write-ahead log,
    // readers keep their snapshot while the writer commits, which the split into one writer and
    // many readers relies on.
    db.exec("PRAGMA journal_mode=WAL");
    if (writer) {
        // FULL syncs the log at each commit, so an answered write survives a power cut. OFF leaves
        // the flushing to the system, which is enough for a database that is deleted with its
        // Store.
        db.exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
        db.exec(kSchema);
        // Databases made before tokens expired get the column; their tokens are given a lifetime at
        // start (Platform::open).
        if (!db.run("SELECT 1 FROM pragma_table_info('tokens') WHERE name = 'expires'").row()) {
            // The probing SELECT has been stepped but not finished, so it is reset before the
            // table it asks about is altered.
            db.reset_all();
            db.exec("ALTER TABLE tokens ADD COLUMN expires INTEGER NOT NULL DEFAULT 0");
        }
        db.reset_all();
    } else {
        // A job that tries to change something on a reader connection gets an error from SQLite,
        // so changes cannot bypass the writer thread.
        db.exec("PRAGMA query_only=1");
    }
    if (db.failed()) return errors::New(db.error());
    return {};
}

bool is_database(const std::string& head) {
    // The array is 16 bytes long, 15 characters and the terminating zero, and the zero is compared
    // too because the header of an SQLite file includes it. Shorter content is never taken for a
    // database.
    static constexpr char magic[] = "SQLite format 3";
    return head.size() >= sizeof magic && std::memcmp(head.data(), magic, sizeof magic) == 0;
}

Result<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return fail(errors::New(sys_error("cannot read " + path)));
    std::string text;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // The error flag has to be read before fclose, as the stream is gone afterwards. Without it, a
    // read that broke off would look like a shorter file.
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) return fail(errors::New("cannot read " + path));
    return text;
}

// Where a memory-only database goes: TMPDIR when set, else the shared-memory file system (so that
// the state is in memory indeed and a write costs no file system journal), else /tmp.
std::string temp_base() {
    // An empty TMPDIR counts as unset. A set one is not tested here; if it is unusable, mkdtemp
    // fails in start and the error is reported there.
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return "/tmp";
}

void fsync_dir(const std::string& file) {
    fs::path dir = fs::path(file).parent_path();
    // A bare file name such as state.db has an empty parent path, which stands for the current
    // directory. The sync is best effort: by then the rename has been done, so a failure does not
    // stop the start.
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Removes the log and shared-memory files along with the main one, because a stale -wal beside a
// new database of the same name could be taken for its own. Names that do not exist are ignored.
// Connections to the file must be closed first.
void remove_database(const std::string& file) {
    for (const char* suffix : {"", "-wal", "-shm"})
        ::unlink((file + suffix).c_str());
}

// --- the earlier JSON state file -----------------------------------------------------------------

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
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the string and a NaN that follows it inside the string stays text.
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
            // The loop's own increment supplies the last step. In [-Infinity,1] the word starts at
            // index 1 and is 9 long, so i becomes 9, then 10, the comma, and the output is
            // [null,1].
            i += skip - 1;
            ++count;
            continue;
        }
        out += ch;
    }
    return out;
}

// A missing member and one of another type both give an empty string, so the import can skip
// records by testing for an empty id instead of checking types.
std::string str(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
// Only integers count. A number written with a fraction or exponent is held as a double and gives
// 0, so a file whose format is 1.0 is refused.
std::int64_t num(const json::object& o, std::string_view k) {
    const json::value* v = o.if_contains(k);
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    return 0;
}
// Anything that is not a number gives 0, including the null that replaced a non-finite value: a
// message whose time was NaN is stored at time 0.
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
    // Returned by reference for a missing or mistyped member, so it must outlive the call; the
    // loops over it then simply do nothing.
    static const json::array empty;
    const json::value* v = o.if_contains(k);
    return v != nullptr && v->is_array() ? v->get_array() : empty;
}

// Fills a freshly made database, inside the caller's transaction. Database errors are not checked
// row by row; the caller looks at db.failed() once at the end and discards everything. Elements of
// the wrong type are skipped.
void import_records(Db& db, const json::object& o) {
    db.run("UPDATE meta SET v = ? WHERE k = 'seq'", num(o, "next_seq"));
    for (const auto& e : arr(o, "users")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        if (str(r, "id").empty()) continue;
        // E-mails are unique in lower case, so of two users whose addresses differ only in case
        // the later one replaces the earlier.
        db.run("INSERT OR REPLACE INTO users(id, email, email_lc, pw_hash, metadata) VALUES (?, ?, ?, ?, ?)",
               str(r, "id"), str(r, "email"), text::lower(str(r, "email")), str(r, "pw_hash"),
               meta_text(r, "metadata"));
    }
    // Users have to be in place already: the SELECT yields no row for an unknown user, which drops
    // the token. No expiry is given, so the column takes its default of 0.
    for (const auto& e : arr(o, "tokens"))
        if (e.is_object())
            db.run("INSERT OR REPLACE INTO tokens(digest, user) SELECT ?, id FROM users WHERE id = ?",
                   str(e.get_object(), "digest"), str(e.get_object(), "user"));
    for (const auto& e : arr(o, "things")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        if (str(r, "id").empty()) continue;
        // The digest is not in the state file but computed from the key. It is unique, so a later
        // thing with the same key replaces the earlier one. The values follow the column order of
        // the schema and must change with it.
        db.run("INSERT OR REPLACE INTO things VALUES (?, ?, ?, ?, ?, ?, ?)", str(r, "id"), str(r, "owner"),
               str(r, "name"), str(r, "key"), sha256_hex(str(r, "key")), meta_text(r, "metadata"),
               num(r, "seq"));
    }
    for (const auto& e : arr(o, "channels")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        if (str(r, "id").empty()) continue;
        db.run("INSERT OR REPLACE INTO channels(id, owner, name, metadata, seq) VALUES (?, ?, ?, ?, ?)",
               str(r, "id"), str(r, "owner"), str(r, "name"), meta_text(r, "metadata"), num(r, "seq"));
    }
    for (const auto& e : arr(o, "connections"))
        if (e.is_object())
            db.run("INSERT OR IGNORE INTO connections VALUES (?, ?)", str(e.get_object(), "channel"),
                   str(e.get_object(), "thing"));
    for (const auto& e : arr(o, "messages")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        // Ids are assigned in the order of the file, which keeps messages of equal time in that
        // order in the indexes. The body is the whole record, routing members included.
        db.run("INSERT INTO messages(channel, subtopic, time, body) VALUES (?, ?, ?, ?)", str(r, "channel"),
               str(r, "subtopic"), real(r, "time"), json::serialize(r));
    }
    for (const auto& e : arr(o, "configs")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        const std::string thing = str(r, "quorvane_id");
        if (thing.empty()) continue;
        db.run("INSERT OR REPLACE INTO configs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", thing,
               str(r, "owner"), str(r, "thing_id"), str(r, "external_id"), str(r, "external_key"),
               str(r, "name"), str(r, "content"), str(r, "client_cert"), str(r, "client_key"),
               str(r, "ca_cert"), num(r, "state"));
        // The position advances only for strings, so positions have no gaps: ["a", 5, "b"] is
        // stored as a at 0 and b at 1.
        std::int64_t pos = 0;
        for (const auto& ch : arr(r, "channels"))
            if (ch.is_string())
                db.run("INSERT OR REPLACE INTO config_channels VALUES (?, ?, ?)", thing, pos++,
                       std::string_view(ch.get_string()));
    }
    for (const auto& e : arr(o, "certs")) {
        if (!e.is_object()) continue;
        const auto& r = e.get_object();
        db.run("INSERT OR REPLACE INTO certs VALUES (?, ?, ?, ?, ?)", str(r, "serial"), str(r, "thing_id"),
               str(r, "owner"), str(r, "cert"), num(r, "expires"));
    }
    // The totals are counted from the imported rows, so this must come last. For a channel with
    // two messages under subtopic a and one under b, messages becomes 3 and subtopic_totals gets
    // the rows 2 and 1. The plain INSERT needs subtopic_totals to be empty, as it is in a new
    // database.
    db.exec("UPDATE users SET things = (SELECT count(*) FROM things WHERE owner = users.id),"
            " channels = (SELECT count(*) FROM channels WHERE owner = users.id);"
            "UPDATE channels SET messages = (SELECT count(*) FROM messages WHERE channel = channels.id);"
            "INSERT INTO subtopic_totals SELECT channel, subtopic, count(*) FROM messages"
            " GROUP BY channel, subtopic;");
}

} // namespace

// Builds a complete database at db_path, which must not exist yet, or leaves none behind.
// `nonfinite` receives the number of words replaced by null, for the caller's message.
Error import_state_file(std::string_view text, const std::string& db_path, std::size_t& nonfinite) {
    nonfinite = 0;
    const std::string clean = without_nonfinite(text, nonfinite);
    boost::system::error_code ec;
    json::value v = json::parse(clean, ec);
    // The order of the tests matters: the object is only looked into once parsing has succeeded
    // and the value is known to be an object.
    if (ec || !v.is_object() || num(v.get_object(), "format") != 1)
        return errors::New("is neither a quorvane-devserver database nor a state file of the earlier format");
    // A failure here returns without removing anything, since a file that already stood at that
    // name was not made by this call.
    if (Error e = create_private(db_path)) return e;
    Error result;
    {
        // The connection lives in its own block so that it is closed before the files are removed
        // or renamed. The caller renames only the main file, and SQLite moves the content of the
        // -wal into it when the last connection closes.
        Db db(db_path, false);
        if (Error e = configure(db, true, true)) {
            result = e;
        } else {
            // One transaction covers all records, so an error in any of them leaves nothing
            // committed, and the import does not pay for a sync per row.
            db.once("BEGIN IMMEDIATE");
            import_records(db, v.get_object());
            db.reset_all();
            if (!db.failed()) db.once("COMMIT");
            if (db.failed()) result = errors::New("cannot import: " + db.error());
        }
    }
    if (result) remove_database(db_path);
    return result;
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
    // If start fails, the Store is destroyed on return, and its destructor clears away whatever
    // was set up so far, including a temporary directory.
    std::unique_ptr<Store> s(new Store());
    if (Error e = s->start(path)) return fail(e);
    return s;
}

Error Store::start(const std::string& path) {
    durable_ = !path.empty();
    if (!durable_) {
        // mkdtemp writes the chosen name over the X characters in place, so it needs a modifiable
        // string. It creates the directory for the owner only.
        std::string tmpl = temp_base() + "/quorvane-devserver-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            return errors::New(sys_error("cannot create a temporary directory"));
        // Set before the database file is created, so that the destructor removes the directory
        // even if the next step fails.
        temp_dir_ = tmpl;
        file_ = temp_dir_ + "/state.db";
        if (Error e = create_private(file_)) return e;
    } else {
        file_ = path;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Only a file that does not exist is created. Any other failure, such as a directory
            // that may not be searched, ends the start.
            if (errno != ENOENT) return errors::New(sys_error("cannot use " + path));
            if (Error e = create_private(path)) return e;
        } else {
            auto text = read_file(path);
            if (!text) return text.error();
            // An empty file is let through and gets its schema below like a new one. Anything else
            // without the SQLite header is treated as a state file.
            if (!text->empty() && !is_database(*text)) {
                // The earlier JSON state file: imported once into a database that replaces it only when
                // complete; the original stays beside it.
                const std::string backup = path + ".json-backup", staging = path + ".import";
                if (::access(backup.c_str(), F_OK) == 0)
                    return errors::New("cannot import " + path + ": " + backup +
                                       " already exists (move it away to import again)");
                // Clears what an interrupted import may have left, as the staging file must be
                // created anew.
                remove_database(staging);
                std::size_t nonfinite = 0;
                if (Error e = import_state_file(*text, staging, nonfinite))
                    return errors::New(path + " " + e.text());
                // A hard link gives the original a second name without copying it. The rename
                // below then takes over only the first name, so path refers to a usable file at
                // every moment.
                if (::link(path.c_str(), backup.c_str()) != 0) {
                    const int err = errno;
                    remove_database(staging);
                    return errors::New(sys_error("cannot keep " + path + " as " + backup, err));
                }
                // The staging file lies in the same directory, so the rename stays within one file
                // system and replaces the name in a single step. If it fails, removing the backup
                // name restores the former state, as path still names the original.
                if (std::rename(staging.c_str(), path.c_str()) != 0) {
                    const int err = errno;
                    ::unlink(backup.c_str());
                    remove_database(staging);
                    return errors::New(sys_error("cannot replace " + path, err));
                }
                fsync_dir(path);
                say("imported the state file " + path + " into a database; the original is kept as " +
                    backup);
                if (nonfinite > 0)
                    say(std::to_string(nonfinite) + " non-finite number" +
                        (nonfinite == 1 ? " was" : "s were") + " imported as null");
            }
        }
    }
    // The writer goes first because it creates the schema that readers rely on.
    writer_db_ = std::make_unique<Db>(file_, false);
    if (writer_db_->failed()) return errors::New("cannot open " + file_ + ": " + writer_db_->error());
    if (Error e = configure(*writer_db_, true, durable_))
        return errors::New("cannot open " + file_ + ": " + e.text());
    // Opens a reader now so that an unusable database fails the start and not the first request.
    // It then becomes the first connection of the pool.
    auto probe = take_reader();
    if (!probe) return errors::New("cannot open " + file_ + " for reading");
    give_back(std::move(probe));
    // Started after every step that can fail. From here on only the writer thread uses writer_db_,
    // until the destructor has joined it.
    writer_ = std::thread([this] { writer_loop(); });
    return {};
}

Store::~Store() {
    {
        // Set under the lock, so the writer cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard g(mu_);
        stopping_ = true;
    }
    wake_writer_.notify_one();
    // The thread answers all queued writes before it ends. It is not joinable when start failed
    // early. No write may begin once destruction has started, as nobody would be left to answer
    // it.
    if (writer_.joinable()) writer_.join();
    readers_.clear();
    writer_db_.reset();
    if (!temp_dir_.empty()) {
        remove_database(file_);
        ::rmdir(temp_dir_.c_str());
    }
}

// Hands out the connection returned last, or opens one when the pool is empty, so the pool grows
// to the highest number of simultaneous reads and is not trimmed. The caller owns the connection
// until give_back. Null means that none could be opened.
std::unique_ptr<Db> Store::take_reader() {
    {
        std::lock_guard g(readers_mu_);
        if (!readers_.empty()) {
            auto db = std::move(readers_.back());
            readers_.pop_back();
            return db;
        }
    }
    // Opened outside the lock, so a slow open does not hold up threads that return or take a
    // connection.
    auto db = std::make_unique<Db>(file_, false);
    if (db->failed() || configure(*db, false, durable_)) {
        say("cannot open a reader connection: " + db->error());
        return nullptr;
    }
    return db;
}

void Store::give_back(std::unique_ptr<Db> db) {
    std::lock_guard g(readers_mu_);
    readers_.push_back(std::move(db));
}

namespace {
// The message is logged before the error is cleared. Clearing lets the connection serve the next
// request, which would otherwise appear to fail as well.
Reply failed_reply(Db& db) {
    say("database failure: " + db.error());
    db.clear_error();
    return error_reply(500, "the database failed; nothing was changed");
}

// Runs a job; an exception (an allocation failure) becomes a 500 instead of ending the process.
Reply guarded(const Store::Job& job, Db& db) {
    // Exceptions must not leave this function: on the writer thread one would end the process. The
    // 500 also makes apply roll back what the job had done up to the throw.
    try {
        return job(db);
    } catch (const std::exception& e) {
        say(std::string("request failed: ") + e.what());
        return error_reply(500, "internal error");
    }
}
} // namespace

Reply Store::read(const Job& job) {
    auto db = take_reader();
    if (!db) return error_reply(500, "the database cannot be read");
    Reply r;
    if (db->once("BEGIN")) r = guarded(job, *db);
    // Statements are reset before the COMMIT because one still in progress would keep the read
    // snapshot open on a connection that goes back to the pool.
    db->reset_all();
    db->once("COMMIT");
    if (db->failed()) r = failed_reply(*db);
    give_back(std::move(db));
    return r;
}

// Must not be called from within a write job: that job runs on the writer thread, which would then
// wait for itself.
Reply Store::write(const Job& job) {
    std::future<Reply> answer;
    {
        std::lock_guard g(mu_);
        // Only the job's address is queued. That is enough because the caller stays blocked in
        // get() below, which keeps the job alive until its answer is set.
        queue_.push_back(Pending{&job, {}});
        answer = queue_.back().reply.get_future();
    }
    wake_writer_.notify_one();
    return answer.get();
}

void Store::writer_loop() {
    std::vector<Pending> batch;
    std::vector<Reply> replies;
    for (;;) {
        {
            std::unique_lock lk(mu_);
            wake_writer_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return; // stopping, and nothing is left to answer
            // Takes what is waiting, up to the limit, without waiting for more. With 300 requests
            // queued the first commit covers 256 and the next one the remaining 44, plus any that
            // arrived meanwhile.
            while (!queue_.empty() && batch.size() < kMaxGroup) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        // Runs without the queue's lock, so new writes can queue up during the commit and form the
        // next batch. Each way out of apply leaves exactly one reply per batch entry, in the same
        // order, which the loop below relies on.
        apply(batch, replies);
        // The answers go out without the queue's lock, so that the woken threads do not wait for it.
        for (std::size_t i = 0; i < batch.size(); ++i)
            batch[i].reply.set_value(std::move(replies[i]));
        batch.clear();
        replies.clear();
    }
}

void Store::apply(std::vector<Pending>& batch, std::vector<Reply>& replies) {
    Db& db = *writer_db_;
    // IMMEDIATE takes the write lock at the start, so a lock conflict shows up here, before any
    // job has run.
    if (!db.once("BEGIN IMMEDIATE")) {
        replies.assign(batch.size(), failed_reply(db));
        return;
    }
    for (Pending& p : batch) {
        db.once("SAVEPOINT request");
        Reply r = guarded(*p.job, db);
        // Checked after each job so that a database error is charged to the request that caused
        // it, even if the job itself reported success.
        if (db.failed()) r = failed_reply(db);
        db.reset_all();
        // A status of 400 or more means that nothing of the request is kept, so a job may make
        // changes first and refuse afterwards. ROLLBACK TO undoes the changes but leaves the
        // savepoint in place, which is why RELEASE follows in both cases.
        if (r.status >= 400) db.once("ROLLBACK TO request");
        db.once("RELEASE request");
        replies.push_back(std::move(r));
    }
    db.reset_all();
    // Nobody hears of a change before it is committed: a failed commit fails the whole group.
    if (db.failed() || !db.once("COMMIT")) {
        // Replaces all replies of the batch, refusals included. The error is logged before the
        // ROLLBACK and cleared again after it, as the ROLLBACK fails itself when SQLite has
        // already ended the transaction.
        Reply r = failed_reply(db);
        db.once("ROLLBACK");
        db.clear_error();
        replies.assign(batch.size(), r);
    }
}

} // namespace qv::devserver
