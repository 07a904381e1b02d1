// The file of saved logins: profiles, each with the service URLs and the token of one login, and the
// name of the current one. People edit it by hand, so it is JSON, printed indented with its keys
// sorted, and read by the JSON module's decoder:
//
//   {
//     "current": "default",
//     "profiles": [
//       {
//         "bootstrap_url": "http://localhost:8202",
//         "name": "default",
//         "reader_url": "http://localhost:8904",
//         "token": "...",
//         "url": "http://127.0.0.1:9000",
//         "user": "me@example.com"
//       }
//     ]
//   }
//
// The token is a secret: the file is kept with mode 0600 in a folder made with mode 0700, and a file
// that group or others may read or write is refused as it is, untouched. A change replaces the file
// whole (a temporary file in the same folder, flushed to disk, renamed over it) under a lock on a
// file beside it, so that two runs at once never lose one another's change or leave half a file.
// A password is never kept.
#pragma once

#include "pkg/errors/errors.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::config {

// One saved login: where it was made and the token the users service issued there.
struct Profile {
    std::string Name;
    std::string URL;              // the base URL (users, things, HTTP adapter)
    std::string ReaderURL;        // the message reader
    std::string BootstrapURL;     // the bootstrap service
    std::optional<bool> Insecure; // -i stood on the command line of the login (absent: no)
    std::string User;             // the username it was made with
    std::string Token;            // empty after a logout
};

struct File {
    std::string Current; // the profile used when none is named (empty: "default")
    std::vector<Profile> Profiles;

    const Profile* find(std::string_view name) const;
    Profile* find(std::string_view name);
};

// The largest file read: far beyond any number of profiles a person keeps.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;
// The profile a run uses when neither the command line, the environment nor the file names one.
inline constexpr std::string_view kDefaultProfile = "default";

// Where the file is: `explicit_path` when it is not empty (QUORVANE_CONFIG), else
// quorvane/config.json under `xdg_config_home` when that is an absolute path, else
// .config/quorvane/config.json under `home`; empty when neither is set.
std::string filePath(std::string_view explicit_path, std::string_view xdg_config_home, std::string_view home);

// A profile name: 1 to 64 letters, digits, '.', '_' and '-' (it is typed, completed and shown).
bool validName(std::string_view name);
// The error for a name that is not one; `where` says where it came from ("--profile").
Error badName(std::string_view name, std::string_view where);

// The file's text, and the file from a text; `path` names it in the errors, which say where the
// text broke (line and column) or which profile holds what.
std::string text(const File& file);
Result<File> parse(std::string_view text, std::string_view path);

// Reads the file at `path`: nullopt when there is none. A file that is not a regular file, that
// group or others may access (the error names the file and chmod 600), that is larger than
// kMaxFileSize, or that does not parse, is an error.
Result<std::optional<File>> load(const std::string& path);

// Changes the file: under its lock (waiting at most `wait` for another run to let go of it), reads
// it again (none: an empty file), lets `change` alter it, and replaces it whole. An error from
// `change`, or one reading the file, leaves the file as it was. A missing folder is made with mode
// 0700 (its parents as the umask has them).
Error update(const std::string& path, const std::function<Error(File&)>& change,
             std::chrono::milliseconds wait = std::chrono::seconds(10));

} // namespace qv::config
