/*
 * Wraps one SQLite connection and keeps its prepared statements for reuse, keyed by their SQL
 * text. A query goes through prepare, then bind, then first, which steps onto the first row; next
 * moves on, and reset_all ends what is still open. Errors are not thrown: fail records the first
 * one, and a failed statement simply shows no row.
 */
#include "devserver/db.h"

#include <sqlite3.h>

namespace qv::devserver {

// False means the end of the rows or an error; only the recorded failure tells them apart.
bool Stmt::next() {
    if (s_ == nullptr) return row_ = false;
    int rc = sqlite3_step(s_);
    row_ = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) db_.fail("step");
    return row_;
}

std::string Stmt::str(int col) const {
    return std::string(view(col));
}

// The view points into SQLite's memory and ends with the next step or reset of this statement; str
// copies. The text is fetched before its length because that call may convert the value, and the
// byte count must be that of the converted text.
std::string_view Stmt::view(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    if (p == nullptr) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
}

std::int64_t Stmt::integer(int col) const {
    return sqlite3_column_int64(s_, col);
}

double Stmt::real(int col) const {
    return sqlite3_column_double(s_, col);
}

bool Stmt::is_null(int col) const {
    return sqlite3_column_type(s_, col) == SQLITE_NULL;
}

Db::Db(const std::string& path, bool create) {
    // NOMUTEX leaves out SQLite's own locking, so two threads must not use this connection at the
    // same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        fail("open " + path);
        return;
    }
    sqlite3_extended_result_codes(db_, 1);
    // Waits for the write lock (and for recovery after a crash) instead of failing at once.
    sqlite3_busy_timeout(db_, 10000);
}

Db::~Db() {
    stmts_.clear();
    dead_.reset();
    // SQLite will not close a connection with statements still open. The loop asks for the first
    // remaining one each time, as a finalized pointer cannot be used to find the next.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, nullptr))
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

void Db::fail(std::string_view what) {
    // Keeps the first error, so later ones that merely follow from it do not hide the cause.
    if (!error_.empty()) return;
    error_ = std::string(what) + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

bool Db::exec(const std::string& sql) {
    if (db_ == nullptr) return false;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    fail(sql);
    return false;
}

bool Db::command(std::string_view sql) {
    if (db_ == nullptr) return false;
    const bool before = failed();
    Stmt& s = prepare(sql);
    if (s.s_ == nullptr) return false;
    const int rc = sqlite3_step(s.s_);
    // Resetting at once leaves the statement closed, and rc was saved beforehand. A returned row
    // counts as success.
    sqlite3_reset(s.s_);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    if (!before) fail(sql);
    return false;
}

Stmt& Db::prepare(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                               nullptr) != SQLITE_OK ||
            raw == nullptr) {
            // The failure is recorded; the statement stands on no row and takes no bindings.
            fail(sql);
            sqlite3_finalize(raw);
            if (!dead_) dead_.reset(new Stmt(*this, nullptr));
            return *dead_;
        }
        it = stmts_.emplace(std::string(sql), std::unique_ptr<Stmt>(new Stmt(*this, raw))).first;
    }
    Stmt& s = *it->second;
    // A reset keeps old bindings, so they are cleared separately. Running the same SQL text again
    // thus ends the earlier row and its views.
    sqlite3_reset(s.s_);
    sqlite3_clear_bindings(s.s_);
    s.row_ = false;
    return s;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so v may disappear before the statement is stepped.
void Db::bind(Stmt& s, int i, std::string_view v) {
    if (s.s_ != nullptr &&
        sqlite3_bind_text64(s.s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail("bind");
}

void Db::bind(Stmt& s, int i, std::int64_t v) {
    if (s.s_ != nullptr && sqlite3_bind_int64(s.s_, i, v) != SQLITE_OK) fail("bind");
}

void Db::bind(Stmt& s, int i, double v) {
    if (s.s_ != nullptr && sqlite3_bind_double(s.s_, i, v) != SQLITE_OK) fail("bind");
}

void Db::bind(Stmt& s, int i, std::nullptr_t) {
    if (s.s_ != nullptr && sqlite3_bind_null(s.s_, i) != SQLITE_OK) fail("bind");
}

void Db::first(Stmt& s) {
    if (s.s_ == nullptr) return; // the failure to prepare is recorded
    // listed_ keeps a statement that runs many times from entering used_ more than once.
    if (!s.listed_) used_.push_back(&s);
    s.listed_ = true;
    s.next();
}

std::int64_t Db::changes() const {
    return sqlite3_changes64(db_);
}

// A SELECT left on a row holds its read transaction open until it is reset. After this call no
// earlier row or view may be used.
void Db::reset_all() {
    for (Stmt* s : used_) {
        sqlite3_reset(s->s_);
        s->row_ = false;
        s->listed_ = false;
    }
    used_.clear();
}

} // namespace qv::devserver
