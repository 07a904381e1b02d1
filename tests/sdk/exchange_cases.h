// One table-driven check for the standard exchanges of a family: each row, a test of its own, runs
// one operation against a RecordingServer with a canned reply and compares the request that arrived
// and the outcome, rendered as text. A row points the client at the core services by default, or
// at another service (the reader, bootstrap, certificates) through its own `config`.
#pragma once

#include "pkg/json/json.h"
#include "pkg/sdk/sdk.h"
#include "tests/support/app.h"
#include "tests/support/server.h"

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qv::sdk::fixture {

// Outcomes as text: "ok", "error: <text>", a returned text as is, records and lists as compact JSON.
inline std::string show(const Error& e) {
    return e ? "error: " + e.text() : "ok";
}
inline std::string show(const Result<std::string>& r) {
    return r ? *r : show(r.error());
}
template <class T> std::string show(const Result<T>& r) {
    if (!r) return show(r.error());
    std::string out;
    write_json(out, *r);
    return out;
}
template <class T> std::string show(const Result<std::vector<T>>& r) {
    if (!r) return show(r.error());
    std::string out = "[";
    for (std::size_t i = 0; i < r->size(); ++i) {
        if (i > 0) out += ',';
        write_json(out, (*r)[i]);
    }
    return out + "]";
}

// Where the client of a row sends its requests: the server's URL given, the row's prefix.
using ConfigAt = std::function<Config(const std::string& url, const std::string& prefix)>;

// The core services (users and things), the prefix both the users and the things prefix.
inline Config core(const std::string& url, const std::string& prefix) {
    return Config{.BaseURL = url, .UsersPrefix = prefix, .ThingsPrefix = prefix};
}
// The bootstrap service under the prefix.
inline Config bootstrap(const std::string& url, const std::string& prefix) {
    return Config{.BootstrapURL = url, .BootstrapPrefix = prefix};
}

struct ExchangeCase {
    std::string name;
    std::function<std::string(SDK&)> call;
    test::Reply reply;
    // The request expected.
    std::string method;
    std::string target;
    std::string body; // "" for requests without a body
    std::optional<std::string> auth = "T";
    // The rendered outcome expected.
    std::string result;
    // The prefix the row's config puts its service under.
    std::string prefix = "";
    ConfigAt config = core;
    // The Content-Type header expected (nullopt: none).
    std::optional<std::string> content_type = "application/json";
};

// A case shows as its name in test listings and failures.
inline void PrintTo(const ExchangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ExchangeCases : public testing::TestWithParam<ExchangeCase> {};

// Shared by the files that include this header; a file that has no table does not need it.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ExchangeCases);

TEST_P(ExchangeCases, Run) {
    const ExchangeCase& c = GetParam();
    test::RecordingServer srv;
    srv.otherwise(c.reply);
    auto s = NewSDK(c.config(srv.url(), c.prefix));
    EXPECT_EQ(c.call(*s), c.result);
    auto req = srv.only_request();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header("Authorization"), c.auth);
    EXPECT_EQ(req.header("Content-Type"), c.content_type);
}

// A table becomes test cases named after its rows: QV_EXCHANGE_CASES(UsersAPI, kExchanges) gives
// UsersAPI/ExchangeCases.Run/CreateUser, ...
#define QV_EXCHANGE_CASES(prefix, table)                                                                     \
    INSTANTIATE_TEST_SUITE_P(prefix, ExchangeCases, testing::ValuesIn(table),                                \
                             [](const testing::TestParamInfo<ExchangeCase>& info) {                          \
                                 return test::rowName(table, info.index,                                     \
                                                      [](const ExchangeCase& c) { return c.name; });         \
                             })

inline test::Reply status(int code) {
    return test::Reply{.status = code};
}
inline test::Reply located(std::string location) {
    return test::Reply{.status = 201, .headers = {{"Location", std::move(location)}}};
}

} // namespace qv::sdk::fixture
