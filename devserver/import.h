// The import of the JSON state file that earlier versions of the platform kept: once, into a database
// that takes the file's place only when it is complete.
#pragma once

#include "pkg/errors/errors.h"

#include <string>

namespace qv::devserver {

// Replaces the state file at `path` by a database holding its records; the original is kept beside it
// as PATH.json-backup, and what happened is said on standard error. A file that is no state file of
// the earlier format, or whose backup exists already, is refused and left untouched.
Error import_in_place(const std::string& path);

} // namespace qv::devserver
