// The output formats as scripts use them: the built client against the devserver, piped into the
// usual tools.
#include "tests/e2e/journey.h"

#include <algorithm>

namespace qv::test {
namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// `script` run by sh with the client as "$CLI" and the given variables.
RunResult shell(const std::string& script, std::vector<std::pair<std::string, std::string>> env) {
    env.emplace_back("CLI", QV_CLI_PATH);
    return run_process("/bin/sh", {"-c", script}, {.env = env});
}

bool haveJq() {
    return run_process("/bin/sh", {"-c", "command -v jq"}).exit_code == 0;
}

TEST(FormatsJourney, ColumnsAndLinesForTheUsualTools) {
    DevServer dev;
    ASSERT_TRUE(dev.running());
    Cli cli(dev);
    const std::string token = login(cli, "formats@example.com", "a-secret");
    const std::vector<std::string> names = {"plain", "with\ttab", "comma, \"quoted\"", "zwölf"};
    std::vector<std::string> ids;
    for (const std::string& n : names)
        ids.push_back(cli.created({"things", "create", json::serialize(json::object{{"name", n}}), token}));
    const std::vector<std::pair<std::string, std::string>> env = {{"URL", dev.url()}, {"TOKEN", token}};

    // tsv: the second column is the names, a tab in one escaped so that it stays one column.
    auto names_out =
        shell(R"("$CLI" things get all "$TOKEN" -m "$URL" -F tsv --fields id,name | cut -f2)", env);
    ASSERT_EQ(names_out.exit_code, 0) << names_out.err;
    auto got = lines(names_out.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "name");
    got.erase(got.begin());
    EXPECT_EQ(sorted(got), sorted({"plain", "with\\ttab", "comma, \"quoted\"", "zwölf"}));

    // ndjson: one thing a line, each a JSON document of its own.
    auto nd = cli.ok({"things", "get", "all", token, "-F", "ndjson"});
    std::vector<std::string> nd_ids;
    for (const std::string& line : lines(nd)) {
        auto v = json::parse(line);
        ASSERT_TRUE(v) << line;
        nd_ids.push_back(text(*v, "id"));
    }
    EXPECT_EQ(sorted(nd_ids), sorted(ids));
    if (haveJq()) {
        auto jq = shell(R"("$CLI" things get all "$TOKEN" -m "$URL" -F ndjson | jq -r .id)", env);
        ASSERT_EQ(jq.exit_code, 0) << jq.err;
        EXPECT_EQ(sorted(lines(jq.out)), sorted(ids));
    }

    // The same listing by default is the documented JSON, and the table a person reads has a row each.
    EXPECT_EQ(column(cli.doc({"things", "get", "all", token}), "things", "id").size(), names.size());
    EXPECT_EQ(lines(cli.ok({"things", "get", "all", token, "-F", "table"})).size(), names.size() + 1);
}

} // namespace
} // namespace qv::test
