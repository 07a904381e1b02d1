// A small command-line parser: nested commands, persistent options with one-letter short forms,
// a pre-run hook, generated help, a built-in `help` command, suggestions for mistyped commands.
// It writes its own messages into the caller's buffers and returns parse errors as values.
#pragma once

#include "pkg/errors/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cmdline {

struct Flag {
    enum class Type { String, Uint, Bool };
    std::string long_name; // "limit"
    char short_name = 0;   // 'l'
    Type type = Type::String;
    std::string help; // "limit query parameter"
    // Where the parsed value goes; exactly one matches `type`. The value held at definition time
    // is the default shown in help.
    std::string* str = nullptr;
    std::uint64_t* uint = nullptr;
    bool* boolean = nullptr;
    // Set to true when the option is given, so that a value given equal to the default can be told
    // from no value given.
    bool* given = nullptr;
    // A String option that may be given more than once: each value is appended here (in place of
    // `str`).
    std::vector<std::string>* list = nullptr;
};

class Command;
using Args = std::vector<std::string>;
using Action = std::function<void(const Command&, const Args&)>;

class Command {
  public:
    Command(std::string name, std::string short_text, std::string long_text, Action action = {});

    // Adds a sub-command and returns it; the order of adding does not matter for help (sorted by name).
    Command& add(std::unique_ptr<Command> child);
    // Options of this command inherited by every command below it.
    void add_persistent_flag(Flag f);
    // A switch "--version" of this command alone (help text "version for NAME"): when it is given,
    // the parser prints what `text` returns on standard output, runs neither the pre-run hook nor
    // an action, and ends normally. Help wins over it.
    void set_version(std::function<std::string()> text);
    // What help says of a command beyond its name: the arguments after its path on the Usage line
    // ("<channel_id> <thing_key>"), and an Examples section, one command line (or "# comment") a
    // line. Unset, the Usage line is the path and " [flags]", and there is no Examples section.
    void set_usage_detail(std::string args, std::string examples);

    const std::string& name() const { return name_; }
    const std::string& short_text() const { return short_; }
    const std::string& long_text() const { return long_; }
    const std::string& usage_args() const { return usage_args_; }
    const std::string& examples() const { return examples_; }
    bool runnable() const { return static_cast<bool>(action_); }
    bool has_version() const { return static_cast<bool>(version_); }
    const Command* parent() const { return parent_; }
    const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
    // The persistent options defined on this command (not those it inherits), in order of definition.
    const std::vector<Flag>& persistent_flags() const { return persistent_; }
    // Names from the root down, separated by blanks: "quorvane-cli things get".
    std::string path() const;
    // The child with this exact name, or nullptr.
    const Command* find(const std::string& name) const;

  private:
    friend class Parser;
    std::string name_, short_, long_;
    std::string use_;        // the use line's words after the path's parents: the name, or "help [command]"
    std::string usage_args_; // the arguments shown after the path on the Usage line
    std::string examples_;   // the lines of the Examples section
    bool builtin_help_ = false; // the parser's own `help` command
    Action action_;
    Command* parent_ = nullptr;
    std::vector<std::unique_ptr<Command>> children_;
    std::vector<Flag> persistent_;
    std::vector<std::string> defaults_;    // default text of each persistent flag, taken when added
    std::function<std::string()> version_; // the text of --version (none: no such switch)
};

struct Output {
    std::string out; // what goes to standard output (help)
    std::string err; // what goes to standard error (parser messages)
};

// Matches `args` (the words after the program's name) against the tree under `root`, parses the
// options, then either prints help into `io.out`, or calls `pre_run` (when set) and the matched
// command's action. Parse errors are written to `io.err` as "Error: ...", followed by the usage hint,
// and returned. A root with commands gets a built-in `help` command (added on the first call).
Error execute(Command& root, const Args& args, Output& io, const Action& pre_run);

// The help text of a command (ends with one newline), and its usage text (from "Usage:" on, also
// ending with one newline). A root with commands lists `help` among them even before `execute`.
std::string help(const Command& cmd);
std::string usage(const Command& cmd);

// An option as a tagged paragraph of a manual page (roff): its forms (-s, --long) in bold, the word
// for its value in italics (none when `value_word` is empty), then its help, followed by
// " (default D)" when `default_text` D is not empty.
std::string manual_option(const Flag& f, std::string_view value_word, std::string help,
                          std::string_view default_text);

// Commands whose name is at most two single-character edits from `word`, or begins with it,
// both ignoring ASCII case; in the order of `names`.
std::vector<std::string> suggestions(const std::vector<std::string>& names, const std::string& word);

} // namespace qv::cmdline
