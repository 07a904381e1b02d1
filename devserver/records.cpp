/*
 * Turns the description of a table into the SQL and JSON text for its rows. The constructor builds
 * the INSERT statements and the quoted member names once; after that a Record is only read.
 * shown() gives a SELECT list and object() writes the JSON form from values in that same order, so
 * both must skip the same columns.
 */
#include "devserver/records.h"

#include "devserver/common.h"

namespace qv::devserver {

Record::Record(std::string_view table, std::initializer_list<Column> columns)
    : table_(table), columns_(columns) {
    std::string names, marks;
    for (const Column& c : columns_) {
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += c.name;
        marks += '?';
    }
    // Hidden columns get an entry too, so that keys_ and columns_ share one index.
    for (const Column& c : columns_)
        keys_.push_back(quote(c.name) + ":");
    const std::string into = "INTO " + std::string(table_) + "(" + names + ") VALUES (" + marks + ")";
    insert_ = "INSERT " + into;
    replace_ = "INSERT OR REPLACE " + into;
    ignore_ = "INSERT OR IGNORE " + into;
}

std::string Record::shown(std::string_view alias) const {
    std::string out;
    for (const Column& c : columns_) {
        if (c.shown == Shown::No) continue;
        if (!out.empty()) out += ", ";
        if (!alias.empty()) out.append(alias).append(".");
        out += c.name;
    }
    return out;
}

// Two counters run here: k over every column, i over the shown ones, as the values are numbered.
// For kThing, metadata has k = 5 but i = 3.
template <class Get> std::string Record::object(const Get& value) const {
    std::string o = "{";
    std::size_t i = 0;
    for (std::size_t k = 0; k < columns_.size(); ++k) {
        const Column& c = columns_[k];
        if (c.shown == Shown::No) continue;
        // The value is taken before the empty test, so a member left out still uses up its
        // position: with an empty name, key is still read from value 2.
        const std::string_view v = value(i++);
        if (c.shown != Shown::Text && v.empty()) continue;
        if (o.size() > 1) o += ',';
        o += keys_[k];
        // The text goes in unquoted, so it must already be valid JSON.
        if (c.shown == Shown::ObjectOrNone)
            o += v;
        else
            o += quote(v);
    }
    return o + "}";
}

// Values missing at the end count as empty.
std::string Record::json(std::span<const std::string_view> values) const {
    return object([&](std::size_t i) { return i < values.size() ? values[i] : std::string_view(); });
}

std::string Record::json(const Stmt& row, int first) const {
    return object([&](std::size_t i) { return row.view(first + static_cast<int>(i)); });
}

std::vector<std::string> Record::json_rows(Stmt& q) const {
    std::vector<std::string> out;
    for (; q.row(); q.next())
        out.push_back(json(q));
    return out;
}

// The order of the columns is the schema's; the JSON members come in this order too.
const Record kThing{"things",
                    {{"id", Shown::Text},
                     {"owner"},
                     {"name", Shown::TextOrNone},
                     {"key", Shown::Text},
                     {"key_digest"},
                     {"metadata", Shown::ObjectOrNone},
                     {"seq"}}};
// The table's num and messages are not listed: SQLite assigns the first, and the second starts at
// its default of 0.
const Record kChannel{"channels",
                      {{"id", Shown::Text},
                       {"owner"},
                       {"name", Shown::TextOrNone},
                       {"metadata", Shown::ObjectOrNone},
                       {"seq"}}};
const Record kConnection{"connections", {{"channel"}, {"thing"}}};
const Record kConfig{"configs",
                     {{"thing"},
                      {"owner"},
                      {"thing_id"},
                      {"external_id"},
                      {"external_key"},
                      {"name"},
                      {"content"},
                      {"client_cert"},
                      {"client_key"},
                      {"ca_cert"},
                      {"state"}}};
const Record kConfigChannel{"config_channels", {{"thing"}, {"pos"}, {"channel"}}};
const Record kCert{"certs", {{"serial"}, {"thing"}, {"owner"}, {"cert"}, {"expires"}}};

} // namespace qv::devserver
