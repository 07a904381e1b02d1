// The files of a database on disk, and the one kind of line the store writes to standard error.
#pragma once

#include "pkg/errors/errors.h"

#include <cerrno>
#include <string>
#include <string_view>

namespace qv::devserver {

// Writes "quorvane-devserver: LINE" to standard error.
void say(const std::string& line);
// "WHAT: the system's text of the error".
std::string sys_error(const std::string& what, int err = errno);

// Creates the file owner-only before SQLite opens it; SQLite gives -wal and -shm the same mode.
Error create_private(const std::string& path);
// The whole file.
Result<std::string> read_file(const std::string& path);
// Whether the file starts as an SQLite database does; an error when it cannot be read.
Result<bool> is_database(const std::string& path);
// Writes `text` as the whole file at `path`: into a new file beside it, renamed over `path` once it
// is complete, so that whoever waits for `path` never reads part of it.
Error write_whole(const std::string& path, std::string_view text);
// Makes a rename or link in the file's folder durable.
void fsync_dir(const std::string& file);
// Removes the database file with its -wal and -shm files.
void remove_database(const std::string& file);

} // namespace qv::devserver
