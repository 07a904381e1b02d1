// The manual page (roff, man macros) and the bash and zsh completion scripts, walked from the command
// tree: the groups, their commands with usage patterns and descriptions, the kinds of their
// arguments, and the global options.
#include "cli/docs.h"

#include "cli/cli.h"
#include "cli/format.h"
#include "cli/settings.h"
#include "pkg/text/text.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace qv::cli {

namespace {

using cmdline::Command;
using cmdline::Flag;

// The parser adds its `help` command on the first run; asking for the root's help is such a run and
// has no other effect (no action, no pre-run hook).
void withHelpCommand(Command& root) {
    cmdline::Output io;
    (void)cmdline::execute(root, {"--help"}, io, {});
}

// The options every command accepts: the root's persistent ones and the parser's help switch.
std::vector<Flag> allFlags(const Command& root) {
    std::vector<Flag> flags = root.persistent_flags();
    flags.push_back(Flag{.long_name = "help", .short_name = 'h', .type = Flag::Type::Bool, .help = "help"});
    std::sort(flags.begin(), flags.end(),
              [](const Flag& a, const Flag& b) { return a.long_name < b.long_name; });
    return flags;
}

// The options a command has of its own (--all, those of messages follow), by "group/command".
struct OwnFlag {
    std::string command;
    Flag flag;
};
std::vector<OwnFlag> ownFlags(const Command& root) {
    std::vector<OwnFlag> v;
    for (const auto& g : root.children())
        for (const auto& c : g->children())
            for (const Flag& f : c->persistent_flags())
                v.push_back({g->name() + "/" + c->name(), f});
    return v;
}

std::string typeWord(const Flag& f) {
    switch (f.type) {
    case Flag::Type::String:
        return "string";
    case Flag::Type::Uint:
        return "uint";
    case Flag::Type::Bool:
        return "";
    }
    return "";
}

// The default as help shows it: texts in double quotes; none for empty texts, zero and off.
std::string defaultText(const Flag& f) {
    if (f.str != nullptr && !f.str->empty()) return "\"" + *f.str + "\"";
    if (f.uint != nullptr && *f.uint != 0) return std::to_string(*f.uint);
    if (f.boolean != nullptr && *f.boolean) return "true";
    return "";
}

// "-l --limit", or "--limit" for an option without a short form.
std::string flagForms(const Flag& f, std::string_view sep) {
    return f.short_name ? "-" + std::string(1, f.short_name) + std::string(sep) + "--" + f.long_name
                        : "--" + f.long_name;
}

std::string joinNames(const Command& cmd) {
    std::string s;
    for (const auto& c : cmd.children()) {
        if (!s.empty()) s += ' ';
        s += c->name();
    }
    return s;
}

std::string joinWords(std::span<const std::string_view> words) {
    std::string s;
    for (std::string_view w : words)
        s += (s.empty() ? "" : " ") + std::string(w);
    return s;
}

std::string_view groupText(const Command& g) {
    return g.long_text().empty() ? g.short_text() : g.long_text();
}

// ---- shell quoting ----

// A word in single quotes for sh and zsh.
std::string shQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Escapes the characters that zsh's completion specifications give a meaning: in option
// descriptions the brackets, in _describe names the colon.
std::string zshEscape(std::string_view s, std::string_view special) {
    std::string out;
    for (char c : s) {
        if (c == '\\' || special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string zshDescribeList(const Command& cmd) {
    std::string s;
    for (const auto& c : cmd.children())
        s += "            " + shQuote(zshEscape(c->name(), ":") + ":" + c->short_text()) + "\n";
    return s;
}

// ---- the manual page's examples ----

struct Example {
    std::string_view text;
    std::initializer_list<std::string_view> commands;
};

const Example kExamples[] = {
    {"Log in and keep the token in a file that only you can read; later commands read it from there.",
     {"umask 077",
      "quorvane-cli users token me@example.com 'my password' | sed -n 's/^created: //p' > ~/.quorvane-token",
      "quorvane-cli users get @\"$HOME/.quorvane-token\""}},
    {"List things ten at a time, the third page, only those named lamp.",
     {"quorvane-cli things get all @\"$HOME/.quorvane-token\" --offset 20 --limit 10 --name lamp"}},
    {"Send a SenML message on a subtopic of a channel as a thing, and read the channel's messages back, "
     "with the thing's key in a file.",
     {"quorvane-cli messages send \"$CHANNEL.room1\" '[{\"n\":\"temp\",\"u\":\"Cel\",\"v\":21.5}]' "
      "@thing.key",
      "quorvane-cli messages read \"$CHANNEL.room1\" @thing.key"}},
    {"List every thing, a thousand a page, as one document, and count them.",
     {"quorvane-cli things get all @\"$HOME/.quorvane-token\" --all --limit 1000 | jq '.things | length'"}},
    {"Watch a channel live, one message a line, and stop after ten of them.",
     {"quorvane-cli messages follow \"$CHANNEL\" @thing.key --count 10 | jq -c '{name, value}'"}},
    {"Create two things from a CSV file (one name per line) in one request.",
     {"printf 'lamp\\nsensor\\n' > things.csv",
      "quorvane-cli provision things things.csv @\"$HOME/.quorvane-token\""}},
    {"Try everything against the development platform on this machine: its reader and bootstrap "
     "service listen where the client looks for them by default.",
     {"quorvane-devserver --quiet &", "export QUORVANE_URL=http://127.0.0.1:9000", "quorvane-cli version",
      "quorvane-cli provision test"}},
    {"Reach a deployment whose certificates a private CA issued, with the token on standard input.",
     {"export QUORVANE_URL=https://iot.example.com",
      "export QUORVANE_READER_URL=https://iot.example.com/reader",
      "export QUORVANE_BOOTSTRAP_URL=https://iot.example.com/bootstrap",
      "export SSL_CERT_FILE=/etc/quorvane/ca.pem", "quorvane-cli things get all - < ~/.quorvane-token"}},
};

// ---- completion of positional arguments ----

// What the shells offer for an argument: "all" (an identifier or all), a file name (a provisioning
// file), a file name after "@" (an argument read from a file), or nothing of their own.
enum class Offer { None, All, File, AtFile };

Offer offerFor(Arg kind) {
    switch (kind) {
    case Arg::IdOrAll:
        return Offer::All;
    case Arg::File:
        return Offer::File;
    case Arg::Document:
    case Arg::Token:
    case Arg::ThingKey:
    case Arg::ExternalKey:
        return Offer::AtFile;
    default:
        return Offer::None;
    }
}

// The case patterns "group/command/N" (N the 1-based position of the argument) of every argument
// whose offer is `offer`, joined by "|"; empty when there is none.
std::string argPatterns(const Command& root, Offer offer) {
    std::string s;
    for (const auto& g : root.children())
        for (const auto& c : g->children()) {
            const CommandSpec* spec = findCommand(g->name(), c->name());
            if (spec == nullptr) continue;
            for (std::size_t i = 0; i < spec->nargs && i < spec->args.size(); ++i)
                if (offerFor(spec->args[i]) == offer)
                    s += (s.empty() ? "" : "|") + g->name() + "/" + c->name() + "/" + std::to_string(i + 1);
        }
    return s;
}

// The FORMATS section: what -F and --fields do, the default columns from their table, one example
// per format.
std::string formatsSection() {
    std::string m =
        ".SH FORMATS\n"
        "The option\n.B \\-F\n.RB ( \\-\\-format )\n"
        "lays out every JSON document that a command prints: pages, records, lists, the version and what "
        "provisioning creates. The lines\n.BR ok ,\n.BR created: ,\n"
        "error and usage lines and help are the same in every format.\n"
        ".TP\n.B json\nThe default: indented JSON, keys sorted, coloured on a terminal.\n"
        ".TP\n.B ndjson\nOne entry per line, as compact JSON with its keys sorted, never coloured: the "
        "entries "
        "of a page's list (not its counters), the elements of a list, or the record itself.\n"
        ".TP\n.B tsv\nA header row, then one row per entry, its cells separated by tabs. A tab, line feed, "
        "carriage return or backslash in a value is written as \\et, \\en, \\er or \\e\\e; nested values "
        "as compact JSON; absent values and null as empty cells.\n"
        ".TP\n.B csv\nRFC 4180: a header row, rows that end in CR LF, cells in double quotes when they hold "
        "a "
        "comma, a double quote or a line break, a double quote inside written twice: the form that\n"
        ".B provision\nreads.\n"
        ".TP\n.B table\nFor people: a header row and aligned columns as wide as their content. On a terminal "
        "the header is coloured (not with\n.B NO_COLOR\nor\n.BR TERM=dumb )\n"
        "and long cells are cut, ending in \\[u2026], so that every line fits the terminal's width; into a "
        "pipe or a file nothing is cut. Tab, line feed and carriage return show as \\et, \\en and \\er.\n"
        ".PP\nIn every format integers keep all their digits, and control characters, DEL and U+0080 to "
        "U+009F show as \\eu00XX, invalid UTF\\-8 as U+FFFD: no value reaches a terminal as a control.\n"
        ".PP\n.B \\-\\-fields\n"
        "chooses and orders the columns (tsv, csv, table) or the members of each entry (json, ndjson): "
        "member "
        "names separated by commas, with a dot for a member of a nested object, as in\n"
        ".BR metadata.room .\n"
        "A field that an entry does not have is empty (null in json and ndjson). An unknown format and an "
        "empty or malformed list are refused with an error line, and nothing is sent.\n"
        ".PP\nWithout\n.BR \\-\\-fields ,\n"
        "tsv, csv and table show these columns:\n";
    for (const DefaultColumns& d : defaultColumns()) {
        std::string cols;
        for (std::string_view c : d.columns)
            cols += (cols.empty() ? "" : ", ") + std::string(c);
        m += ".TP\n.B " + text::roff(d.records) + "\n" + text::roff(cols) + "\n";
    }
    std::string alternatives;
    for (std::string_view v : messageValueMembers())
        alternatives += (alternatives.empty() ? "" : ", ") + std::string(v);
    m += ".PP\nThe value of a message is whichever of " + text::roff(alternatives) +
         " it holds. The connections of a thing are channels, those of a channel things, with their "
         "columns. The version shows one column, value; other records show the members of their first "
         "entry.\n"
         ".PP\n.B messages follow\n"
         "prints each message as it arrives in the format: json and ndjson a line of compact JSON (with\n"
         ".BR \\-\\-fields ,\n"
         "the members chosen), tsv and csv a header row before the first message and a row for each, table "
         "its header with the first message and a row for each, in widths that the header and the first "
         "message set, so that no later message moves the rows above it.\n";
    const std::pair<std::string_view, std::string_view> examples[] = {
        {"Only the identifier and the room of each thing, as JSON:",
         "quorvane-cli things get all @token -F json --fields id,metadata.room"},
        {"The identifiers of the things, one a line:",
         "quorvane-cli things get all @token -F ndjson | jq -r .id"},
        {"The names of the things:", "quorvane-cli things get all @token -F tsv --fields id,name | cut -f2"},
        {"The channels, for a spreadsheet:", "quorvane-cli channels get all @token -F csv > channels.csv"},
        {"A channel's messages, to read:", "quorvane-cli messages read \"$CHANNEL\" @thing.key -F table"},
    };
    for (const auto& [text, line] : examples)
        m += ".PP\n" + text::roff_paragraph(text) + ".RS 4\n.EX\n" + text::roff(line) + "\n.EE\n.RE\n";
    return m;
}

} // namespace

std::string manPage(Command& root, std::string_view version) {
    withHelpCommand(root);
    const std::string prog = root.name();
    std::string m;
    m += ".TH " + text::roff("QUORVANE-CLI") + " 1 \"\" \"" + text::roff(prog + " " + std::string(version)) +
         "\" \"User Commands\"\n";
    m += ".SH NAME\n" + text::roff(prog) + " \\- command\\-line client of the Quorvane IoT platform\n";
    m += ".SH SYNOPSIS\n.B " + text::roff(prog) +
         "\n.I group\n.RI [ command ]\n.RI [ arguments ...]\n"
         ".RI [ options ]\n";
    m +=
        ".SH DESCRIPTION\n" + text::roff(prog) +
        " talks to the services of a Quorvane platform over HTTP or HTTPS. Each run is one command: a group, "
        "a command of that group and its positional arguments. Options may stand anywhere on the line.\n"
        ".PP\nThe outcome is printed on standard output: a JSON document,\n"
        ".BR ok ,\na line beginning with\n.BR created: ,\nan error line, or a\n.B usage:\n"
        "line when the number of arguments is wrong. The parser's own messages go to standard error, and so "
        "does the explanation that a service gives when it refuses a request: one line beginning with\n"
        ".BR service: ,\n"
        "its control characters shown as \\exNN and cut after 512 bytes. Standard output and the exit status "
        "are the same with or without it.\n"
        ".PP\nWhen the cause of a failure is known (a refused connection, an unknown host, a certificate "
        "that "
        "could not be verified, plain HTTP on an https URL, a user token the service did not accept, a JSON "
        "argument that is not JSON, a bad record of a provisioning file, a mistyped command), a line "
        "beginning "
        "with\n.B hint:\nfollows on standard error and says what to change: the option or variable that sets "
        "the URL, the argument and where it broke, the file and line. It shows URLs as scheme, host and port "
        "only and repeats no token, key or password.\n";

    m += ".SH COMMANDS\n";
    for (const auto& g : root.children()) {
        m += ".SS " + text::roff(g->name()) + "\n" + text::roff_paragraph(groupText(*g));
        for (const auto& c : g->children()) {
            m += ".TP\n.B " + text::roff(prog + " " + g->name() + " " + c->short_text()) + "\n";
            m += text::roff_paragraph(c->long_text().empty() ? c->short_text() : c->long_text());
            if (c->persistent_flags().empty()) continue;
            m += ".RS\n";
            for (const Flag& f : c->persistent_flags()) {
                m += ".TP\n.BR \\-\\-" + text::roff(f.long_name);
                if (std::string t = typeWord(f); !t.empty()) m += " \" \" \\fI" + t + "\\fR";
                m += "\n";
                std::string help = f.help;
                if (std::string d = defaultText(f); !d.empty()) help += " (default " + d + ")";
                m += text::roff_paragraph(help);
            }
            m += ".RE\n";
        }
    }

    m += ".SH OPTIONS\nEvery command accepts these options.\n";
    for (const Flag& f : allFlags(root)) {
        m += ".TP\n.BR " +
             (f.short_name ? "\\-" + text::roff(std::string(1, f.short_name)) + " \", \" " : "") + "\\-\\-" +
             text::roff(f.long_name);
        if (std::string t = typeWord(f); !t.empty()) m += " \" \" \\fI" + t + "\\fR";
        m += "\n";
        std::string help = f.long_name == "help" ? "Print the help of the command and send nothing." : f.help;
        if (std::string d = defaultText(f); !d.empty()) help += " (default " + d + ")";
        m += text::roff_paragraph(help);
    }
    if (root.has_version())
        m +=
            ".TP\n.B \\-\\-version\nOnly as\n.BR \"" + text::roff(prog) +
            " \\-\\-version\" :\n"
            "print the program's version, then libcurl's and that of its TLS library, one per line, and send "
            "nothing. The\n.B version\ngroup asks the platform for its version.\n";

    m += formatsSection();

    m += ".SH JSON ARGUMENTS\n"
         "Where a command takes a JSON document as an argument, the argument may instead be\n"
         ".B \\-\n"
         "to read the document from standard input, or\n"
         ".BI @ path\n"
         "to read it from the file\n.IR path .\n"
         "Neither form is valid JSON, so no document typed on the line changes meaning. A file that "
         "cannot be read is reported with its name, and nothing is sent.\n"
         ".B messages send\n"
         "takes its message byte for byte and does not read these forms.\n"
         ".SH TOKENS AND KEYS FROM FILES\n"
         "A user token, a thing key and the external key of\n"
         ".B bootstrap bootstrap\n"
         "may be given the same way, so that the secret is not on the command line, where other users of "
         "the machine see it in the process list and the shell keeps it in its history:\n"
         ".B \\-\n"
         "reads it from standard input and\n"
         ".BI @ path\n"
         "from the file\n.IR path ,\n"
         "without one trailing line feed or carriage return and line feed. An empty value, a file that "
         "cannot be read and a value that holds another line break or a NUL character are refused with "
         "an error line, and nothing is sent. Standard input is read for one argument only: a second\n"
         ".B \\-\n"
         "on the same command line is refused.\n"
         ".PP\nWhen\n.B \\-\nreads from a terminal, a line on standard error says what is awaited: a token "
         "or key is not shown as it is typed and ends with Enter; a JSON document ends with Ctrl\\-D at the "
         "start of a line.\n";

    m += ".SH PROVISIONING FILES\n"
         "A connections file in CSV holds a thing and a channel per record, and\n"
         ".B provision connect\n"
         "connects exactly those pairs. The service connects every thing of a request with every channel of "
         "it, so the pairs go in one request only when they are all the file's things with all its channels "
         "(one thing, one channel, or a full grid); otherwise each thing gets a request of its own, in the "
         "order in which the things first appear, with its channels in file order. A request that fails "
         "stops there: its error line is printed, and standard error says how many things were connected "
         "before it. A connections file in JSON names two lists and connects every thing in it with every "
         "channel in it, in one request.\n";

    m += ".SH ENVIRONMENT\n"
         ".TP\n.B TERM\nWhen it is\n.BR dumb ,\nthe output is not coloured.\n"
         ".TP\n.B NO_COLOR\nWhen set to a non\\-empty value, the output is not coloured. Otherwise colour is "
         "used when standard output is a terminal.\n"
         ".TP\n.B QUORVANE_DEBUG\nWhen set to a non\\-empty value, one line per HTTP exchange is written to "
         "standard error: method, URL (credentials in it redacted), status line, duration, and the sizes of "
         "the request and response bodies. With the value\n.B headers\nthe request and response headers "
         "follow; the value of\n.B Authorization\nis always shown as [redacted].\n"
         ".TP\n.B QUORVANE_TEST_PASSWORD\nThe password of the user that\n.B provision test\ncreates: exactly "
         "eight decimal digits. Default: eight random digits per run.\n"
         ".TP\n.B QUORVANE_TEST_MAIL_DOMAIN\nThe mail domain of that user's address. Default: example.com.\n";
    // The settings of every command that talks to a service, from the one table that reads them.
    for (const SettingSpec& row : settingsTable())
        m += ".TP\n.BR " + text::roff(row.name) + " =\\fI" + text::roff(row.value) + "\\fR\n" +
             text::roff_paragraph(row.description);
    m += ".PP\nAn empty value counts as unset. A value that is not valid is reported in an error line that "
         "names "
         "the variable, and nothing is sent.\n";

    m += ".SH EXIT STATUS\n"
         ".B 0\nafter success and after help;\n"
         ".B 1\nafter a parse error, a usage line or any printed error.\n";
    m += ".SH NOTES\nWhen an exchange takes longer than about a second and standard error is a terminal, a "
         "one\\-line progress indicator is shown on standard error: how much of the request body has gone "
         "out, then how long the service has been waited for, then how much of the answer has come in. It "
         "is erased when the exchange ends, and when SIGINT or SIGTERM ends the program while it is shown.\n";
    m += ".SH EXAMPLES\n";
    for (const Example& e : kExamples) {
        m += ".PP\n" + text::roff_paragraph(e.text) + ".PP\n.RS 4\n.EX\n";
        for (std::string_view line : e.commands)
            m += text::roff(line) + "\n";
        m += ".EE\n.RE\n";
    }
    return m;
}

std::string bashCompletion(Command& root) {
    withHelpCommand(root);
    std::string valued, flags;
    for (const Flag& f : allFlags(root)) {
        flags += (flags.empty() ? "" : " ") + flagForms(f, " ");
        if (f.type != Flag::Type::Bool) {
            if (!valued.empty()) valued += " | ";
            valued += flagForms(f, " | ");
        }
    }
    // The options of single commands: offered after their command, their values skipped anywhere.
    std::string own;
    {
        std::vector<std::pair<std::string, std::string>> by_command;
        for (const OwnFlag& o : ownFlags(root)) {
            if (o.flag.type != Flag::Type::Bool &&
                valued.find("--" + o.flag.long_name + " ") == std::string::npos &&
                !valued.ends_with("--" + o.flag.long_name))
                valued += " | --" + o.flag.long_name;
            if (by_command.empty() || by_command.back().first != o.command)
                by_command.push_back({o.command, ""});
            by_command.back().second += " --" + o.flag.long_name;
        }
        for (const auto& [command, names] : by_command)
            own += "        " + command + ") own+=" + shQuote(names) + " ;;\n";
    }
    std::string groups;
    for (const auto& g : root.children()) {
        if (g->children().empty()) continue;
        groups += "            " + g->name() + ") COMPREPLY=($(compgen -W " + shQuote(joinNames(*g)) +
                  " -- \"$cur\")) ;;\n";
    }
    std::string top = joinNames(root);

    std::string s = "# bash completion for " + root.name() + "\n" +
                    "# Generated from the program's command tree and options; do not edit.\n\n";
    // bash splits the line at the characters of COMP_WORDBREAKS, "@" among them, so "@doc.json"
    // arrives as the two words "@" and "doc.json" (and an e-mail address as three). The words are
    // put back together as the program sees them, from where each one stands on the line; what is
    // offered is then cut to the part of the word that bash replaces.
    s += "_quorvane_cli_words() {\n"
         "    local line=$COMP_LINE w i blank glue=0\n"
         "    _qv_words=() _qv_cword=-1\n"
         "    for ((i = 0; i < ${#COMP_WORDS[@]}; i++)); do\n"
         "        w=${COMP_WORDS[i]}\n"
         "        blank=${line%%[![:space:]]*}\n"
         "        line=${line#\"$blank\"}\n"
         "        line=${line#\"$w\"}\n"
         "        if ((i > 0)) && [[ -z $blank ]] && { [[ $w == @ ]] || ((glue)); }; then\n"
         "            _qv_words[-1]+=$w\n"
         "        else\n"
         "            _qv_words+=(\"$w\")\n"
         "        fi\n"
         "        if [[ $w == @ ]]; then glue=1; else glue=0; fi\n"
         "        ((i == COMP_CWORD)) && _qv_cword=$((${#_qv_words[@]} - 1))\n"
         "    done\n"
         "    if ((_qv_cword < 0)); then\n"
         "        _qv_words+=(\"\")\n"
         "        _qv_cword=$((${#_qv_words[@]} - 1))\n"
         "    fi\n"
         "}\n\n";
    s += "_quorvane_cli() {\n"
         "    local -a _qv_words\n"
         "    local _qv_cword\n"
         "    _quorvane_cli_words\n"
         "    local cur=${_qv_words[_qv_cword]}\n"
         "    # The start of the word that bash keeps: what stands before its own current word.\n"
         "    local keep=${cur%\"${COMP_WORDS[COMP_CWORD]}\"}\n"
         "    local -a words=()\n"
         "    local i w skip=0 ended=0 top=" +
         shQuote(top) +
         "\n"
         "    COMPREPLY=()\n"
         "    # The words before the cursor without the options and their values.\n"
         "    for ((i = 1; i < _qv_cword; i++)); do\n"
         "        w=${_qv_words[i]}\n"
         "        if ((skip)); then\n"
         "            skip=0\n"
         "        elif ((ended)); then\n"
         "            words+=(\"$w\")\n"
         "        else\n"
         "            case $w in\n"
         "            --) ended=1 ;;\n"
         "            " +
         valued +
         ") skip=1 ;;\n"
         "            -*) ;;\n"
         "            *) words+=(\"$w\") ;;\n"
         "            esac\n"
         "        fi\n"
         "    done\n"
         "    if ((skip)); then\n"
         "        # The value of an option: the output formats are offered by name.\n"
         "        case ${COMP_WORDS[COMP_CWORD - 1]} in\n"
         "        -F | --format) COMPREPLY=($(compgen -W " +
         shQuote(joinWords(formatNames())) +
         " -- \"$cur\")) ;;\n"
         "        esac\n"
         "        return 0\n"
         "    fi\n"
         "    if ((!ended)) && [[ $cur == -* ]]; then\n"
         "        local own=\n"
         "        ((${#words[@]})) || own=" +
         shQuote(root.has_version() ? " --version" : "") +
         "\n"
         "        case ${words[0]}/${words[1]} in\n" +
         own +
         "        esac\n"
         "        COMPREPLY=($(compgen -W " +
         shQuote(flags) +
         "\"$own\" -- \"$cur\"))\n"
         "        return 0\n"
         "    fi\n"
         "    if [[ ${words[0]} == help ]]; then\n"
         "        words=(\"${words[@]:1}\")\n"
         "        top=${top/ help/}\n"
         "        ((${#words[@]} > 1)) && return 0\n"
         "    fi\n"
         "    case ${#words[@]} in\n"
         "    0) COMPREPLY=($(compgen -W \"$top\" -- \"$cur\")) ;;\n"
         "    1)\n"
         "        case ${words[0]} in\n" +
         groups +
         "        esac\n"
         "        ;;\n"
         "    *)\n"
         "        # The arguments of a command: \"all\" where an identifier or all is taken, file names\n"
         "        # for provisioning files, and after \"@\" where an argument may be read from a file.\n"
         "        local IFS=$'\\n'\n"
         "        case ${words[0]}/${words[1]}/$((${#words[@]} - 1)) in\n"
         "        " +
         argPatterns(root, Offer::All) +
         ") COMPREPLY=($(compgen -W all -- \"$cur\")) ;;\n"
         "        " +
         argPatterns(root, Offer::File) +
         ")\n"
         "            compopt -o filenames 2>/dev/null\n"
         "            COMPREPLY=($(compgen -f -- \"$cur\"))\n"
         "            ;;\n"
         "        " +
         argPatterns(root, Offer::AtFile) +
         ")\n"
         "            if [[ $cur == @* ]]; then\n"
         "                # Where bash replaces only the name after \"@\", it may treat it as a file name.\n"
         "                [[ -n $keep ]] && compopt -o filenames 2>/dev/null\n"
         "                COMPREPLY=($(compgen -f -- \"${cur#@}\"))\n"
         "                COMPREPLY=(\"${COMPREPLY[@]/#/@}\")\n"
         "            fi\n"
         "            ;;\n"
         "        esac\n"
         "        ;;\n"
         "    esac\n"
         "    [[ -n $keep ]] && COMPREPLY=(\"${COMPREPLY[@]#\"$keep\"}\")\n"
         "    return 0\n"
         "}\n\n"
         "complete -o default -F _quorvane_cli " +
         root.name() + "\n";
    return s;
}

std::string zshCompletion(Command& root) {
    withHelpCommand(root);
    const std::string fn = "_" + root.name();
    std::string opts;
    for (const Flag& f : allFlags(root)) {
        std::string s(1, f.short_name), l = f.long_name;
        std::string help = zshEscape(f.long_name == "help" ? "help for the command" : f.help, "[]:");
        std::string excl = f.long_name == "help" ? "(- *)" : "(" + flagForms(f, " ") + ")";
        const bool valued = f.type != Flag::Type::Bool;
        // The value of -F is one of the format names.
        const std::string values = f.long_name == "format" ? "(" + joinWords(formatNames()) + ")" : " ";
        // Both forms in braces, or the long one alone for an option without a short form.
        std::string forms = f.short_name
                                ? "{-" + s + (valued ? "+" : "") + ",--" + l + (valued ? "=" : "") + "}"
                                : "--" + l + (valued ? "=" : "");
        opts += "        " + shQuote(excl) + forms +
                shQuote("[" + help + "]" + (valued ? ":" + typeWord(f) + ":" + values : "")) + "\n";
    }
    {
        std::vector<std::pair<Flag, std::string>> seen; // each option once, with the commands that take it
        for (const OwnFlag& o : ownFlags(root)) {
            auto it = std::ranges::find_if(
                seen, [&](const auto& p) { return p.first.long_name == o.flag.long_name; });
            std::string where = o.command;
            std::ranges::replace(where, '/', ' ');
            if (it == seen.end())
                seen.push_back({o.flag, where});
            else
                it->second += ", " + where;
        }
        for (const auto& [f, where] : seen) {
            const std::string l = f.long_name, help = zshEscape(f.help + " (" + where + ")", "[]:");
            if (f.type == Flag::Type::Bool)
                opts += "        --" + l + shQuote("[" + help + "]") + "\n";
            else
                opts += "        --" + l + "=" + shQuote("[" + help + "]:" + typeWord(f) + ": ") + "\n";
        }
    }
    if (root.has_version())
        opts += "        " + shQuote("(- *)--version[version for " + root.name() + "]") + "\n";
    std::string groups;
    for (const auto& g : root.children()) {
        const Command& listed = g->name() == "help" ? root : *g;
        if (listed.children().empty()) continue;
        groups += "        " + g->name() + ")\n            cmds=(\n" + zshDescribeList(listed) +
                  "            )\n            ;;\n";
    }

    std::string z = "#compdef " + root.name() + "\n" + "# zsh completion for " + root.name() +
                    "\n# Generated from the program's command tree and options; do not edit.\n\n";
    z += fn +
         "() {\n"
         "    local curcontext=$curcontext state line\n"
         "    typeset -A opt_args\n"
         "    local -a opts=(\n" +
         opts +
         "    )\n"
         "    _arguments -C -s $opts '1: :->group' '2: :->command' '*:: :->args' && return 0\n"
         "    case $state in\n"
         "    group)\n"
         "        local -a groups=(\n" +
         zshDescribeList(root) +
         "        )\n"
         "        _describe -t groups 'group' groups\n"
         "        ;;\n"
         "    command)\n"
         "        local -a cmds\n"
         "        case $line[1] in\n" +
         groups +
         "        esac\n"
         "        (( $#cmds )) && _describe -t commands 'command' cmds\n"
         "        ;;\n"
         "    args)\n"
         "        # $line holds the words that are not options, the one under the cursor last.\n"
         "        case $line[1]/$line[2]/$((${#line} - 2)) in\n"
         "        " +
         argPatterns(root, Offer::All) +
         ") compadd all ;;\n"
         "        " +
         argPatterns(root, Offer::File) +
         ") _files ;;\n"
         "        " +
         argPatterns(root, Offer::AtFile) +
         ") compset -P '@' && _files ;;\n"
         "        esac\n"
         "        ;;\n"
         "    esac\n"
         "}\n\n" +
         fn + " \"$@\"\n";
    return z;
}

// ---- fish ----

namespace {

// A word in single quotes for fish: only the backslash and the single quote are escaped.
std::string fishQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

} // namespace

std::string fishCompletion(Command& root) {
    withHelpCommand(root);
    const std::string prog = root.name();
    std::string valued;
    for (const Flag& f : allFlags(root))
        if (f.type != Flag::Type::Bool) valued += " " + flagForms(f, " ");

    std::string s = "# fish completion for " + prog + "\n" +
                    "# Generated from the program's command tree and options; do not edit.\n\n";
    s += "# The words before the cursor that are neither options nor their values, the program's name left "
         "out.\n"
         "function __quorvane_cli_words\n"
         "    set -l skip 0\n"
         "    set -l ended 0\n"
         "    for w in (commandline -opc)[2..-1]\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "        else if test $ended = 1\n"
         "            echo -- $w\n"
         "        else\n"
         "            switch $w\n"
         "                case --\n"
         "                    set ended 1\n"
         "                case" +
         valued +
         "\n"
         "                    set skip 1\n"
         "                case '-*'\n"
         "                case '*'\n"
         "                    echo -- $w\n"
         "            end\n"
         "        end\n"
         "    end\n"
         "end\n\n"
         "# True when the words so far are the given ones followed by $argv[1] more.\n"
         "function __quorvane_cli_at\n"
         "    set -l more $argv[1]\n"
         "    set -e argv[1]\n"
         "    set -l words (__quorvane_cli_words)\n"
         "    test (count $words) -eq (math (count $argv) + $more); or return 1\n"
         "    for i in (seq (count $argv))\n"
         "        test \"$words[$i]\" = \"$argv[$i]\"; or return 1\n"
         "    end\n"
         "end\n\n"
         "# File names after \"@\", where an argument may be read from a file.\n"
         "function __quorvane_cli_at_file\n"
         "    set -l token (commandline -ct)\n"
         "    string match -q -- '@*' $token; or return\n"
         "    for f in (__fish_complete_path (string sub -s 2 -- $token))\n"
         "        echo -- @$f\n"
         "    end\n"
         "end\n\n"
         "complete -c " +
         prog + " -f\n";
    for (const Flag& f : allFlags(root)) {
        s += "complete -c " + prog;
        if (f.short_name) s += " -s " + std::string(1, f.short_name);
        s += " -l " + f.long_name;
        if (f.type != Flag::Type::Bool) s += " -x";
        s += " -d " + fishQuote(f.long_name == "help" ? "help for the command" : f.help) + "\n";
    }
    auto line = [&](const std::string& condition, const std::string& what) {
        s += "complete -c " + prog + " -n " + fishQuote(condition) + " " + what + "\n";
    };
    // The root's own switch, before any word.
    if (root.has_version()) line("__quorvane_cli_at 0", "-l version -d " + fishQuote("version for " + prog));
    for (const auto& g : root.children()) {
        line("__quorvane_cli_at 0", "-a " + fishQuote(g->name()) + " -d " + fishQuote(g->short_text()));
        if (g->name() != "help")
            line("__quorvane_cli_at 0 help",
                 "-a " + fishQuote(g->name()) + " -d " + fishQuote(g->short_text()));
        for (const auto& c : g->children()) {
            for (std::string_view at : {"__quorvane_cli_at 0 ", "__quorvane_cli_at 0 help "})
                line(std::string(at) + g->name(),
                     "-a " + fishQuote(c->name()) + " -d " + fishQuote(c->short_text()));
            const CommandSpec* spec = findCommand(g->name(), c->name());
            if (spec == nullptr) continue;
            for (std::size_t i = 0; i < spec->nargs && i < spec->args.size(); ++i) {
                const std::string at =
                    "__quorvane_cli_at " + std::to_string(i) + " " + g->name() + " " + c->name();
                switch (offerFor(spec->args[i])) {
                case Offer::All:
                    line(at, "-a all");
                    break;
                case Offer::File:
                    line(at, "-F");
                    break;
                case Offer::AtFile:
                    line(at, "-a '(__quorvane_cli_at_file)'");
                    break;
                case Offer::None:
                    break;
                }
            }
        }
    }
    return s;
}

} // namespace qv::cli
