// The stored records, one description each: its table and columns, from which come its INSERT
// (columns named, so a column added with a DEFAULT leaves every statement valid), its SELECT list and
// its JSON form. Adding a member to a thing is a row in kThing's columns and a step in the schema
// (devserver/schema.cpp); the services pass a value for each column in the order of the rows.
#pragma once

#include "devserver/db.h"

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::devserver {

// How a column shows in the record's JSON form, under its name.
enum class Shown {
    No,          // kept only (the owner, a digest, the order)
    Text,        // a JSON string, always
    TextOrNone,  // a JSON string, left out when empty
    ObjectOrNone // a free-form object kept as the text it was sent in, left out when empty
};

struct Column {
    std::string_view name;
    Shown shown = Shown::No;
};

class Record {
  public:
    Record(std::string_view table, std::initializer_list<Column> columns);

    std::string_view table() const { return table_; }
    std::span<const Column> columns() const { return columns_; }

    // "INSERT INTO things(id, owner, ...) VALUES (?, ?, ...)", and with OR REPLACE / OR IGNORE.
    const std::string& insert() const { return insert_; }
    const std::string& insert_or_replace() const { return replace_; }
    const std::string& insert_or_ignore() const { return ignore_; }
    // Writes one record: a value for each column, in the order of the columns. A count that does
    // not match is a failure of the connection (the transaction rolls back), never a half-written row.
    template <class... Args> void write(Db& db, const std::string& sql, const Args&... values) const {
        if (sizeof...(Args) != columns_.size()) {
            db.fail("the values of a " + std::string(table_) + " record do not match its columns");
            return;
        }
        db.run(sql, values...);
    }

    // The shown columns, as a SELECT lists them ("id, name, key, metadata"), each prefixed with
    // `alias` and a dot when one is given.
    std::string shown(std::string_view alias = {}) const;
    // The JSON form from the values of the shown columns, in their order.
    std::string json(std::span<const std::string_view> values) const;
    // The JSON form from a row whose columns from `first` on are the shown ones (as shown() lists).
    std::string json(const Stmt& row, int first = 0) const;
    // The JSON forms of every row of a query that selects the shown columns.
    std::vector<std::string> json_rows(Stmt& q) const;

  private:
    template <class Get> std::string object(const Get& value) const;

    std::string_view table_;
    std::vector<Column> columns_;
    std::vector<std::string> keys_; // each column's "name": as the JSON form writes it
    std::string insert_, replace_, ignore_;
};

extern const Record kThing;
extern const Record kChannel;
extern const Record kConnection;
extern const Record kConfig;
extern const Record kConfigChannel;
extern const Record kCert;

} // namespace qv::devserver
