// A thin RAII layer over one SQLite connection: statements prepared once per connection and kept by
// their text, binding by position and a sticky failure flag, so service code reads as a sequence of
// queries and checks the flag once at the end of its transaction (the store turns a failure into a
// rollback and a 500).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::devserver {

class Db;

// One prepared statement of a connection. After Db::run() it stands on the first row, if any.
class Stmt {
  public:
    bool row() const { return row_; }
    // Steps to the next row; false at the end (or after a failure, which the connection records).
    bool next();
    std::string str(int col) const;
    std::string_view view(int col) const;
    std::int64_t integer(int col) const;
    double real(int col) const;
    bool is_null(int col) const;

  private:
    friend class Db;
    Stmt(Db& db, sqlite3_stmt* s) : db_(db), s_(s) {}
    Db& db_;
    sqlite3_stmt* s_;
    bool row_ = false;
    bool listed_ = false; // in the connection's list of statements to reset
};

class Db {
  public:
    // Opens (creating when asked) the database file. Failures are recorded: check failed().
    Db(const std::string& path, bool create);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs statements without parameters that are run once (pragmas, the schema), unprepared; false on
    // failure.
    bool exec(const std::string& sql);
    // Runs one statement without parameters and without rows that is run often (BEGIN, SAVEPOINT,
    // COMMIT ...), prepared once like those of run(); false on failure.
    bool command(std::string_view sql);

    // Prepares (once per connection) and runs a statement with the given parameters, standing on its
    // first row. The parameters are text views, integers, doubles or nullptr (NULL). The SQL is the
    // code's own text: values go in as parameters, never into the text.
    template <class... Args> Stmt& run(std::string_view sql, const Args&... args) {
        Stmt& s = prepare(sql);
        int i = 0;
        (bind(s, ++i, args), ...);
        first(s);
        return s;
    }
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    void clear_error() { error_.clear(); }
    // Records a failure of the connection (`what` and SQLite's message), keeping the first one.
    void fail(std::string_view what);
    // Resets every statement that ran, so that none holds a read snapshot open.
    void reset_all();

  private:
    friend class Stmt;
    Stmt& prepare(std::string_view sql);
    void bind(Stmt& s, int i, std::string_view v);
    void bind(Stmt& s, int i, const std::string& v) { bind(s, i, std::string_view(v)); }
    void bind(Stmt& s, int i, const char* v) { bind(s, i, std::string_view(v)); }
    void bind(Stmt& s, int i, std::int64_t v);
    void bind(Stmt& s, int i, int v) { bind(s, i, static_cast<std::int64_t>(v)); }
    void bind(Stmt& s, int i, std::uint64_t v) { bind(s, i, static_cast<std::int64_t>(v)); }
    void bind(Stmt& s, int i, double v);
    void bind(Stmt& s, int i, std::nullptr_t);
    void first(Stmt& s);

    sqlite3* db_ = nullptr;
    std::string error_;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Keyed by the SQL text, so that a statement is prepared once however many places spell it.
    std::unordered_map<std::string, std::unique_ptr<Stmt>, TextHash, std::equal_to<>> stmts_;
    std::unique_ptr<Stmt> dead_; // stands in for a statement that failed to prepare
    std::vector<Stmt*> used_;
};

} // namespace qv::devserver
