#include "devserver/store.h"

#include "devserver/files.h"
#include "devserver/import.h"
#include "devserver/schema.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace qv::devserver {
namespace {

// At most this many waiting requests go into one commit.
constexpr std::size_t kMaxGroup = 256;

// Settings of every connection; the writer's `synchronous` decides what a commit survives. The writer
// brings the layout up to date first, while its foreign keys are still off and before the file is
// switched to WAL, so that a database it refuses is left as it was.
Error configure(Db& db, bool writer, bool durable, const std::string& file) {
    if (writer) {
        auto found = prepare_schema(db);
        if (!found) return found.error();
        if (*found != 0 && *found < kSchemaVersion)
            say("updated the database " + file + " from layout " + std::to_string(*found) + " to " +
                std::to_string(kSchemaVersion));
        db.exec("PRAGMA journal_mode=WAL");
        db.exec(durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    } else {
        db.exec("PRAGMA journal_mode=WAL");
        db.exec("PRAGMA query_only=1");
    }
    db.exec("PRAGMA foreign_keys=ON");
    if (db.failed()) return errors::New(db.error());
    return {};
}

// Where a memory-only database goes: TMPDIR when set, else the shared-memory file system (so that
// the state is in memory indeed and a write costs no file system journal), else /tmp.
std::string temp_base() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp != '\0') return tmp;
    struct stat st {};
    if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
    return "/tmp";
}

} // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
    std::unique_ptr<Store> s(new Store());
    if (Error e = s->start(path)) return fail(e);
    return s;
}

Error Store::start(const std::string& path) {
    durable_ = !path.empty();
    if (!durable_) {
        std::string tmpl = temp_base() + "/quorvane-devserver-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
            return errors::New(sys_error("cannot create a temporary directory"));
        temp_dir_ = tmpl;
        file_ = temp_dir_ + "/state.db";
        if (Error e = create_private(file_)) return e;
    } else {
        file_ = path;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return errors::New(sys_error("cannot use " + path));
            if (Error e = create_private(path)) return e;
        } else if (st.st_size > 0) {
            // Anything but a database is the earlier JSON state file, or refused.
            auto db = is_database(path);
            if (!db) return db.error();
            if (!*db)
                if (Error e = import_in_place(path)) return e;
        }
    }
    writer_db_ = std::make_unique<Db>(file_, false);
    if (writer_db_->failed()) return errors::New("cannot open " + file_ + ": " + writer_db_->error());
    if (Error e = configure(*writer_db_, true, durable_, file_))
        return errors::New("cannot open " + file_ + ": " + e.text());
    auto probe = take_reader();
    if (!probe) return errors::New("cannot open " + file_ + " for reading");
    give_back(std::move(probe));
    writer_ = std::thread([this] { writer_loop(); });
    return {};
}

Store::~Store() {
    {
        std::lock_guard g(mu_);
        stopping_ = true;
    }
    wake_writer_.notify_one();
    if (writer_.joinable()) writer_.join();
    readers_.clear();
    writer_db_.reset();
    if (!temp_dir_.empty()) {
        remove_database(file_);
        ::rmdir(temp_dir_.c_str());
    }
}

std::unique_ptr<Db> Store::take_reader() {
    {
        std::lock_guard g(readers_mu_);
        if (!readers_.empty()) {
            auto db = std::move(readers_.back());
            readers_.pop_back();
            return db;
        }
    }
    auto db = std::make_unique<Db>(file_, false);
    if (db->failed() || configure(*db, false, durable_, file_)) {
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
Reply failed_reply(Db& db) {
    say("database failure: " + db.error());
    db.clear_error();
    return error_reply(500, "the database failed; nothing was changed");
}

// Runs a job; an exception (an allocation failure) becomes a 500 instead of ending the process.
Reply guarded(const Store::Job& job, Db& db) {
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
    if (db->command("BEGIN")) r = guarded(job, *db);
    db->reset_all();
    db->command("COMMIT");
    if (db->failed()) r = failed_reply(*db);
    give_back(std::move(db));
    return r;
}

Reply Store::write(const Job& job) {
    std::future<Reply> answer;
    {
        std::lock_guard g(mu_);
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
            while (!queue_.empty() && batch.size() < kMaxGroup) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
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
    if (!db.command("BEGIN IMMEDIATE")) {
        replies.assign(batch.size(), failed_reply(db));
        return;
    }
    for (Pending& p : batch) {
        db.command("SAVEPOINT request");
        Reply r = guarded(*p.job, db);
        if (db.failed()) r = failed_reply(db);
        db.reset_all();
        if (r.status >= 400) db.command("ROLLBACK TO request");
        db.command("RELEASE request");
        replies.push_back(std::move(r));
    }
    db.reset_all();
    // Nobody hears of a change before it is committed: a failed commit fails the whole group.
    if (db.failed() || !db.command("COMMIT")) {
        Reply r = failed_reply(db);
        db.command("ROLLBACK");
        db.clear_error();
        replies.assign(batch.size(), r);
    }
}

} // namespace qv::devserver
