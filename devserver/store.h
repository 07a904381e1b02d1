// The platform's state in one SQLite database (WAL): its connections and transactions. With a data
// file the database is that file and every acknowledged change is on disk (synchronous=FULL); without
// one it is a temporary file that is removed when the store closes (synchronous=OFF), so both modes
// run the same code. The layout and its rules are in schema.h, the import of the earlier state file
// in import.h.
//
// Readers run on connections of their own, concurrently with each other and with the writer. All
// changes go through one writer thread that applies the requests waiting at that moment in one
// transaction (a savepoint each, so a refused or failed request is undone alone), commits once and only
// then answers each of them.
#pragma once

#include "devserver/db.h"
#include "devserver/reply.h"
#include "pkg/errors/errors.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::devserver {

class Store {
  public:
    using Job = std::function<Reply(Db&)>;

    // An empty path keeps the state in a temporary database. An existing file must be a database of
    // ours, which is brought to the current layout, or a JSON state file of the earlier format, which
    // is imported once (the original is kept beside it as PATH.json-backup); anything else is refused
    // and left untouched.
    static Result<std::unique_ptr<Store>> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Runs the job in one read transaction on a reader connection.
    Reply read(const Job& job);
    // Runs the job in the writer's next group commit and answers once that group is committed. A reply
    // of 400 or above undoes the job's changes; a database failure undoes them and answers 500.
    Reply write(const Job& job);

    // The database file (the data file, or the temporary one).
    const std::string& file() const { return file_; }

  private:
    // A request in the writer's queue. The writer owns the promise, so that it can answer after
    // letting go of the queue's lock without outliving anything of the waiting thread.
    struct Pending {
        const Job* job;
        std::promise<Reply> reply;
    };
    Store() = default;
    Error start(const std::string& path);
    void writer_loop();
    void apply(std::vector<Pending>& batch, std::vector<Reply>& replies);
    std::unique_ptr<Db> take_reader();
    void give_back(std::unique_ptr<Db> db);

    std::string file_, temp_dir_;
    bool durable_ = false;
    std::unique_ptr<Db> writer_db_;

    std::mutex mu_;
    std::condition_variable wake_writer_;
    std::deque<Pending> queue_;
    bool stopping_ = false;
    std::thread writer_;

    std::mutex readers_mu_;
    std::vector<std::unique_ptr<Db>> readers_;
};

} // namespace qv::devserver
