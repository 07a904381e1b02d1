// The manual page (roff, man macros), walked from the command tree: the groups, their commands with
// usage patterns and descriptions, the global options, and the settings from their table; the
// sections that no table holds are fixed text here.
#include "cli/docs.h"
#include "cli/docs_tree.h"
#include "cli/format.h"
#include "cli/settings.h"
#include "pkg/text/text.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::cli {

namespace {

using cmdline::Command;
using cmdline::Flag;
using docs::typeWord;

// The default as help shows it: texts in double quotes; none for empty texts, zero and off.
std::string defaultText(const Flag& f) {
    // The value is read through the flag's pointer while the page is built, so it is the default
    // only as long as nothing has written a parsed option into that variable. A text abc gives
    // "abc" with its quotes; a null pointer means that the flag is not of this type and the next
    // test decides.
    if (f.str != nullptr && !f.str->empty()) return "\"" + *f.str + "\"";
    // A value of 10 gives 10 without quotes. Zero does not return here: it falls through the
    // remaining test and ends as the empty text.
    if (f.uint != nullptr && *f.uint != 0) return std::to_string(*f.uint);
    if (f.boolean != nullptr && *f.boolean) return "true";
    // Reached with an empty text, a zero, a switch that is off, and a flag whose three pointers
    // are all null. optionItem passes this empty text on as "no default to show".
    return "";
}

// Prefers the long description and falls back to the short one, so a group that has only a short
// text still gets a paragraph under its heading. The result is a view, not a copy: commandsSection
// uses it at once, while the group is alive.
std::string_view groupText(const Command& g) {
    return g.long_text().empty() ? g.short_text() : g.long_text();
}

// The title, NAME, SYNOPSIS and DESCRIPTION.
std::string head(const std::string& prog, std::string_view version) {
    // Builds the start of the page by appending to one string. Words that vary (prog, version) go
    // through text::roff, while the fixed text is already roff and carries its own escapes, so
    // escaping it again would print the macros as words.
    std::string m;
    // The man macros expect .TH before any other section, which is why manPage puts this
    // function's result first. Its arguments are the title, section 1, an empty date, the source
    // and the manual's name. The quotes hold the program name and version together as one
    // argument, since roff splits macro arguments at spaces.
    m += ".TH " + text::roff("QUORVANE-CLI") + " 1 \"\" \"" + text::roff(prog + " " + std::string(version)) +
         "\" \"User Commands\"\n";
    // The form "name \- description" on one line is what whatis and apropos look for in a NAME
    // section, so the separator and the single line need to stay.
    m += ".SH NAME\n" + text::roff(prog) + " \\- command\\-line client of the Quorvane IoT platform\n";
    // .RI alternates roman and italic and joins its arguments without spaces: "[ command ]" prints
    // as [command], with upright brackets around an italic word. Hence the spaces in the source,
    // which do not show on the page.
    m += ".SH SYNOPSIS\n.B " + text::roff(prog) +
         "\n.I group\n.RI [ command ]\n.RI [ arguments ...]\n"
         ".RI [ options ]\n";
    // A macro counts only when its dot starts a line, so every .B, .BR and .PP inside these
    // literals follows a \n. Joining two pieces without that line break would print the macro's
    // name as text. The sequence \\e reaches roff as \e, which prints one backslash, so the reader
    // sees \xNN.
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
    return m;
}

// An option as a tagged paragraph: its forms, the word for its value, its help and default.
std::string optionItem(const Flag& f, std::string help) {
    // The help text is a parameter of its own, not taken from the flag, because optionsSection
    // replaces it for one option. The word for the value and the default are always derived from
    // the flag itself.
    return cmdline::manual_option(f, typeWord(f), std::move(help), defaultText(f));
}

// COMMANDS: a subsection per group, a tagged paragraph per command, its own options indented.
std::string commandsSection(const Command& root, const std::string& prog) {
    // Walks exactly two levels below the root, groups and then their commands, in the order in
    // which children() gives them. A command nested deeper would not appear on the page.
    std::string m = ".SH COMMANDS\n";
    for (const auto& g : root.children()) {
        // .SS opens a subsection inside COMMANDS. The group's paragraph comes before its first
        // .TP, so it stands at the normal margin and not as part of a command's entry.
        m += ".SS " + text::roff(g->name()) + "\n" + text::roff_paragraph(groupText(*g));
        for (const auto& c : g->children()) {
            // Here the command's short text serves as its usage pattern, so it has to begin with
            // the command's own word. With the program quorvane-cli, the group messages and a
            // short text "read <id> <key>", the tag becomes "quorvane-cli messages read <id>
            // <key>". .TP takes the one line after it as the tag, so the tag must not contain a
            // line break.
            m += ".TP\n.B " + text::roff(prog + " " + g->name() + " " + c->short_text()) + "\n";
            // This is the indented body that belongs to the .TP above. Without a long text the
            // usage pattern is repeated, so that the tag does not stand without a body.
            m += text::roff_paragraph(c->long_text().empty() ? c->short_text() : c->long_text());
            // A command without options of its own ends here, which also keeps an empty .RS and
            // .RE pair out of the page.
            if (c->persistent_flags().empty()) continue;
            // .RS moves the margin in, so the .TP of each option nests under its command instead
            // of standing beside it as if it were another command.
            m += ".RS\n";
            // Only flags held by the command itself are read here; those of the root are written
            // once, by optionsSection.
            for (const Flag& f : c->persistent_flags())
                m += optionItem(f, f.help);
            // Closes the .RS above. If the pair were broken, each following command would be set
            // further to the right.
            m += ".RE\n";
        }
    }
    return m;
}

// OPTIONS: those every command accepts, and the root's --version.
std::string optionsSection(const Command& root, const std::string& prog) {
    // The opening sentence promises that every command accepts what follows, so an option that
    // belongs to one command must not be added here; it goes under that command in
    // commandsSection.
    std::string m = ".SH OPTIONS\nEvery command accepts these options.\n";
    // The help option is recognised by its long name and gets a text written for the manual; all
    // others keep their own help. If that option were renamed, the comparison would fail without a
    // message and its own help text would appear instead.
    for (const Flag& f : docs::allFlags(root))
        m +=
            optionItem(f, f.long_name == "help" ? "Print the help of the command and send nothing." : f.help);
    // Written by hand and not through optionItem, because it needs a condition that a flag's help
    // line does not carry: it counts only directly after the program name. The quotes after .BR
    // make program and option one bold argument, and the colon is the second one, set in roman
    // without a space before it.
    if (root.has_version())
        m +=
            ".TP\n.B \\-\\-version\nOnly as\n.BR \"" + text::roff(prog) +
            " \\-\\-version\" :\n"
            "print the program's version, then libcurl's and that of its TLS library, one per line, and send "
            "nothing. The\n.B version\ngroup asks the platform for its version.\n";
    return m;
}

// The FORMATS section's fixed text: what -F and --fields do, before the table of default columns.
constexpr std::string_view kFormatsIntro =
    ".SH FORMATS\n"
    "The option\n.B \\-F\n.RB ( \\-\\-format )\n"
    "lays out every JSON document that a command prints: pages, records, lists, the version and what "
    "provisioning creates. Without it the lines\n.BR ok ,\n.BR created: ,\n"
    "error and usage lines print as they always have. With\n.B \\-F\non the command line (json "
    "included) standard output carries only data: error lines, usage lines and parse errors go to "
    "standard error with the same texts and exit statuses, a new identifier prints as a record of one "
    "member,\n.B id\n(\n.B token\nfor\n.BR \"users token\" ),\nin the format, and\n.B ok\nprints "
    "nothing: the exit status says it.\n";

// After the formats' paragraphs (from their table): what holds in every format, and --fields.
constexpr std::string_view kFormatsAfterList =
    ".PP\nIn every format integers keep all their digits, and control characters, DEL and U+0080 to "
    "U+009F show as \\eu00XX, invalid UTF\\-8 as U+FFFD: no value reaches a terminal as a control.\n"
    ".PP\n.B \\-\\-fields\n"
    "chooses and orders the columns (tsv, csv, table) or the members of each entry (json, ndjson): "
    "member "
    "names separated by commas, with a dot for a member of a nested object, as in\n"
    ".BR metadata.room .\n"
    "A field that an entry does not have is empty (null in json and ndjson). An unknown format and an "
    "empty or malformed list are refused with an error line, and nothing is sent.\n"
    ".PP\n.B \\-\\-no\\-headers\n"
    "leaves out the header row of tsv, csv and table: with it\n"
    ".B \"things create \\&... \\-F tsv \\-\\-no\\-headers\"\n"
    "prints the bare identifier.\n"
    ".PP\n.B \\-\\-csv\\-safe\n"
    "writes csv for a spreadsheet: a cell that starts with =, +, \\-, @, a tab or a carriage return "
    "starts with ' instead, so that no spreadsheet runs it as a formula. It is off by default, since "
    "the file is data that\n.B provision\nreads back as it was written.\n"
    ".PP\nWithout\n.BR \\-\\-fields ,\n"
    "tsv, csv and table show these columns:\n";

// After the default columns: the value of a message and how `messages follow` prints in each format.
constexpr std::string_view kFormatsAfterColumns =
    " it holds. The connections of a thing are channels, those of a channel things, with their "
    "columns. The version shows one column, value; other records show the members of their first "
    "entry.\n"
    ".PP\n.B messages follow\n"
    "prints each message as it arrives in the format: json and ndjson a line of compact JSON (with\n"
    ".BR \\-\\-fields ,\n"
    "the members chosen), tsv and csv a header row before the first message and a row for each, table "
    "its header with the first messages read and then a row for each, in widths that the header and "
    "those first messages set, so that no later message moves the rows above it.\n";

// One example per format.
constexpr std::pair<std::string_view, std::string_view> kFormatExamples[] = {
    {"Only the identifier and the room of each thing, as JSON:",
     "quorvane-cli things get all @token -F json --fields id,metadata.room"},
    {"The identifiers of the things, one a line:",
     "quorvane-cli things get all @token -F ndjson | jq -r .id"},
    {"The names of the things:", "quorvane-cli things get all @token -F tsv --fields id,name | cut -f2"},
    {"The channels, for a spreadsheet:", "quorvane-cli channels get all @token -F csv > channels.csv"},
    {"A channel's messages, to read:", "quorvane-cli messages read \"$CHANNEL\" @thing.key -F table"},
};

// The FORMATS section: the fixed text, the default columns from their table, one example per format.
std::string formatsSection() {
    // The fixed pieces and the tables are interleaved, and some pieces end or begin in the middle
    // of a thought, so the order of the appends below is part of the text.
    std::string m(kFormatsIntro);
    // The name is escaped, but f.manual is appended as it is: the table must hold finished roff
    // there, ending with a line break, or the .TP of the next format would not start a line and
    // would print as text.
    for (const FormatRow& f : formats())
        m += ".TP\n.B " + text::roff(f.name) + "\n" + std::string(f.manual);
    // This piece ends with "show these columns:", so the loop over the default columns has to come
    // directly after it.
    m += kFormatsAfterList;
    // One tagged paragraph per kind of record: the tag is the kind, the body its columns on one
    // line.
    for (const DefaultColumns& d : defaultColumns()) {
        std::string cols;
        // The separator goes before each column except the first, which is told by the text still
        // being empty: id and name become "id, name", with no comma at the end.
        for (std::string_view c : d.columns)
            cols += (cols.empty() ? "" : ", ") + std::string(c);
        // The joined list is escaped once, here. The loop above therefore adds the column names
        // raw; escaping them there too would show the escapes on the page.
        m += ".TP\n.B " + text::roff(d.records) + "\n" + text::roff(cols) + "\n";
    }
    // Joined in the same way as the columns. The names come from messageValueMembers(), so the
    // sentence below follows that list when it changes.
    std::string alternatives;
    for (std::string_view v : messageValueMembers())
        alternatives += (alternatives.empty() ? "" : ", ") + std::string(v);
    // The sentence is completed by the constant: kFormatsAfterColumns begins with " it holds.",
    // giving "whichever of a, b it holds." The space at its start separates it from the last name
    // and must stay.
    m += ".PP\nThe value of a message is whichever of " + text::roff(alternatives) +
         std::string(kFormatsAfterColumns);
    // The binding called text does not hide the namespace in text::roff, since a name before :: is
    // looked up only among namespaces, types and templates. .EX and .EE switch line filling off
    // and on again, so a long command is not reflowed, and .RS 4 indents it.
    for (const auto& [text, line] : kFormatExamples)
        m += ".PP\n" + text::roff_paragraph(text) + ".RS 4\n.EX\n" + text::roff(line) + "\n.EE\n.RE\n";
    return m;
}

// JSON ARGUMENTS, TOKENS AND KEYS FROM FILES, PROVISIONING FILES: what arguments may stand for.
constexpr std::string_view kArgumentSections =
    ".SH JSON ARGUMENTS\n"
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
    "start of a line.\n"
    ".SH PROVISIONING FILES\n"
    "A connections file in CSV holds a thing and a channel per record, and\n"
    ".B provision connect\n"
    "connects exactly those pairs. The service connects every thing of a request with every channel of "
    "it, so the pairs go in one request only when they are all the file's things with all its channels "
    "(one thing, one channel, or a full grid); otherwise each thing gets a request of its own, in the "
    "order in which the things first appear, with its channels in file order. A request that fails "
    "stops there: its error line is printed, and standard error says how many things were connected "
    "before it. A connections file in JSON names two lists and connects every thing in it with every "
    "channel in it, in one request.\n";

// ENVIRONMENT: the variables of the output and of provision test, then the settings of every
// command that talks to a service, from the one table that reads them.
std::string environmentSection() {
    // The variables written out here are those described outside settingsTable(). The two for
    // provision test repeat rules that testPassword and testMailDomain in cli/provision.cpp apply
    // (exactly eight decimal digits; example.com when unset or empty), so a change there needs the
    // same change in this text.
    std::string m =
        ".SH ENVIRONMENT\n"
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
    // A setting added to the table appears on the page without a change here. .BR sets the name in
    // bold and joins the second argument to it without a space; inside that argument \fI turns
    // italic on after the equals sign and \fR turns it off, so the line reads NAME=value with only
    // the value in italics.
    for (const SettingSpec& row : settingsTable())
        m += ".TP\n.BR " + text::roff(row.name) + " =\\fI" + text::roff(row.value) + "\\fR\n" +
             text::roff_paragraph(row.description);
    // .PP ends the last tagged paragraph. Without it this rule would read as part of the last
    // variable's description, although it speaks of the variables in general.
    m += ".PP\nAn empty value counts as unset. A value that is not valid is reported in an error line that "
         "names "
         "the variable, and nothing is sent.\n";
    return m;
}

// FILES: the file of saved logins, where it is, how it is kept, and what it changes.
constexpr std::string_view kFilesSection =
    ".SH FILES\n"
    ".TP\n.I $XDG_CONFIG_HOME/quorvane/config.json\n"
    "The saved logins, one profile each:\n"
    ".B auth login\n"
    "keeps there the base, reader and bootstrap URLs in force, whether\n"
    ".B \\-i\n"
    "was given, the username and the token the users service issued; never a password. Without\n"
    ".BR XDG_CONFIG_HOME ,\n"
    "the file is\n.IR ~/.config/quorvane/config.json ;\n"
    ".B QUORVANE_CONFIG\n"
    "names another. It is JSON, an object with the member\n"
    ".B current\n"
    "(the profile used when neither\n"
    ".B \\-\\-profile\n"
    "nor\n.B QUORVANE_PROFILE\n"
    "names one; without it, the profile\n.BR default )\n"
    "and the list\n.BR profiles ,\n"
    "whose members are\n"
    ".BR name ,\n.BR url ,\n.BR reader_url ,\n.BR bootstrap_url ,\n.BR insecure ,\n.B user\n"
    "and\n.BR token .\n"
    ".PP\n"
    "The file is written with mode 0600, in a folder made with mode 0700, whole: to a new file beside it, "
    "flushed to disk and renamed over it, so that it is never half written. Runs that change it at once "
    "(two logins, a login and a logout) take turns through a lock on\n"
    ".IR config.json.lock\n"
    "beside it, and none loses the other's change. A file that group or others may read or write is "
    "refused, as is one that is not valid: the error line names the file (and\n"
    ".BR \"chmod 600\" ,\n"
    "or where the text broke), nothing is sent, and the file is left as it is.\n"
    ".PP\n"
    "The URLs of the profile in use apply where neither the command line nor the environment sets "
    "them (command line, then environment, then the profile, then the built\\-in defaults), and so does\n"
    ".BR \\-i .\n"
    "A command whose last argument is a user token may leave it out: the token is then\n"
    ".B QUORVANE_TOKEN\n"
    "when it is set, else the saved one, which goes only with requests to the URLs it was saved with; "
    "where other URLs are in force, the command prints its usage line and a hint naming the profile's "
    "URL. A token on the command line always wins. Without the file and without\n"
    ".B QUORVANE_TOKEN\n"
    "every command behaves as documented above.\n";

// EXIT STATUS and NOTES.
constexpr std::string_view kClosingSections =
    ".SH EXIT STATUS\n"
    ".B 0\nafter success and after help;\n"
    ".B 1\nafter a parse error, a usage line or any printed error.\n"
    ".SH NOTES\nWhen an exchange takes longer than about a second and standard error is a terminal, a "
    "one\\-line progress indicator is shown on standard error: how much of the request body has gone "
    "out, then how long the service has been waited for, then how much of the answer has come in. It "
    "is erased when the exchange ends, and when SIGINT or SIGTERM ends the program while it is shown.\n";

// ---- the manual page's examples ----

struct Example {
    // Plain prose without roff escapes; examplesSection escapes it and sets it as a paragraph.
    std::string_view text;
    // An initializer_list does not own its strings: it points to an array that the compiler makes
    // for the braces. For the entries of kExamples that array lives as long as the program. An
    // Example filled from a local list and kept longer would point to an array that is gone.
    std::initializer_list<std::string_view> commands;
};

// Commands are written as the user types them, with C++ escapes only: '\\n' in the printf example
// is a backslash and an n for the shell, and roff escaping is added in examplesSection. The
// program's name is spelled out in each line and does not follow the root command's name as the
// other sections do.
const Example kExamples[] = {
    {"Log in once (the password is asked for and not shown); the commands that take a user token then "
     "leave it out.",
     {"quorvane-cli auth login me@example.com", "quorvane-cli things get all",
      "quorvane-cli channels create '{\"name\":\"c1\"}'"}},
    {"A second profile for another deployment, chosen for one command or made the current one.",
     {"quorvane-cli auth login me@example.com --profile prod -m https://iot.example.com",
      "quorvane-cli things get all --profile prod", "quorvane-cli auth switch prod"}},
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
    {"Turn on completion: in bash with a line in ~/.bashrc; in zsh with a file in a folder of fpath (in "
     "~/.zshrc, fpath=(~/.zfunc $fpath) before compinit); in fish with a file in its completions folder.",
     {"source <(quorvane-cli completion bash)",
      "mkdir -p ~/.zfunc && quorvane-cli completion zsh > ~/.zfunc/_quorvane-cli",
      "quorvane-cli completion fish > ~/.config/fish/completions/quorvane-cli.fish"}},
};

// Each example becomes a paragraph of prose followed by an indented block that holds its commands,
// one per line.
std::string examplesSection() {
    std::string m = ".SH EXAMPLES\n";
    for (const Example& e : kExamples) {
        // .RS 4 and .EX are opened in this order and closed in reverse after the commands, so that
        // filling is back on before the margin returns.
        m += ".PP\n" + text::roff_paragraph(e.text) + ".PP\n.RS 4\n.EX\n";
        // Since .EX turns filling off, each line break is kept, and commands that are to be run
        // one after another stay on lines of their own.
        for (std::string_view line : e.commands)
            m += text::roff(line) + "\n";
        m += ".EE\n.RE\n";
    }
    return m;
}

} // namespace

// Puts the whole page together in memory and returns it; nothing is printed here. The root is
// taken by non-const reference because docs::withHelpCommand gets it first, so the caller's own
// tree is the one passed on, not a copy.
std::string manPage(Command& root, std::string_view version) {
    // Has to run before the sections are built: commandsSection and optionsSection read the tree
    // as this call leaves it.
    docs::withHelpCommand(root);
    const std::string prog = root.name();
    // The order of the operands is the order of the page, with .TH from head() first. C++ does not
    // fix which of the calls runs first, which does no harm, since the sections only read the
    // tree. The constants are wrapped in std::string because they are string_views, which
    // operator+ does not join to a string before C++26.
    return head(prog, version) + commandsSection(root, prog) + optionsSection(root, prog) + formatsSection() +
           std::string(kArgumentSections) + environmentSection() + std::string(kFilesSection) +
           std::string(kClosingSections) + examplesSection();
}

} // namespace qv::cli
