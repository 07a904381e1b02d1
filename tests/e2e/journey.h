// What the end-to-end tests share: running the built client against a devserver and reading its
// answers back.
#pragma once

#include "pkg/json/json.h"
#include "tests/support/devserver.h"
#include "tests/support/run.h"

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

// The client pointed at one base URL (and any further global options); at a devserver, also at its
// reader and bootstrap service through the environment.
struct Cli {
    std::vector<std::string> global;
    std::vector<std::pair<std::string, std::string>> env;

    explicit Cli(const DevServer& dev)
        : global{"-m", dev.url()}, env{{"QUORVANE_READER_URL", dev.reader_url()},
                                       {"QUORVANE_BOOTSTRAP_URL", dev.bootstrap_url()}} {}
    explicit Cli(std::vector<std::string> g) : global(std::move(g)) {}

    RunResult run(std::vector<std::string> args) const {
        args.insert(args.end(), global.begin(), global.end());
        return run_cli(args, {.env = env});
    }
    // Runs a command that must succeed and returns what it printed.
    std::string ok(const std::vector<std::string>& args) const {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << describe(args) << "\n" << r.out << r.err;
        EXPECT_EQ(r.err, "") << describe(args);
        return r.out;
    }
    // Runs a command that must fail and checks that its output holds the error text.
    void fails(const std::vector<std::string>& args, std::string_view error) const {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 1) << describe(args) << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(error), std::string::npos) << describe(args) << "\n" << r.out << r.err;
    }
    // The identifier or token of a "created: X" answer.
    std::string created(const std::vector<std::string>& args) const {
        std::string out = ok(args);
        auto at = out.find("created: ");
        if (at == std::string::npos) {
            ADD_FAILURE() << describe(args) << " printed no identifier: " << out;
            return "";
        }
        at += 9;
        return out.substr(at, out.find('\n', at) - at);
    }
    // The JSON document a command printed.
    json::value doc(const std::vector<std::string>& args) const {
        auto parsed = json::parse(ok(args));
        EXPECT_TRUE(parsed) << describe(args) << ": " << parsed.error().text();
        return parsed ? *parsed : json::value{};
    }

    static std::string describe(const std::vector<std::string>& args) {
        std::string s = "quorvane-cli";
        for (const auto& a : args)
            s += " " + a;
        return s;
    }
};

// The text of a string member, "" when absent.
inline std::string text(const json::value& v, std::string_view key) {
    if (!v.is_object()) return "";
    const auto* m = v.as_object().if_contains(key);
    return m && m->is_string() ? std::string(m->as_string()) : "";
}

// The values of one member over the records of a list member: ids(page, "things", "id").
inline std::vector<std::string> column(const json::value& v, std::string_view list, std::string_view key) {
    std::vector<std::string> out;
    const json::value* items = &v;
    if (!list.empty()) items = v.is_object() ? v.as_object().if_contains(list) : nullptr;
    if (items && items->is_array())
        for (const auto& item : items->as_array())
            out.push_back(text(item, key));
    return out;
}

// Registers a user and returns a fresh token.
inline std::string login(const Cli& cli, const std::string& email, const std::string& password) {
    cli.ok({"users", "create", email, password});
    return cli.created({"users", "token", email, password});
}

} // namespace qv::test
