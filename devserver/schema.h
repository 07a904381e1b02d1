// The layout of the platform's database and the rules it keeps by itself: what hangs off a user, a
// thing or a channel goes with it (foreign keys with ON DELETE CASCADE, on every connection), and the
// totals that pages answer with are kept by triggers. Columns hold only their declared type (STRICT).
#pragma once

#include "devserver/db.h"
#include "pkg/errors/errors.h"

#include <string_view>

namespace qv::devserver {

// The version of the layout, kept in the database (meta 'schema'). A new version changes kSchema and
// this number; databases of an earlier version are rebuilt on opening (prepare_schema), so a column
// added later needs a DEFAULT for the rows that came before it, and a column whose rows were kept in
// another form a conversion (kConversions in schema.cpp).
inline constexpr int kSchemaVersion = 4;

// The statements that make the current layout in an empty database: tables, indexes and triggers.
extern const std::string_view kSchema;

// Brings the database of the connection to the current layout in one transaction: creates it in a
// database without one, rebuilds one of an earlier version, refuses one of a later version. Returns
// the version it found (0: none, the layout was created). The connection's foreign keys must be off
// (a fresh connection's are), as a rebuild copies tables in any order.
Result<int> prepare_schema(Db& db);

// Removes the rows whose parent is missing and counts every total anew: for rows that came in without
// the schema's checks (the import of the earlier state file, a rebuild). Failures are recorded on the
// connection.
void repair_references(Db& db);

} // namespace qv::devserver
