/*
 * Matches a command line against a tree of commands, parses its options, runs the matched action
 * and builds the help, usage and manual texts. Matching walks the words from the left and sets
 * options aside, because the full option set is known only once the final command is; a second
 * pass then parses every option against that set and writes the values through the pointers bound
 * in each Flag. Option sets are rebuilt from the tree whenever they are needed, the command's own
 * options ahead of its ancestors'. Flags and children must therefore be registered before execute
 * runs. Output and error texts are appended to the caller's Output, and errors are also returned.
 */
#include "pkg/cmdline/cmdline.h"

#include "pkg/text/text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

namespace qv::cmdline {

namespace {

constexpr std::size_t kMinCommandPad = 11; // Available Commands names are padded to at least this
constexpr std::size_t kFlagGap = 3;        // blanks between the longest option part and the help texts
constexpr const char* kHelpShort = "Help about any command";

// Edit distance (insert, delete, substitute) kept in one row of the usual table: before step i,
// row[j] is the distance from the first i-1 characters of a to the first j of b. For "ab" and "b"
// the row goes from 0 1 to 1 1 to 2 1, so the result is 1.
std::size_t levenshtein(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diag holds the upper-left cell, which the write to row[j] would otherwise have destroyed
        // by the time the next column needs it; up saves it for that column.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string rtrim(std::string s) {
    while (!s.empty() && std::string_view(" \t\r\n\v\f").find(s.back()) != std::string_view::npos)
        s.pop_back();
    return s;
}

// Text already at or beyond the width comes back unchanged and is never cut, so callers that need
// a gap after it must add the gap themselves.
std::string pad(std::string s, std::size_t width) {
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Escapes only the double quote and the backslash, so a"b becomes "a\"b"; other characters, line
// breaks included, pass through as they are.
std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + '"';
}

// Default text of a flag from the value its binding holds: empty for "", 0 and false.
std::string default_text(const Flag& f) {
    switch (f.type) {
    case Flag::Type::String:
        return f.str ? *f.str : std::string();
    case Flag::Type::Uint:
        return (f.uint && *f.uint != 0) ? std::to_string(*f.uint) : std::string();
    case Flag::Type::Bool:
        return (f.boolean && *f.boolean) ? "true" : "";
    }
    return {};
}

std::string display_name(const Flag& f) {
    std::string s;
    if (f.short_name) s = std::string("-") + f.short_name + ", ";
    return s + "--" + f.long_name;
}

// Case is ignored, so TRUE and T count as true. Any other word, the empty one included, gives
// nullopt, which set_value turns into an error.
std::optional<bool> parse_bool(const std::string& v) {
    const std::string l = text::lower(v);
    if (l == "true" || l == "t" || l == "1") return true;
    if (l == "false" || l == "f" || l == "0") return false;
    return std::nullopt;
}

} // namespace

// A flag as one command sees it: the definition and the default text shown in help.
struct BoundFlag {
    // A copy of the definition, but its binding pointers still lead to the caller's variables, so
    // writing through the copy sets the real value.
    Flag flag;
    std::string def;
};

// The parser works on one matched command; it also builds the help texts, as both need the
// command's option set.
class Parser {
  public:
    // The help switch of `cmd`, bound to `*help` (may be null when only the help text is wanted).
    static BoundFlag help_flag(const Command& cmd, bool* help) {
        return {Flag{.long_name = "help",
                     .short_name = 'h',
                     .type = Flag::Type::Bool,
                     .help = "help for " + cmd.name_,
                     .boolean = help},
                ""};
    }

    // The version switch of `cmd` (which has one), bound to `*given` (may be null).
    static BoundFlag version_flag(const Command& cmd, bool* given) {
        return {Flag{.long_name = "version",
                     .type = Flag::Type::Bool,
                     .help = "version for " + cmd.name_,
                     .boolean = given},
                ""};
    }

    // The options `cmd` defines itself (its help and version switches and its persistent options).
    static std::vector<BoundFlag> local_flags(const Command& cmd, bool* help, bool* version = nullptr) {
        // The lookups return the first match, so the built-in help switch, being first, wins over
        // a persistent option that is also called help or uses the letter h.
        std::vector<BoundFlag> v{help_flag(cmd, help)};
        if (cmd.version_) v.push_back(version_flag(cmd, version));
        for (std::size_t i = 0; i < cmd.persistent_.size(); ++i)
            v.push_back({cmd.persistent_[i], cmd.defaults_[i]});
        return v;
    }

    // The persistent options of the commands above `cmd`, the nearest first.
    static std::vector<BoundFlag> inherited_flags(const Command& cmd) {
        // Only persistent options are inherited. The help and version switches of the commands
        // above are left out: a version switch on the root is unknown to a subcommand that has no
        // version text of its own.
        std::vector<BoundFlag> v;
        for (const Command* c = cmd.parent_; c; c = c->parent_)
            for (std::size_t i = 0; i < c->persistent_.size(); ++i)
                v.push_back({c->persistent_[i], c->defaults_[i]});
        return v;
    }

    static std::vector<BoundFlag> all_flags(const Command& cmd, bool* help, bool* version = nullptr) {
        // Own options come before inherited ones, so an option defined again further down the tree
        // hides the one of the same name above it.
        auto v = local_flags(cmd, help, version);
        auto inh = inherited_flags(cmd);
        v.insert(v.end(), inh.begin(), inh.end());
        return v;
    }

    // The result points into the given set and is valid only as long as that set lives; null means
    // no such option.
    static const Flag* by_long(const std::vector<BoundFlag>& set, std::string_view name) {
        for (const auto& b : set)
            if (b.flag.long_name == name) return &b.flag;
        return nullptr;
    }
    static const Flag* by_short(const std::vector<BoundFlag>& set, char c) {
        for (const auto& b : set)
            if (b.flag.short_name == c) return &b.flag;
        return nullptr;
    }

    // How many words the option word at args[i] takes, the word itself included, judged by `set`
    // (unknown options take no value); used while matching, before the final command is known.
    static std::size_t option_width(const std::vector<BoundFlag>& set, const Args& args, std::size_t i) {
        // Must agree with parse on which options consume the next word; otherwise a value could be
        // taken for a command name. If --name takes a value, "--name x list" gives width 2 here,
        // so x is stepped over and list is matched next.
        const std::string& w = args[i];
        if (w.starts_with("--")) {
            if (w.find('=') != std::string::npos) return 1;
            const Flag* f = by_long(set, std::string_view(w).substr(2));
            return (f && f->type != Flag::Type::Bool) ? 2 : 1;
        }
        // Walks a group of short options until one takes a value. With v a switch and n taking a
        // value, "-vn 5" gives 2, since n is the last letter, while "-vn5" gives 1, since the
        // value is in the same word.
        for (std::size_t k = 1; k < w.size(); ++k) {
            const Flag* f = by_short(set, w[k]);
            if (!f) return 1;
            if (f->type != Flag::Type::Bool) return k + 1 == w.size() ? 2 : 1;
            if (k + 1 < w.size() && w[k + 1] == '=') return 1;
        }
        return 1;
    }

    // A lone "-" is an ordinary word. The separator "--" does pass this test, so callers must
    // check for it first.
    static bool is_option(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

    static Error set_value(const Flag& f, const std::string& value) {
        const auto invalid = [&](const char* why) {
            return errors::New("invalid argument " + quoted(value) + " for " + quoted(display_name(f)) +
                               " flag: " + why)
                .with_cause({.kind = errors::Kind::BadOptionValue, .subject = f.long_name, .detail = value});
        };
        // Set before the value is checked, so it records that the option appeared, even when the
        // value is then refused.
        if (f.given) *f.given = true;
        switch (f.type) {
        case Flag::Type::String:
            // An option bound to a list gathers one entry for each time it is given, in order;
            // with a plain string the last one wins.
            if (f.list)
                f.list->push_back(value);
            else if (f.str)
                *f.str = value;
            break;
        case Flag::Type::Uint: {
            std::uint64_t n = 0;
            const char* end = value.data() + value.size();
            // The digit check is needed because from_chars stops at the first character it cannot
            // use and still reports success: "12x" would otherwise be read as 12. After it, the
            // only failure left is a number too large for 64 bits.
            if (value.empty() ||
                !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return invalid("not a non-negative integer");
            if (std::from_chars(value.data(), end, n).ec != std::errc()) return invalid("value out of range");
            if (f.uint) *f.uint = n;
            break;
        }
        case Flag::Type::Bool: {
            const auto b = parse_bool(value);
            if (!b) return invalid("not a boolean (true or false)");
            if (f.boolean) *f.boolean = *b;
            break;
        }
        }
        return {};
    }

    // Parses every option word of `args` with the option set of `cmd`; the words at `skip`
    // (the command names) are neither options nor positional arguments.
    static Error parse(const std::vector<BoundFlag>& set, const Args& args, const std::vector<bool>& skip,
                       Args& positional) {
        // Values are written as the words are read, so options ahead of a faulty one have already
        // changed their variables when the error is returned. The skip vector must have one entry
        // per argument.
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& w = args[i];
            if (skip[i]) continue;
            if (w == "--") {
                positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                  args.end());
                break;
            }
            if (!is_option(w)) {
                positional.push_back(w);
                continue;
            }
            if (w.starts_with("--")) {
                if (w.size() > 2 && w[2] == '-') return errors::New("bad flag syntax: " + w);
                const auto eq = w.find('=');
                // For "--name=x" the "=" is at index 6, so the name is the 4 characters from index
                // 2. Only the first "=" splits; later ones belong to the value, and "--name="
                // gives an empty value.
                const std::string name = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                const Flag* f = by_long(set, name);
                if (!f) return errors::New("unknown flag: --" + name);
                if (eq != std::string::npos) {
                    if (auto e = set_value(*f, w.substr(eq + 1))) return e;
                } else if (f->type == Flag::Type::Bool) {
                    if (auto e = set_value(*f, "true")) return e;
                } else if (i + 1 < args.size()) {
                    // The next word is taken whatever it looks like, even if it starts with "-";
                    // the increment keeps the loop from reading it again as an option or
                    // positional word.
                    if (auto e = set_value(*f, args[++i])) return e;
                } else {
                    return errors::New("flag needs an argument: --" + name);
                }
                continue;
            }
            const std::string letters = w.substr(1);
            // Switches may be grouped, and the first option that takes a value ends the group with
            // whatever follows it. With v a switch and n taking a value, "-vn5" sets v, then gives
            // n the value 5; "-n=5" gives the same 5, as the "=" is dropped.
            for (std::size_t k = 1; k < w.size(); ++k) {
                const Flag* f = by_short(set, w[k]);
                if (!f)
                    return errors::New(std::string("unknown shorthand flag: '") + w[k] + "' in -" + letters);
                const bool has_eq = k + 1 < w.size() && w[k + 1] == '=';
                if (f->type == Flag::Type::Bool) {
                    // A "=" after a switch ends the group: in "-v=false" the rest of the word is
                    // the value, not more letters.
                    if (has_eq) {
                        if (auto e = set_value(*f, w.substr(k + 2))) return e;
                        break;
                    }
                    if (auto e = set_value(*f, "true")) return e;
                    continue;
                }
                if (k + 1 < w.size()) {
                    if (auto e = set_value(*f, w.substr(has_eq ? k + 2 : k + 1))) return e;
                } else if (i + 1 < args.size()) {
                    if (auto e = set_value(*f, args[++i])) return e;
                } else {
                    return errors::New(std::string("flag needs an argument: '") + w[k] + "' in -" + letters);
                }
                break;
            }
        }
        return {};
    }

    // The set is taken by value because it is sorted here, while the lookups elsewhere depend on
    // the original order.
    static std::string flag_block(std::vector<BoundFlag> set) {
        std::sort(set.begin(), set.end(),
                  [](const BoundFlag& a, const BoundFlag& b) { return a.flag.long_name < b.flag.long_name; });
        std::vector<std::string> heads;
        std::size_t width = 0;
        for (const auto& b : set) {
            // Both forms are 8 characters wide, so long names line up whether or not there is a
            // short letter.
            std::string h = b.flag.short_name ? std::string("  -") + b.flag.short_name + ", --" : "      --";
            h += b.flag.long_name;
            if (b.flag.type == Flag::Type::String) h += " string";
            if (b.flag.type == Flag::Type::Uint) h += " uint";
            width = std::max(width, h.size());
            heads.push_back(std::move(h));
        }
        std::string s;
        for (std::size_t i = 0; i < set.size(); ++i) {
            // The widest head sets the column: if "      --name string" (19 characters) is the
            // longest, each help text starts after 22 characters.
            s += pad(heads[i], width + kFlagGap) + set[i].flag.help;
            if (!set[i].def.empty())
                s += " (default " +
                     (set[i].flag.type == Flag::Type::String ? quoted(set[i].def) : set[i].def) + ")";
            s += '\n';
        }
        return s;
    }

    // The commands listed under "Available Commands:", sorted by name; a root with commands also
    // lists the built-in `help`, whether or not `execute` has added it yet.
    static std::vector<std::pair<std::string, std::string>> listed(const Command& cmd) {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& c : cmd.children_)
            v.emplace_back(c->name_, c->short_);
        // Once execute has added the real help command it is found among the children, so it is
        // not listed twice.
        if (!cmd.parent_ && !v.empty() && !cmd.find("help")) v.emplace_back("help", kHelpShort);
        std::sort(v.begin(), v.end());
        return v;
    }

    static std::string usage(const Command& cmd) {
        std::string s = "Usage:\n";
        const bool has_children = !cmd.children_.empty();
        // A command that both runs and has children gets two usage lines, one for each way of
        // calling it.
        if (cmd.runnable())
            s += "  " + (cmd.parent_ ? cmd.parent_->path() + " " : std::string()) + cmd.use_ +
                 (cmd.usage_args_.empty() ? "" : " " + cmd.usage_args_) + " [flags]\n";
        if (has_children) s += "  " + cmd.path() + " [command]\n";
        if (!cmd.examples_.empty()) {
            s += "\nExamples:\n";
            // The end is clamped to the text's size because the last line has no line break to
            // find; stepping past it then ends the loop. Blank lines are kept but not indented.
            for (std::size_t at = 0; at < cmd.examples_.size();) {
                const std::size_t end = std::min(cmd.examples_.find('\n', at), cmd.examples_.size());
                const std::string line = cmd.examples_.substr(at, end - at);
                s += (line.empty() ? "" : "  " + line) + "\n";
                at = end + 1;
            }
        }
        if (has_children) {
            const auto items = listed(cmd);
            std::size_t width = kMinCommandPad;
            for (const auto& [name, _] : items)
                width = std::max(width, name.size());
            s += "\nAvailable Commands:\n";
            for (const auto& [name, text] : items)
                s += "  " + pad(name, width) + " " + text + "\n";
        }
        // Only names and help texts are printed here, so the switches need no variable to write
        // to.
        s += "\nFlags:\n" + flag_block(local_flags(cmd, nullptr));
        if (const auto inh = inherited_flags(cmd); !inh.empty()) s += "\nGlobal Flags:\n" + flag_block(inh);
        if (has_children)
            s += "\nUse \"" + cmd.path() + " [command] --help\" for more information about a command.\n";
        return s;
    }

    static void add_help_command(Command& root) {
        // Makes repeated calls to execute on one tree harmless, and leaves alone a help command
        // the program added itself. A root without children gets none.
        if (root.children_.empty() || root.find("help")) return;
        auto help =
            std::make_unique<Command>("help", kHelpShort,
                                      "Help provides help for any command in the application.\nSimply type " +
                                          root.name_ + " help [path to command] for full details.",
                                      [](const Command&, const Args&) {});
        help->use_ = "help [command]";
        // The action above is empty because an Action receives neither the root nor the Output
        // that help needs; this mark makes execute call run_help in its place.
        help->builtin_help_ = true;
        root.add(std::move(help));
    }

    // The built-in `help` command: the help of the command named by `words` under the root.
    static void run_help(const Command& root, const Args& words, Output& io) {
        // No words leave the target at the root, so plain "help" prints the root's help. Each
        // further word goes one level down, and the first one not found clears the target and
        // leads to the error text below.
        const Command* target = &root;
        for (const auto& w : words) {
            target = target->find(w);
            if (!target) break;
        }
        if (target) {
            io.out += cmdline::help(*target);
            return;
        }
        std::string list;
        for (const auto& w : words)
            list += (list.empty() ? "`" : " `") + w + "`";
        io.err += "Unknown help topic [" + list + "]\n" + usage(root);
    }

    // A word at the root that names no command: the error, with the commands it may have meant.
    static Error unknown_command(const Command& root, const std::string& word, Output& io) {
        std::string msg = "unknown command " + quoted(word) + " for " + quoted(root.name_);
        // The built-in help is kept out of the suggestions.
        std::vector<std::string> names;
        for (const auto& [name, _] : listed(root))
            if (name != "help") names.push_back(name);
        if (const auto sugg = suggestions(names, word); !sugg.empty()) {
            msg += "\n\nDid you mean this?\n";
            for (const auto& s : sugg)
                msg += "\t" + s + "\n";
        }
        io.err += "Error: " + msg + "\nRun '" + root.name_ + " --help' for usage.\n";
        // The message is already in io.err by now, so a caller that prints the returned error as
        // well would show it twice.
        return errors::New(msg);
    }

    static Error execute(Command& root, const Args& args, Output& io, const Action& pre_run) {
        // Must come before matching, which finds "help" like any other child.
        add_help_command(root);

        // Match the command words from the left, setting the options aside.
        const Command* cmd = &root;
        std::vector<bool> skip(args.size(), false);
        std::optional<std::string> first_free; // the first word that names no command, before "--"
        bool after_dashes = false;             // matching stopped at "--": what follows is positional
        for (std::size_t i = 0; i < args.size();) {
            if (args[i] == "--") {
                after_dashes = true;
                break;
            }
            if (is_option(args[i])) {
                // Judged by the options of the command matched so far, since later words are still
                // unread: an option that only a subcommand defines counts as one word if it stands
                // before that subcommand's name. A missing value at the end takes i past the last
                // argument, which ends the loop; parse then reports it.
                i += option_width(all_flags(*cmd, nullptr), args, i);
                continue;
            }
            if (const Command* next = cmd->find(args[i])) {
                cmd = next;
                // Marks the word as a command name, so parse does not hand it to the action as a
                // positional argument.
                skip[i++] = true;
                continue;
            }
            first_free = args[i];
            break;
        }

        bool help_requested = false, version_requested = false;
        const auto set = all_flags(*cmd, &help_requested, &version_requested);
        Args positional;
        // The error is held back, not returned at once: with an unknown command, the options after
        // it were judged by the root's set, and an "unknown flag" message would hide the real
        // mistake.
        const Error perr = parse(set, args, skip, positional);

        // Words left over at a root with commands name no command; words after "--" are the root's
        // positional arguments (the root has no action, so its help is printed).
        if (cmd == &root && !root.children_.empty() &&
            (first_free || (!perr && !positional.empty() && !after_dashes))) {
            return unknown_command(root, first_free ? *first_free : positional.front(), io);
        }
        if (perr) {
            io.err += "Error: " + perr.text() + "\n" + usage(*cmd) + "\n";
            return perr;
        }
        // Parsing errors have been dealt with above, so help is shown only for a line that parses.
        // It is tested before the version switch and therefore wins when both are given.
        if (help_requested) {
            io.out += cmdline::help(*cmd);
            return {};
        }
        if (version_requested) {
            io.out += cmd->version_();
            return {};
        }
        if (!cmd->runnable()) {
            io.out += cmdline::help(*cmd);
            return {};
        }
        // Runs after all the early returns, so it sees only commands about to run, the built-in
        // help among them, with the option values already written.
        if (pre_run) pre_run(*cmd, positional);
        if (cmd->builtin_help_)
            run_help(root, positional, io);
        else
            cmd->action_(*cmd, positional);
        return {};
    }
};

// use_ is copied from name_, not from the parameter, which has been moved from by then; this
// relies on name_ being declared before use_.
Command::Command(std::string name, std::string short_text, std::string long_text, Action action)
    : name_(std::move(name)), short_(std::move(short_text)), long_(std::move(long_text)), use_(name_),
      action_(std::move(action)) {}

Command& Command::add(std::unique_ptr<Command> child) {
    // The child keeps a plain pointer to its parent, so the parent must stay at the same address
    // for as long as the child is used.
    child->parent_ = this;
    children_.push_back(std::move(child));
    return *children_.back();
}

void Command::add_persistent_flag(Flag f) {
    // Taken at registration, so the variable must already hold its default; parsing may overwrite
    // it later without changing what help shows. It has to precede the move of f, and the two
    // vectors must grow together, as they are read by the same index.
    defaults_.push_back(default_text(f));
    persistent_.push_back(std::move(f));
}

void Command::set_version(std::function<std::string()> text) {
    version_ = std::move(text);
}

void Command::set_usage_detail(std::string args, std::string examples) {
    usage_args_ = std::move(args);
    examples_ = std::move(examples);
    // The usage text ends each example line itself, so trailing line breaks here would show up as
    // blank lines.
    while (examples_.ends_with('\n'))
        examples_.pop_back();
}

std::string Command::path() const {
    return parent_ ? parent_->path() + " " + name_ : name_;
}

const Command* Command::find(const std::string& name) const {
    // Looks at direct children only and compares names exactly, case included.
    for (const auto& c : children_)
        if (c->name_ == name) return c.get();
    return nullptr;
}

Error execute(Command& root, const Args& args, Output& io, const Action& pre_run) {
    return Parser::execute(root, args, io, pre_run);
}

std::string usage(const Command& cmd) {
    return Parser::usage(cmd);
}

std::string help(const Command& cmd) {
    // The long text falls back to the short one. Trailing blanks are trimmed so that exactly one
    // empty line separates it from the usage; with neither text, the usage stands alone.
    std::string text = rtrim(cmd.long_text().empty() ? cmd.short_text() : cmd.long_text());
    if (!text.empty()) text += "\n\n";
    return text + usage(cmd);
}

std::vector<std::string> suggestions(const std::vector<std::string>& names, const std::string& word) {
    const std::string w = text::lower(word);
    std::vector<std::string> out;
    for (const auto& n : names) {
        const std::string l = text::lower(n);
        // A name is suggested when it is at most two edits away or begins with the word: "prov" is
        // five edits from "provision" but is its prefix. The empty word is kept out of the prefix
        // test because it begins every name.
        if (levenshtein(l, w) <= 2 || (!w.empty() && l.starts_with(w))) out.push_back(n);
    }
    return out;
}

std::string manual_option(const Flag& f, std::string_view value_word, std::string help,
                          std::string_view default_text) {
    // The .BR macro sets its arguments in bold and roman by turns and joins them without blanks,
    // so the comma and the spaces must be quoted arguments of their own. An option h/help gives
    // \-h ", " \-\-help, with only the names in bold.
    std::string m = ".TP\n.BR " +
                    (f.short_name ? "\\-" + text::roff(std::string(1, f.short_name)) + " \", \" " : "") +
                    "\\-\\-" + text::roff(f.long_name);
    // The value word goes in as it stands, unlike the names, which pass through text::roff, so it
    // must already be fit for roff input.
    if (!value_word.empty()) m += " \" \" \\fI" + std::string(value_word) + "\\fR";
    m += "\n";
    if (!default_text.empty()) help += " (default " + std::string(default_text) + ")";
    return m + text::roff_paragraph(help);
}

} // namespace qv::cmdline
