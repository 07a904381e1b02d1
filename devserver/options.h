// The development platform's command line, parsed by the project's command-line parser: one table
// of options (in options.cpp) gives both the parsing and the --help text.
#pragma once

#include "devserver/server.h"

#include <span>
#include <string>

namespace qv::devserver {

struct CommandLine {
    ServerOptions options;
    // What to print on standard output before ending with status 0 (--help, --version); empty: serve.
    std::string out;
    // --env-file: where the export lines go once every service listens (empty: nowhere).
    std::string env_file;
};

// Parses the words after the program's name. The error's text is what to print on standard error
// (the parser's "Error: ..." line and the hint where to find help), without a trailing newline.
Result<CommandLine> parse_command_line(std::span<const std::string> args);

// The --help text.
std::string usage();

// The manual page quorvane-devserver(1), from the same options and texts as the help.
std::string manual_page();

// "http://127.0.0.1:9000": the URL a client uses for a bound listener. A wildcard host (0.0.0.0,
// ::, empty) becomes the loopback address of its family; an IPv6 address is put in brackets.
std::string service_url(std::string_view scheme, std::string_view host, int port);

} // namespace qv::devserver
