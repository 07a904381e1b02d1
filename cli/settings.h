// The program's settings from the environment: one row per variable. Each row checks its text and
// stores a typed value; a bad value is an error that names the variable. They are read once, after
// the command line is parsed and before the first request; help and usage output never read them.
//
// To add a variable: a member in Settings for its value (with its default), one row in the table in
// settings.cpp (name, value word, description for the manual page, reader), and where the value is
// used, App::preRun or the handler context takes it from Settings.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/http/client.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace qv::cli {

// The time-outs that hold while their variables are unset; the manual page states them from here.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultIdleTimeout{300};

// The typed values, with the defaults that hold while a variable is unset (or set to "").
struct Settings {
    // The size cap and the time-outs of every exchange; the size cap also bounds what the program
    // reads itself (JSON arguments, tokens and keys through @PATH or "-", provisioning files, the bulk
    // request).
    http::Limits limits{
        .max_body = std::uint64_t{1} << 30,
        .connect = kDefaultConnectTimeout,
        .idle = kDefaultIdleTimeout,
        .total = std::chrono::milliseconds(0),
    };
    // Service URLs in place of the built-in ones (empty: the built-in one); -m wins over base_url.
    std::string base_url, reader_url, bootstrap_url;
    // Trusted certificates in place of the TLS library's default CA file and CA directories (empty:
    // the default). ca_dir may name several directories separated by ':'.
    std::string ca_file, ca_dir;
    // The saved logins: the file in place of the default one, the profile in place of the file's
    // current one, and a token for the commands that leave theirs out (before a saved one).
    std::string config_file, profile, token;
};

// One environment variable.
struct SettingSpec {
    std::string_view name;        // the variable
    std::string_view value;       // the kind of value, as the manual page names it ("seconds")
    std::string_view description; // what it sets and its default, a paragraph of plain text
    Error (*read)(std::string_view text, Settings& out); // checks a non-empty text and stores it
};

// The rows, in the order the manual page lists them.
std::span<const SettingSpec> settingsTable();

// How the environment is looked up (std::getenv, or a table in tests).
using Getenv = std::function<const char*(const char*)>;

// Reads every row's variable; an empty value counts as unset. The first bad value is the error.
Result<Settings> readSettings(const Getenv& getenv);

// The error for an input past the size cap: "<what> is larger than 64M (QUORVANE_MAX_BODY)".
Error overCap(std::string_view what, std::uint64_t cap);

// "64M", "1g", "4096": a byte count, optional suffix K, M or G in either case (powers of 1024).
Result<std::uint64_t> parseSize(std::string_view text);
// "https://host:port/path": a service URL, which must begin with http:// or https://.
Result<std::string> parseServiceURL(std::string_view text);
// A CA file that can be read, and one or more CA directories (separated by ':') that can be read.
Result<std::string> parseCAFile(std::string_view text);
Result<std::string> parseCADirs(std::string_view text);
// "2", "2.5", "500ms", "1m30s": a time-out in seconds or a duration (pkg/duration), at most 1e9
// seconds, to the millisecond (rounded up, so a short time-out never becomes none).
Result<std::chrono::milliseconds> parseTimeout(std::string_view text);

} // namespace qv::cli
