// The shell completion scripts (bash, zsh, fish), walked from the command tree: the groups, their
// commands, the kinds of their arguments, and the options. Each script is fixed text
// (completion_scripts.h) with its generated parts named in it and filled in here (`fill`), so that
// the script reads as the shell will read it.
#include "cli/cli.h"
#include "cli/completion_scripts.h"
#include "cli/docs.h"
#include "cli/docs_tree.h"
#include "cli/format.h"

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::cli {

namespace {

using cmdline::Command;
using cmdline::Flag;
using completion::kBashScript;
using completion::kFishScript;
using completion::kZshScript;
using docs::allFlags;
using docs::typeWord;

// ---- the tree as the scripts need it ----

// The options a command has of its own (--all, those of messages follow), by "group/command".
struct OwnFlag {
    std::string command;
    Flag flag;
};
std::vector<OwnFlag> ownFlags(const Command& root) {
    std::vector<OwnFlag> v;
    for (const auto& g : root.children()) {
        // A command of the root itself (simulate): any word after it.
        if (g->children().empty())
            for (const Flag& f : g->persistent_flags())
                v.push_back({g->name() + "/*", f});
        for (const auto& c : g->children())
            for (const Flag& f : c->persistent_flags())
                v.push_back({g->name() + "/" + c->name(), f});
    }
    return v;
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

// What the shells offer for an argument: "all" (an identifier or all), a file name (a provisioning
// file), a file name after "@" (an argument read from a file), or nothing of their own.
enum class Offer { None, All, File, AtFile, Profile };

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
    case Arg::Profile:
        return Offer::Profile;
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

// ---- filling in a script ----

// A generated part of a script, named in it as @@NAME@@.
struct Part {
    std::string_view name;
    std::string text;
};

// The script with each @@NAME@@ replaced by its part's text. A name that stands alone on its line
// is a block of lines, each ending in a line feed, and takes the whole line: an empty block leaves
// no line behind.
std::string fill(std::string_view script, std::initializer_list<Part> parts) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t open; (open = script.find("@@", at)) != std::string_view::npos;) {
        const std::size_t close = script.find("@@", open + 2);
        if (close == std::string_view::npos) break;
        const std::string_view name = script.substr(open + 2, close - open - 2);
        const auto* part = std::ranges::find(parts, name, &Part::name);
        out += script.substr(at, open - at);
        out += part != parts.end() ? std::string_view(part->text) : script.substr(open, close + 2 - open);
        at = close + 2;
        const bool alone =
            (open == 0 || script[open - 1] == '\n') && at < script.size() && script[at] == '\n';
        if (alone && part != parts.end()) ++at;
    }
    out += script.substr(at);
    return out;
}

// ---- bash ----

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

// The options whose value is the next word, as case patterns: "-l | --limit | ...", those of single
// commands (long forms only) after the global ones.
std::string bashValued(const Command& root) {
    std::string valued;
    for (const Flag& f : allFlags(root))
        if (f.type != Flag::Type::Bool) valued += (valued.empty() ? "" : " | ") + flagForms(f, " | ");
    for (const OwnFlag& o : ownFlags(root))
        if (o.flag.type != Flag::Type::Bool &&
            valued.find("--" + o.flag.long_name + " ") == std::string::npos &&
            !valued.ends_with("--" + o.flag.long_name))
            valued += " | --" + o.flag.long_name;
    return valued;
}

std::string bashFlags(const Command& root) {
    std::string flags;
    for (const Flag& f : allFlags(root))
        flags += (flags.empty() ? "" : " ") + flagForms(f, " ");
    return flags;
}

// The options of single commands, offered after their command: one case line per command.
std::string bashOwnCases(const Command& root) {
    std::vector<std::pair<std::string, std::string>> by_command;
    for (const OwnFlag& o : ownFlags(root)) {
        if (by_command.empty() || by_command.back().first != o.command) by_command.push_back({o.command, ""});
        by_command.back().second += " --" + o.flag.long_name;
    }
    std::string own;
    for (const auto& [command, names] : by_command)
        own += "        " + command + ") own+=" + shQuote(names) + " ;;\n";
    return own;
}

// The commands of each group, offered after it.
std::string bashGroupCases(const Command& root) {
    std::string groups;
    for (const auto& g : root.children()) {
        if (g->children().empty()) continue;
        groups += "            " + g->name() + ") COMPREPLY=($(compgen -W " + shQuote(joinNames(*g)) +
                  " -- \"$cur\")) ;;\n";
    }
    return groups;
}

// ---- zsh ----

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

// The _arguments entry of an option that every command accepts.
std::string zshOption(const Flag& f) {
    std::string s(1, f.short_name), l = f.long_name;
    std::string help = zshEscape(f.long_name == "help" ? "help for the command" : f.help, "[]:");
    std::string excl = f.long_name == "help" ? "(- *)" : "(" + flagForms(f, " ") + ")";
    const bool valued = f.type != Flag::Type::Bool;
    // The value of -F is one of the format names.
    // The value of -F is one of the format names; that of --profile a profile's name.
    const std::string values = f.long_name == "format"    ? "(" + joinWords(formatNames()) + ")"
                               : f.long_name == "profile" ? "_quorvane-cli_profiles"
                                                          : " ";
    // Both forms in braces, or the long one alone for an option without a short form.
    std::string forms = f.short_name ? "{-" + s + (valued ? "+" : "") + ",--" + l + (valued ? "=" : "") + "}"
                                     : "--" + l + (valued ? "=" : "");
    return "        " + shQuote(excl) + forms +
           shQuote("[" + help + "]" + (valued ? ":" + typeWord(f) + ":" + values : "")) + "\n";
}

// The options of single commands, each once, its help naming the commands that take it.
std::string zshOwnOptions(const Command& root) {
    std::vector<std::pair<Flag, std::string>> seen; // each option once, with the commands that take it
    for (const OwnFlag& o : ownFlags(root)) {
        auto it =
            std::ranges::find_if(seen, [&](const auto& p) { return p.first.long_name == o.flag.long_name; });
        std::string where = o.command.ends_with("/*") ? o.command.substr(0, o.command.size() - 2) : o.command;
        std::ranges::replace(where, '/', ' ');
        if (it == seen.end())
            seen.push_back({o.flag, where});
        else
            it->second += ", " + where;
    }
    std::string opts;
    for (const auto& [f, where] : seen) {
        const std::string l = f.long_name, help = zshEscape(f.help + " (" + where + ")", "[]:");
        if (f.type == Flag::Type::Bool)
            opts += "        --" + l + shQuote("[" + help + "]") + "\n";
        else
            opts += "        --" + l + "=" + shQuote("[" + help + "]:" + typeWord(f) + ": ") + "\n";
    }
    return opts;
}

// The commands of each group as _describe lists, and the groups again after help.
std::string zshCommandLists(const Command& root) {
    std::string groups;
    for (const auto& g : root.children()) {
        const Command& listed = g->name() == "help" ? root : *g;
        if (listed.children().empty()) continue;
        groups += "        " + g->name() + ")\n            cmds=(\n" + zshDescribeList(listed) +
                  "            )\n            ;;\n";
    }
    return groups;
}

// ---- fish ----

// A word in single quotes for fish: only the backslash and the single quote are escaped.
std::string fishQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// What fish offers for an argument of each kind.
std::string_view fishOffer(Offer offer) {
    switch (offer) {
    case Offer::All:
        return "-a all";
    case Offer::File:
        return "-F";
    case Offer::AtFile:
        return "-a '(__quorvane_cli_at_file)'";
    case Offer::Profile:
        return "-a '(__quorvane_cli_profiles)'";
    case Offer::None:
        break;
    }
    return "";
}

// The complete lines after the script's functions: the options, then the tree.
struct FishLines {
    const std::string& prog;
    std::string out;

    void add(const std::string& condition, const std::string& what) {
        out += "complete -c " + prog + " -n " + fishQuote(condition) + " " + what + "\n";
    }

    void options(const Command& root) {
        for (const Flag& f : allFlags(root)) {
            out += "complete -c " + prog;
            if (f.short_name) out += " -s " + std::string(1, f.short_name);
            out += " -l " + f.long_name;
            if (f.type != Flag::Type::Bool) out += " -x";
            if (f.long_name == "profile") out += " -a '(__quorvane_cli_profiles)'";
            if (f.long_name == "format") out += " -a " + fishQuote(joinWords(formatNames()));
            out += " -d " + fishQuote(f.long_name == "help" ? "help for the command" : f.help) + "\n";
        }
        // The root's own switch, before any word.
        if (root.has_version())
            add("__quorvane_cli_at 0", "-l version -d " + fishQuote("version for " + prog));
    }

    // A group or command offered where `at` holds (and again after help), with its description.
    void word(const std::string& at, const Command& c, bool after_help) {
        const std::string what = "-a " + fishQuote(c.name()) + " -d " + fishQuote(c.short_text());
        add("__quorvane_cli_at 0" + at, what);
        if (after_help) add("__quorvane_cli_at 0 help" + at, what);
    }

    void arguments(const Command& g, const Command& c) {
        const CommandSpec* spec = findCommand(g.name(), c.name());
        if (spec == nullptr) return;
        for (std::size_t i = 0; i < spec->nargs && i < spec->args.size(); ++i)
            if (std::string_view what = fishOffer(offerFor(spec->args[i])); !what.empty())
                add("__quorvane_cli_at " + std::to_string(i) + " " + g.name() + " " + c.name(),
                    std::string(what));
    }

    void tree(const Command& root) {
        for (const auto& g : root.children()) {
            word("", *g, g->name() != "help");
            for (const auto& c : g->children()) {
                word(" " + g->name(), *c, true);
                arguments(*g, *c);
            }
        }
    }
};

} // namespace

std::string bashCompletion(Command& root) {
    docs::withHelpCommand(root);
    return fill(kBashScript, {{"PROG", root.name()},
                              {"TOP", shQuote(joinNames(root))},
                              {"VALUED", bashValued(root)},
                              {"FORMATS", shQuote(joinWords(formatNames()))},
                              {"VERSION", shQuote(root.has_version() ? " --version" : "")},
                              {"OWN", bashOwnCases(root)},
                              {"FLAGS", shQuote(bashFlags(root))},
                              {"GROUPS", bashGroupCases(root)},
                              {"ALL", argPatterns(root, Offer::All)},
                              {"FILE", argPatterns(root, Offer::File)},
                              {"ATFILE", argPatterns(root, Offer::AtFile)},
                              {"PROFILE", argPatterns(root, Offer::Profile)}});
}

std::string zshCompletion(Command& root) {
    docs::withHelpCommand(root);
    std::string opts;
    for (const Flag& f : allFlags(root))
        opts += zshOption(f);
    opts += zshOwnOptions(root);
    if (root.has_version())
        opts += "        " + shQuote("(- *)--version[version for " + root.name() + "]") + "\n";
    return fill(kZshScript, {{"PROG", root.name()},
                             {"FN", "_" + root.name()},
                             {"OPTS", opts},
                             {"GROUPS", zshDescribeList(root)},
                             {"COMMANDS", zshCommandLists(root)},
                             {"ALL", argPatterns(root, Offer::All)},
                             {"FILE", argPatterns(root, Offer::File)},
                             {"ATFILE", argPatterns(root, Offer::AtFile)},
                             {"PROFILE", argPatterns(root, Offer::Profile)}});
}

std::string fishCompletion(Command& root) {
    docs::withHelpCommand(root);
    std::string valued;
    for (const Flag& f : allFlags(root))
        if (f.type != Flag::Type::Bool) valued += " " + flagForms(f, " ");
    FishLines lines{.prog = root.name(),
                    .out = fill(kFishScript, {{"PROG", root.name()}, {"VALUED", valued}})};
    lines.options(root);
    lines.tree(root);
    return lines.out;
}

namespace {

// The shells with a script, as `completion` takes their names.
struct Shell {
    std::string_view name;
    std::string (*script)(Command& root);
};
constexpr Shell kShells[] = {{"bash", bashCompletion}, {"zsh", zshCompletion}, {"fish", fishCompletion}};

constexpr std::string_view kCompletionUse = "completion [bash | zsh | fish]";

} // namespace

std::unique_ptr<Command> NewCompletionCmd(App& app) {
    auto cmd = std::make_unique<Command>(
        "completion", "Print the shell completion script (bash, zsh or fish)",
        "Print the completion script of bash, zsh or fish on standard output: load it in every new shell "
        "and Tab completes the groups, their commands and options, \"all\", provisioning files, and file "
        "names after \"@\" where an argument may be read from a file (the examples show where each shell "
        "looks for it)",
        [&app](const Command&, const Args& args) {
            const auto* shell =
                args.size() == 1 ? std::ranges::find(kShells, args[0], &Shell::name) : nullptr;
            if (shell == nullptr || shell == std::end(kShells)) return app.console().logUsage(kCompletionUse);
            std::string script = shell->script(app.root());
            if (script.ends_with('\n')) script.pop_back();
            app.console().logLine(script);
        });
    cmd->set_usage_detail("[bash | zsh | fish]",
                          "# bash: this line in ~/.bashrc\n"
                          "source <(quorvane-cli completion bash)\n"
                          "# zsh: a file _quorvane-cli in a folder of $fpath; in ~/.zshrc, before compinit,\n"
                          "# the line fpath=(~/.zfunc $fpath)\n"
                          "mkdir -p ~/.zfunc && quorvane-cli completion zsh > ~/.zfunc/_quorvane-cli\n"
                          "# fish: a file in its completions folder\n"
                          "quorvane-cli completion fish > ~/.config/fish/completions/quorvane-cli.fish");
    return cmd;
}

} // namespace qv::cli
