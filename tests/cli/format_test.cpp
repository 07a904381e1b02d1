// The output formats (-F, --fields), in process against a recording server and, for the terminal,
// as a process on a pseudo-terminal.
#include "cli/format.h"
#include "pkg/csv/reader.h"
#include "pkg/fs/fd.h"
#include "tests/cli/command_cases.h"
#include "tests/cli/terminal_text.h"
#include "tests/support/run.h"
#include "tests/support/tempdir.h"

#include <fcntl.h>

namespace qv::test {
namespace {

// One page of things with names that break naive columns (a tab, a line break, quotes and a comma,
// non-ASCII, control characters, a backslash, a carriage return), metadata with an integer beyond
// 64 bits, a decimal, a nested object and an array, an empty metadata object and a thing with no
// name at all.
const std::string kPage =
    R"({"total":4,"offset":0,"limit":100,"things":[)"
    R"({"id":"t1","name":"tab\there","key":"k1","metadata":{"room":"a,b","n":123456789012345678901234567890,)"
    R"("nested":{"x":[1,"two",null,true]},"f":1.50}},)"
    R"({"id":"t2","name":"line\nbreak \"quoted\", comma","key":"k2"},)"
    R"({"id":"t3","name":"\u00e9 \u00fcn\u00ef \u0001\u007f\u0085 back\\slash\r","key":"k3","metadata":{}},)"
    R"({"id":"t4"}]})";

const std::string kChosen = "name,metadata.room,metadata.n,metadata.nested,absent";

struct FormatCase {
    std::string name;
    std::vector<std::string> args; // after "things get all T"
    std::string out;
    std::string body = kPage;
};

const std::vector<FormatCase> kCases = {
    {"ndjson",
     {"-F", "ndjson"},
     R"({"id":"t1","key":"k1","metadata":{"f":1.5,"n":123456789012345678901234567890,"nested":{"x":[1,"two",null,true]},"room":"a,b"},"name":"tab\there"})"
     "\n"
     R"({"id":"t2","key":"k2","name":"line\nbreak \"quoted\", comma"})"
     "\n"
     R"({"id":"t3","key":"k3","name":"é ünï \u0001\u007f\u0085 back\\slash\r"})"
     "\n"
     R"({"id":"t4"})"
     "\n"},
    {"ndjson fields",
     {"-F", "ndjson", "--fields", kChosen},
     R"({"name":"tab\there","metadata.room":"a,b","metadata.n":123456789012345678901234567890,"metadata.nested":{"x":[1,"two",null,true]},"absent":null})"
     "\n"
     R"({"name":"line\nbreak \"quoted\", comma","metadata.room":null,"metadata.n":null,"metadata.nested":null,"absent":null})"
     "\n"
     R"({"name":"é ünï \u0001\u007f\u0085 back\\slash\r","metadata.room":null,"metadata.n":null,"metadata.nested":null,"absent":null})"
     "\n"
     R"({"name":null,"metadata.room":null,"metadata.n":null,"metadata.nested":null,"absent":null})"
     "\n"},
    {"tsv",
     {"-F", "tsv"},
     "id\tname\n"
     "t1\ttab\\there\n"
     "t2\tline\\nbreak \"quoted\", comma\n"
     "t3\té ünï \\u0001\\u007f\\u0085 back\\\\slash\\r\n"
     "t4\t\n"},
    {"tsv key on demand",
     {"-F", "tsv", "--fields", "id,key"},
     "id\tkey\n"
     "t1\tk1\n"
     "t2\tk2\n"
     "t3\tk3\n"
     "t4\t\n"},
    {"tsv fields",
     {"-F", "tsv", "--fields", kChosen},
     "name\tmetadata.room\tmetadata.n\tmetadata.nested\tabsent\n"
     "tab\\there\ta,b\t123456789012345678901234567890\t{\"x\":[1,\"two\",null,true]}\t\n"
     "line\\nbreak \"quoted\", comma\t\t\t\t\n"
     "é ünï \\u0001\\u007f\\u0085 back\\\\slash\\r\t\t\t\t\n"
     "\t\t\t\t\n"},
    {"csv",
     {"-F", "csv"},
     "id,name\r\n"
     "t1,tab\there\r\n"
     "t2,\"line\nbreak \"\"quoted\"\", comma\"\r\n"
     "t3,\"é ünï \\u0001\\u007f\\u0085 back\\slash\r\"\r\n"
     "t4,\r\n"},
    {"csv fields",
     {"-F", "csv", "--fields", "metadata.nested,metadata.n"},
     "metadata.nested,metadata.n\r\n"
     "\"{\"\"x\"\":[1,\"\"two\"\",null,true]}\",123456789012345678901234567890\r\n"
     ",\r\n"
     ",\r\n"
     ",\r\n"},
    {"csv one column keeps empty cells",
     {"-F", "csv", "--fields", "name"},
     "name\r\n"
     "tab\there\r\n"
     "\"line\nbreak \"\"quoted\"\", comma\"\r\n"
     "\"é ünï \\u0001\\u007f\\u0085 back\\slash\r\"\r\n"
     "\"\"\r\n"},
    {"table",
     {"-F", "table"},
     "ID  NAME\n"
     "t1  tab\\there\n"
     "t2  line\\nbreak \"quoted\", comma\n"
     "t3  é ünï \\u0001\\u007f\\u0085 back\\slash\\r\n"
     "t4\n"},
    {"table fields",
     {"-F", "table", "--fields", "id,metadata.n"},
     "ID  METADATA.N\n"
     "t1  123456789012345678901234567890\n"
     "t2\n"
     "t3\n"
     "t4\n"},
    {"json fields",
     {"-F", "json", "--fields", "id,metadata.nested"},
     R"(
{
  "limit": 100,
  "offset": 0,
  "things": [
    {
      "id": "t1",
      "metadata.nested": {
        "x": [
          1,
          "two",
          null,
          true
        ]
      }
    },
    {
      "id": "t2",
      "metadata.nested": null
    },
    {
      "id": "t3",
      "metadata.nested": null
    },
    {
      "id": "t4",
      "metadata.nested": null
    }
  ],
  "total": 4
}

)"},
    // Members found as the record reads them: a key in another case, the last of repeated keys, an
    // escaped key; a path into a string or past the record shows nothing; a null entry is empty.
    {"tsv members as the record reads them",
     {"-F", "tsv", "--fields", "id,name,metadata.room,metadata.room2,metadata.room.x,total,metadata.o"},
     "id\tname\tmetadata.room\tmetadata.room2\tmetadata.room.x\ttotal\tmetadata.o\n"
     "t1\tnew\tb\tc\t\t\t{\"a\":[],\"b\":1.5}\n"
     "\t\t\t\t\t\t\n",
     R"({"total":2,"offset":0,"limit":100,"things":[{"ID":"t1","name":"old","name":"new",)"
     R"("metadata":{"room":"a","room":"b","ro\u006fm2":"c","o":{"b":1.50,"a":[]}}},null]})"},
    {"tsv empty list", {"-F", "tsv"}, "id\tname\n", R"({"total":0,"offset":0,"limit":100,"things":[]})"},
    {"tsv absent list", {"-F", "tsv"}, "id\tname\n", R"({"total":0,"offset":0,"limit":100})"},
    {"ndjson empty list", {"-F", "ndjson"}, "", R"({"total":0,"offset":0,"limit":100,"things":[]})"},
    {"table empty list", {"-F", "table"}, "ID  NAME\n", R"({"things":null})"},
    // Format controls that reorder or hide text (an override, an isolate, a zero-width space, a
    // byte order mark, a bidirectional mark) show as escapes in the table; the formats for scripts
    // keep the data as it is.
    {"table format controls",
     {"-F", "table"},
     "ID         NAME\n"
     "t1\\u202ex  evil\\u2066\\u200bname\\ufeff\\u200f\n",
     R"({"things":[{"id":"t1\u202ex","name":"evil\u2066\u200bname\ufeff\u200f"}]})"},
    {"tsv format controls",
     {"-F", "tsv"},
     "id\tname\nt1\u202ex\tevil\u2066\u200bname\ufeff\u200f\n",
     R"({"things":[{"id":"t1\u202ex","name":"evil\u2066\u200bname\ufeff\u200f"}]})"},
    // Wide characters take two columns, combining marks none: the columns after them stay aligned.
    {"table wide and combining characters",
     {"-F", "table", "--fields", "name,id"},
     "NAME        ID\n"
     "温度センサ  t1\n"
     "e\u0301te\u0301         t2\n"
     "plain       t3\n",
     R"({"things":[{"id":"t1","name":"温度センサ"},{"id":"t2","name":"e\u0301te\u0301"},{"id":"t3","name":"plain"}]})"},
};

class Formats : public testing::TestWithParam<FormatCase> {};

TEST_P(Formats, PrintTheExpectedText) {
    const FormatCase& c = GetParam();
    RecordingServer srv;
    srv.otherwise(json_reply(200, c.body));
    std::vector<std::string> args = {"things", "get", "all", "T", "-m", srv.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_app(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(srv.only_request().target, "/things?offset=0&limit=100&name=");
}

INSTANTIATE_TEST_SUITE_P(Things, Formats, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FormatCase>& info) {
                             return caseName(info.param.name);
                         });

// Every other document that is printed as JSON takes the format too; the other outcomes do not.
const std::vector<CommandCase> kOtherDocuments = {
    {.args = {"version", "-F", "tsv"},
     .reply = json_reply(200, R"({"version":"1.2.3"})"),
     .sent = Sent{"GET", "/version", "", std::nullopt},
     .out = "value\n1.2.3\n"},
    {.args = {"version", "-F", "ndjson"},
     .reply = json_reply(200, R"({"version":"1.2.3"})"),
     .sent = Sent{"GET", "/version", "", std::nullopt},
     .out = "\"1.2.3\"\n"},
    {.args = {"version", "-F", "json", "--fields", "id"},
     .reply = json_reply(200, R"({"version":"1.2.3"})"),
     .sent = Sent{"GET", "/version", "", std::nullopt},
     .out = "\n\"1.2.3\"\n\n"},
    {.args = {"users", "get", "T", "-F", "tsv"},
     .reply = json_reply(200, R"({"id":"u1","email":"a@b.c","metadata":{"x":1}})"),
     .sent = Sent{"GET", "/users"},
     .out = "id\temail\nu1\ta@b.c\n"},
    {.args = {"channels", "get", "c1", "T", "-F", "csv"},
     .reply = json_reply(200, R"({"id":"c1","name":"n,1"})"),
     .sent = Sent{"GET", "/channels/c1"},
     .out = "id,name\r\nc1,\"n,1\"\r\n"},
    {.args = {"things", "connections", "t1", "T", "-F", "tsv"},
     .reply = json_reply(200, R"({"channels":[{"id":"c1","name":"a"}],"total":1,"offset":0,"limit":100})"),
     .sent = Sent{"GET", "/things/t1/channels?offset=0&limit=100"},
     .out = "id\tname\nc1\ta\n"},
    {.args = {"things", "get", "all", "T", "--all", "-F", "tsv"},
     .reply =
         json_reply(200, R"({"things":[{"id":"t1","name":"a","key":"k"}],"total":1,"offset":0,"limit":100})"),
     .sent = Sent{"GET", "/things?offset=0&limit=100&name="},
     .out = "id\tname\nt1\ta\n"},
    {.args = {"users", "token", "a@b.c", "pw", "-F", "tsv"},
     .reply = json_reply(201, R"({"token":"tok"})"),
     .sent = Sent{"POST", "/tokens", R"({"email":"a@b.c","password":"pw"})", std::nullopt},
     .out = "token\ntok\n"},
};
QV_COMMAND_CASES(FormatsOfOtherDocuments, kOtherDocuments);

// With -F on the command line standard output carries only data, in every format: a page, a
// record, a new identifier as a record of one member; "ok" prints nothing, and error and usage
// lines go to standard error. `bare` is what --no-headers prints (where it differs).
struct DataOnlyCase {
    std::string name;
    std::vector<std::string> args; // "-m <server URL>" and the format are appended
    Reply reply;
    std::string out;
    std::string bare;
    std::string err = "";
    int exit = 0;
};

void PrintTo(const DataOnlyCase& c, std::ostream* os) {
    *os << c.name;
}

const Reply kThingPage =
    json_reply(200, R"({"total":1,"offset":0,"limit":100,"things":[{"id":"t1","name":"n","key":"k"}]})");
const Reply kThing = json_reply(200, R"({"id":"t1","name":"n","key":"k"})");
const Reply kCreated = {.status = 201, .headers = {{"Location", "/things/abc"}}};
const std::vector<std::string> kPageArgs = {"things", "get", "all", "T"};
const std::vector<std::string> kThingArgs = {"things", "get", "t1", "T"};
const std::vector<std::string> kCreateArgs = {"things", "create", "{}", "T"};
const std::vector<std::string> kDeleteArgs = {"things", "delete", "t1", "T"};
const std::vector<std::string> kUsageArgs = {"things", "get", "all"};
const std::string kNotFound = "failed to fetch entity : 404 Not Found\n";
const std::string kGetUsage = "usage: get [all | <thing_id>] <user_auth_token>\n";

const std::vector<DataOnlyCase> kDataOnly = {
    {"json page", kPageArgs, kThingPage,
     "\n{\n  \"limit\": 100,\n  \"offset\": 0,\n  \"things\": [\n    {\n      \"id\": \"t1\",\n      "
     "\"key\": \"k\",\n"
     "      \"name\": \"n\"\n    }\n  ],\n  \"total\": 1\n}\n\n",
     ""},
    {"ndjson page", kPageArgs, kThingPage, "{\"id\":\"t1\",\"key\":\"k\",\"name\":\"n\"}\n", ""},
    {"tsv page", kPageArgs, kThingPage, "id\tname\nt1\tn\n", "t1\tn\n"},
    {"csv page", kPageArgs, kThingPage, "id,name\r\nt1,n\r\n", "t1,n\r\n"},
    {"table page", kPageArgs, kThingPage, "ID  NAME\nt1  n\n", "t1  n\n"},
    {"json record", kThingArgs, kThing, "\n{\n  \"id\": \"t1\",\n  \"key\": \"k\",\n  \"name\": \"n\"\n}\n\n",
     ""},
    {"ndjson record", kThingArgs, kThing, "{\"id\":\"t1\",\"key\":\"k\",\"name\":\"n\"}\n", ""},
    {"tsv record", kThingArgs, kThing, "id\tname\nt1\tn\n", "t1\tn\n"},
    {"csv record", kThingArgs, kThing, "id,name\r\nt1,n\r\n", "t1,n\r\n"},
    {"table record", kThingArgs, kThing, "ID  NAME\nt1  n\n", "t1  n\n"},
    {"json created", kCreateArgs, kCreated, "\n{\n  \"id\": \"abc\"\n}\n\n", ""},
    {"ndjson created", kCreateArgs, kCreated, "{\"id\":\"abc\"}\n", ""},
    {"tsv created", kCreateArgs, kCreated, "id\nabc\n", "abc\n"},
    {"csv created", kCreateArgs, kCreated, "id\r\nabc\r\n", "abc\r\n"},
    {"table created", kCreateArgs, kCreated, "ID\nabc\n", "abc\n"},
    {"json ok", kDeleteArgs, {.status = 204}, "", ""},
    {"ndjson ok", kDeleteArgs, {.status = 204}, "", ""},
    {"tsv ok", kDeleteArgs, {.status = 204}, "", ""},
    {"csv ok", kDeleteArgs, {.status = 204}, "", ""},
    {"table ok", kDeleteArgs, {.status = 204}, "", ""},
    {"json error", kThingArgs, {.status = 404}, "", "", kNotFound, 1},
    {"ndjson error", kThingArgs, {.status = 404}, "", "", kNotFound, 1},
    {"tsv error", kThingArgs, {.status = 404}, "", "", kNotFound, 1},
    {"csv error", kThingArgs, {.status = 404}, "", "", kNotFound, 1},
    {"table error", kThingArgs, {.status = 404}, "", "", kNotFound, 1},
    {"json usage", kUsageArgs, {}, "", "", kGetUsage, 1},
    {"ndjson usage", kUsageArgs, {}, "", "", kGetUsage, 1},
    {"tsv usage", kUsageArgs, {}, "", "", kGetUsage, 1},
    {"csv usage", kUsageArgs, {}, "", "", kGetUsage, 1},
    {"table usage", kUsageArgs, {}, "", "", kGetUsage, 1},
};

class DataOnly : public testing::TestWithParam<DataOnlyCase> {
  protected:
    AppResult run(bool headers) {
        const DataOnlyCase& c = GetParam();
        RecordingServer srv;
        srv.otherwise(c.reply);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-m", srv.url(), "-F", c.name.substr(0, c.name.find(' '))});
        if (!headers) args.push_back("--no-headers");
        return run_app(args);
    }
};

TEST_P(DataOnly, WithHeaders) {
    const DataOnlyCase& c = GetParam();
    auto r = run(true);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit);
}

TEST_P(DataOnly, WithoutHeaders) {
    const DataOnlyCase& c = GetParam();
    auto r = run(false);
    EXPECT_EQ(r.out, c.bare.empty() ? c.out : c.bare);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit);
}

INSTANTIATE_TEST_SUITE_P(Formats, DataOnly, testing::ValuesIn(kDataOnly),
                         [](const testing::TestParamInfo<DataOnlyCase>& info) {
                             return caseName(info.param.name);
                         });

// Without -F every outcome prints as it always has, --no-headers or not.
const std::vector<CommandCase> kWithoutFormat = {
    {.args = {"things", "create", "{}", "T", "--no-headers"},
     .reply = kCreated,
     .sent = Sent{"POST", "/things", "{}"},
     .out = "\ncreated: abc\n\n"},
    {.args = {"things", "delete", "t1", "T", "--fields", "id"},
     .reply = {.status = 204},
     .sent = Sent{"DELETE", "/things/t1"},
     .out = kOK},
    {.args = {"things", "get", "t1", "T", "--fields", "id"},
     .reply = {.status = 404},
     .sent = Sent{"GET", "/things/t1"},
     .out = error("failed to fetch entity : 404 Not Found"),
     .exit = 1},
    {.args = {"things", "get", "all", "--no-headers"},
     .out = usage("get [all | <thing_id>] <user_auth_token>"),
     .exit = 1},
};
QV_COMMAND_CASES(FormatsWithoutFormat, kWithoutFormat);

// --csv-safe: a string cell that a spreadsheet would run starts with "'"; numbers and other cells
// stand as they are; without the option every cell is as the data holds it.
TEST(Formats, CsvSafeDefusesFormulas) {
    RecordingServer srv;
    srv.otherwise(json_reply(200,
                             R"x({"things":[{"id":"=1+1","name":"+x"},{"id":"-y","name":"@SUM(A1)"},)x"
                             R"({"id":"\tz","name":"\rw"},{"id":"a=b","name":"","metadata":{"n":-5}}]})"));
    const std::vector<std::string> args = {"things",  "get", "all", "T",        "-m",
                                           srv.url(), "-F",  "csv", "--fields", "id,name,metadata.n"};
    std::vector<std::string> safe = args;
    safe.push_back("--csv-safe");
    EXPECT_EQ(run_app(safe).out, "id,name,metadata.n\r\n'=1+1,'+x,\r\n'-y,'@SUM(A1),\r\n"
                                 "'\tz,\"'\rw\",\r\na=b,,-5\r\n");
    EXPECT_EQ(run_app(args).out, "id,name,metadata.n\r\n=1+1,+x,\r\n-y,@SUM(A1),\r\n"
                                 "\tz,\"\rw\",\r\na=b,,-5\r\n");
}

// yaml: a string stands plain only where a YAML reader takes it back as that string; numbers keep
// every digit. Each row: a metadata value as JSON, and how yaml writes it.
struct YamlCase {
    std::string name;
    std::string value;
    std::string yaml;
};

void PrintTo(const YamlCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<YamlCase> kYaml = {
    {"plain words", R"("living room")", "living room"},
    {"a path", R"("/a/b.c")", "/a/b.c"},
    {"a boolean word", R"("true")", R"("true")"},
    {"a yaml 1.1 boolean", R"("yes")", R"("yes")"},
    {"null word", R"("null")", R"("null")"},
    {"tilde", R"("~")", R"("~")"},
    {"empty", R"("")", R"("")"},
    {"a number text", R"("123")", R"("123")"},
    {"a hex text", R"("0x1F")", R"("0x1F")"},
    {"a float word", R"(".inf")", R"(".inf")"},
    {"a date", R"("2024-01-01")", R"("2024-01-01")"},
    {"an indicator first", R"("-x")", R"("-x")"},
    {"colon blank", R"("a: b")", R"("a: b")"},
    {"comment", R"("a #b")", R"("a #b")"},
    {"trailing blank", R"("a ")", R"("a ")"},
    {"line break", R"("two\nlines")", R"("two\nlines")"},
    {"non-ASCII", R"("été")", R"("été")"},
    {"a control", R"("\u0007")", R"("\u0007")"},
    {"long integer", "123456789012345678901234567890", "123456789012345678901234567890"},
    {"negative", "-5", "-5"},
    {"decimal", "1.50", "1.5"},
    {"exponent", "1e21", "1.0e+21"},
    {"true", "true", "true"},
    {"null", "null", "null"},
    {"empty object", "{}", "{}"},
    {"empty array", "[]", "[]"},
    {"array", R"([1,"two",[3],{"a":null}])", "\n    - 1\n    - two\n    - - 3\n    - a: null"},
    {"object", R"({"b":{"c":1},"a":[]})", "\n    a: []\n    b:\n      c: 1"},
};

class Yaml : public testing::TestWithParam<YamlCase> {};

TEST_P(Yaml, WritesTheValue) {
    RecordingServer srv;
    srv.otherwise(json_reply(200, R"({"id":"t1","metadata":{"v":)" + GetParam().value + "}}"));
    auto r = run_app({"things", "get", "t1", "T", "-m", srv.url(), "-F", "yaml"});
    const std::string& v = GetParam().yaml; // a nested one starts on the next line
    EXPECT_EQ(r.out, "id: t1\nmetadata:\n  v:" + (v.starts_with('\n') ? v : " " + v) + "\n");
    EXPECT_EQ(r.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Yaml, testing::ValuesIn(kYaml),
                         [](const testing::TestParamInfo<YamlCase>& info) {
                             return caseName(info.param.name);
                         });

// A YAML parser reads back what yaml wrote as the document json prints: the page of awkward
// things, every case of the table above, and a listing of every page.
TEST(Formats, YamlReadsBackAsTheJson) {
    std::string values = "{";
    for (std::size_t i = 0; i < kYaml.size(); ++i)
        values += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + kYaml[i].value;
    values += "}";
    const std::string page =
        R"({"total":2,"offset":0,"limit":100,"things":[{"id":"t1","name":"yes","metadata":)" + values +
        R"(},{"id":"t2","name":"a: b"}]})";
    for (const std::string& body : {kPage, page}) {
        RecordingServer srv;
        srv.otherwise(json_reply(200, body));
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, {"--fields", "id,metadata.k3"}}) {
            std::vector<std::string> args = {"things", "get", "all", "T", "-m", srv.url()};
            args.insert(args.end(), extra.begin(), extra.end());
            auto json = run_app(args);
            args.insert(args.end(), {"-F", "yaml"});
            auto yaml = run_app(args);
            ASSERT_EQ(yaml.exit_code, 0) << yaml.err;
            TempDir dir;
            const auto j = dir.write("out.json", json.out), y = dir.write("out.yaml", yaml.out);
            const std::string cmd =
                "python3 -c 'import json, sys, yaml; "
                "a = json.load(open(sys.argv[1])); b = yaml.safe_load(open(sys.argv[2])); "
                "sys.exit(0 if a == b else 1)' " +
                j.string() + " " + y.string();
            EXPECT_EQ(std::system(cmd.c_str()), 0) << yaml.out;
        }
    }
}

// A bad format or list of fields is an error line, and nothing is sent.
const std::vector<CommandCase> kBadOptions = {
    {.args = {"things", "get", "all", "T", "-F", "xml"},
     .exit = 1,
     .err = "unknown output format \"xml\": use json, ndjson, tsv, csv, table or yaml\n"},
    {.args = {"version", "--format=JSON"},
     .exit = 1,
     .err = "unknown output format \"JSON\": use json, ndjson, tsv, csv, table or yaml\n"},
    {.args = {"things", "get", "all", "T", "--fields", ""},
     .out = error("--fields: no field names"),
     .exit = 1},
    {.args = {"things", "get", "all", "T", "--fields", "id,,name"},
     .out = error("--fields: an empty field name in \"id,,name\""),
     .exit = 1},
    {.args = {"things", "get", "all", "T", "-F", "tsv", "--fields", "id,"},
     .exit = 1,
     .err = "--fields: an empty field name in \"id,\"\n"},
    {.args = {"things", "get", "all", "T", "--fields", "metadata..room"},
     .out = error("--fields: an empty part of the field \"metadata..room\" in \"metadata..room\""),
     .exit = 1},
    {.args = {"things", "get", "all", "T", "--fields", ".id"},
     .out = error("--fields: an empty part of the field \".id\" in \".id\""),
     .exit = 1},
};
QV_COMMAND_CASES(FormatsBadOptions, kBadOptions);

TEST(Formats, MessagesShowWhicheverValueTheyHold) {
    RecordingServer reader;
    reader.otherwise(json_reply(
        200, R"({"total":3,"offset":0,"limit":10,"messages":[)"
             R"({"channel":"c","publisher":"p","name":"temp","unit":"C","time":1700000000.5,"value":21.5},)"
             R"({"name":"state","string_value":"on","subtopic":"a/b"},)"
             R"({"name":"door","bool_value":false,"time":2}]})"));
    auto r = run_app({"messages", "read", "c", "K", "-F", "tsv"},
                     realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }));
    EXPECT_EQ(r.out, "time\tname\tvalue\tunit\tpublisher\tsubtopic\n"
                     "1700000000.5\ttemp\t21.5\tC\tp\t\n"
                     "\tstate\ton\t\t\ta/b\n"
                     "2\tdoor\tfalse\t\t\t\n");
    EXPECT_EQ(r.exit_code, 0);
}

// A table shows a message's time as RFC 3339 in UTC with milliseconds; every other format keeps
// the number as the reader sent it. A time beyond the year 9999 stays a number.
TEST(Formats, TablesShowMessageTimesAsDates) {
    RecordingServer reader;
    reader.otherwise(
        json_reply(200, R"({"total":3,"offset":0,"limit":10,"messages":[)"
                        R"({"name":"a","time":1700000000.5,"value":1},{"name":"b","time":0.0004,"value":2},)"
                        R"({"name":"c","time":1e300,"value":3}]})"));
    const auto run = [&](const char* format) {
        return run_app({"messages", "read", "c", "K", "-F", format, "--fields", "time,name"},
                       realSDK([&](sdk::Config& c) { c.ReaderURL = reader.url(); }))
            .out;
    };
    EXPECT_EQ(run("table"), "TIME                      NAME\n"
                            "2023-11-14T22:13:20.500Z  a\n"
                            "1970-01-01T00:00:00.000Z  b\n"
                            "1e+300                    c\n");
    EXPECT_EQ(run("tsv"), "time\tname\n1700000000.5\ta\n0.0004\tb\n1e+300\tc\n");
}

TEST(Formats, BootstrapConfigsShowTheirColumns) {
    RecordingServer srv;
    srv.otherwise(
        json_reply(200, R"({"external_id":"e1","quorvane_id":"t1","name":"n","state":1,"content":"c"})"));
    auto r = run_app({"bootstrap", "view", "t1", "T", "-F", "tsv"},
                     realSDK([&](sdk::Config& c) { c.BootstrapURL = srv.url(); }));
    EXPECT_EQ(r.out, "external_id\tquorvane_id\tname\tstate\ne1\tt1\tn\t1\n");
}

TEST(Formats, CreatedThingsArePrintedOneALine) {
    TempDir dir;
    const auto file = dir.write("things.csv", "lamp\nsensor\n");
    RecordingServer srv;
    srv.otherwise(
        json_reply(201, R"({"things":[{"id":"a","name":"lamp","key":"k1"},{"id":"b","name":"sensor"}]})"));
    auto r = run_app(
        {"provision", "things", file.string(), "T", "-m", srv.url(), "-F", "ndjson", "--fields", "id"});
    EXPECT_EQ(r.out, "{\"id\":\"a\"}\n{\"id\":\"b\"}\n");
}

// Colour stays with the table's header; the formats for scripts are never coloured.
TEST(Formats, OnlyTheTableIsColoured) {
    RecordingServer srv;
    srv.otherwise(json_reply(200, R"({"things":[{"id":"t1","name":"n"}]})"));
    const auto run = [&](const char* format) {
        return run_app({"things", "get", "all", "T", "-m", srv.url(), "-F", format, "--fields", "id,name"},
                       realSDK(), {.colour = true})
            .out;
    };
    EXPECT_EQ(run("table"), "\x1b[34;1mID\x1b[0m  \x1b[34;1mNAME\x1b[0m\nt1  n\n");
    EXPECT_EQ(run("tsv"), "id\tname\nt1\tn\n");
    EXPECT_EQ(run("ndjson"), "{\"id\":\"t1\",\"name\":\"n\"}\n");
}

// What csv writes, the provisioning files' reader reads back as the same cells.
TEST(Formats, CsvReadsBackAsTheSameCells) {
    RecordingServer srv;
    srv.otherwise(json_reply(200, kPage));
    for (const std::string fields : {"id,name,key", "name", "metadata.nested,name"}) {
        SCOPED_TRACE(fields);
        auto csv = run_app({"things", "get", "all", "T", "-m", srv.url(), "-F", "csv", "--fields", fields});
        auto tsv = run_app({"things", "get", "all", "T", "-m", srv.url(), "-F", "tsv", "--fields", fields});
        TempDir dir;
        fs::Fd fd(::open(dir.write("out.csv", csv.out).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        csv::Reader reader(fd.get());
        std::vector<std::vector<std::string>> cells;
        std::vector<std::string> record;
        for (;;) {
            auto more = reader.read(record);
            ASSERT_TRUE(more) << more.error().text();
            if (!*more) break;
            cells.push_back(record);
        }
        // The same cells as tsv's, once tsv's escapes are undone.
        std::vector<std::vector<std::string>> expected;
        std::size_t start = 0;
        while (start < tsv.out.size()) {
            const std::size_t nl = tsv.out.find('\n', start);
            std::vector<std::string> row(1);
            for (std::size_t i = start; i < nl; ++i) {
                const char c = tsv.out[i];
                if (c == '\t') {
                    row.emplace_back();
                } else if (c == '\\') {
                    const char e = tsv.out[++i];
                    if (e == 't' || e == 'n' || e == 'r' || e == '\\')
                        row.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e == 'r' ? '\r' : e;
                    else
                        row.back() += std::string{'\\', e}; // a control, shown as \u00XX in both
                } else {
                    row.back() += c;
                }
            }
            expected.push_back(row);
            start = nl + 1;
        }
        EXPECT_EQ(cells, expected);
        EXPECT_EQ(cells.size(), 5u);
    }
}

// On a terminal the table fits its width: the free-text columns (names) give way, cut with "…";
// identifiers stand whole, and where they alone are wider than the terminal the row wraps rather
// than lose a character. Wide characters count two columns. On a wide terminal nothing is cut and
// the table is what a pipe gets, coloured.
TEST(Formats, TheTableFitsTheTerminal) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    RecordingServer srv;
    srv.otherwise(json_reply(200, R"({"things":[{"id":")" + id +
                                      R"(","name":"a rather long name for a lamp in the hall"},)"
                                      R"({"id":"t2","name":"台所の温度センサー台所の温度センサー"},)"
                                      R"({"id":"t3","name":"tab\tand \u0007bell"}]})"));
    const std::vector<std::string> args = {"things", "get", "all", "T", "-m", srv.url(), "-F", "table"};
    auto piped = run_cli(args);
    EXPECT_EQ(piped.out, "ID                                NAME\n" + id +
                             "  a rather long name for a lamp in the hall\n"
                             "t2                                台所の温度センサー台所の温度センサー\n"
                             "t3                                tab\\tand \\u0007bell\n");
    auto wide = run_cli(args, {.pty = true, .pty_columns = 120});
    EXPECT_EQ(withoutColour(wide.out), piped.out);
    EXPECT_NE(wide.out, piped.out); // the header is coloured

    auto narrow = run_cli(args, {.pty = true, .pty_columns = 40});
    const std::string text = withoutColour(narrow.out);
    EXPECT_EQ(expectLinesFit(text, 40), 4u);
    EXPECT_NE(text.find(id + "  a rat…"), std::string::npos) << text;
    EXPECT_NE(text.find("t2                                台所…"), std::string::npos) << text;
    // No control character of a value reaches the terminal.
    for (char c : text)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n') << int(c);

    // Narrower than the identifier: it stands whole, and the terminal wraps the line.
    auto tiny = withoutColour(run_cli(args, {.pty = true, .pty_columns = 20}).out);
    EXPECT_NE(tiny.find(id + "  "), std::string::npos) << tiny;
}

} // namespace
} // namespace qv::test
