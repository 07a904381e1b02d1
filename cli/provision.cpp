// The provision group: bulk creation and connection from files, and a one-command test setup.
#include "cli/provision.h"

#include "cli/cli.h"
#include "pkg/csv/reader.h"
#include "pkg/fs/fd.h"
#include "pkg/namegen/namegen.h"
#include "pkg/text/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qv::cli {

const Error errMalformedCSV = errors::PlainError("malformed CSV");

namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
    return errors::PlainError(std::string(op) + " " + path + ": " + std::strerror(err));
}

enum class Format { CSV, JSON };

// A JSON file's error, known as one of the file: the hint names it with what went wrong (without
// the error's "json: ").
Error inJSONFile(const Error& err, const std::string& path, std::string_view record = {}) {
    std::string what = err.text();
    if (what.starts_with("json: ")) what.erase(0, 6);
    if (!record.empty()) what = std::string(record) + ": " + what;
    return err.with_cause({.kind = errors::Kind::BadRecord, .subject = path, .detail = std::move(what)});
}

// A reading error whose place is known (a line) names the file too.
Error inFile(const Error& err, const std::string& path) {
    const errors::Cause& c = err.cause();
    if (c.kind != errors::Kind::BadRecord) return err;
    return err.with_cause({.kind = c.kind, .subject = path + ", " + c.subject, .detail = c.detail});
}

// Checks and opens the file, and tells its format by the extension of its last path element.
Result<std::pair<fs::Fd, Format>> openInput(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return fail(systemError("stat", path, ENOENT));
    // Non-blocking, so that a FIFO does not wait for a writer; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", path, errno));
    fs::Fd file(fd);
    if (::fstat(fd, &st) != 0) return fail(systemError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(errors::PlainError("open " + path + ": not a regular file"));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    std::string_view base(path);
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    auto dot = base.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
    if (ext == ".csv") return std::pair{std::move(file), Format::CSV};
    if (ext == ".json") return std::pair{std::move(file), Format::JSON};
    // Reading nothing from a file of another kind would send an empty bulk request: refuse instead.
    std::string shown = ext.empty() ? "no extension" : "extension \"" + std::string(ext) + "\"";
    return fail(errors::PlainError("unsupported provisioning file " + path + " (" + shown +
                                   "): use a \".csv\" or \".json\" file"));
}

// Checks the first JSON value of the file, read in chunks, and keeps it as a checked body; what
// follows the value is not looked at. At most `cap` bytes are read (0: no cap), also from a file
// that grows while it is read.
Result<json::Body> readJSON(int fd, const std::string& path, std::uint64_t cap) {
    json::StreamReader p;
    std::vector<char> buf(1 << 16);
    std::uint64_t offset = 0, total = 0;
    while (!p.done()) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError("read", path, errno));
        total += static_cast<std::uint64_t>(n);
        if (cap != 0 && total > cap) return fail(overCap("provisioning file " + path, cap));
        boost::system::error_code ec;
        if (n == 0) {
            p.finish(ec);
            if (ec)
                return fail(inJSONFile(
                    errors::PlainError("json: " + ec.message() + " at byte " + std::to_string(offset)),
                    path));
            break;
        }
        std::size_t used = p.write_some(buf.data(), static_cast<std::size_t>(n), ec);
        if (ec)
            return fail(inJSONFile(
                errors::PlainError("json: " + ec.message() + " at byte " + std::to_string(offset + used)),
                path));
        offset += used;
    }
    auto body = p.body();
    if (!body) return fail(inJSONFile(body.error(), path));
    return body;
}

// Hands each record of the file's JSON array (null: none) to `take`, decoded, as soon as it is
// decoded; the first error of decoding or of `take` ends the reading.
template <class T>
[[gnu::cold]] Error eachRecordFromJSON(int fd, const std::string& path, std::string_view what,
                                       std::uint64_t cap, const std::function<Error(const T&)>& take) {
    auto body = readJSON(fd, path, cap);
    if (!body) return body.error();
    json::Decoder d(*body);
    const json::BodyValue root = d.root();
    if (d.first(root) == 'n') return {};
    if (d.first(root) != '[')
        return inJSONFile(errors::PlainError("json: cannot decode " + std::string(what) +
                                             ": expected an array, found " +
                                             json::detail::kind_of(d.first(root))),
                          path);
    // Each record is decoded and handed over before the next is read.
    T rec{};
    std::size_t n = 0;
    return d.each(root, [&](json::Decoder& dd, const json::BodyValue& e) {
        rec = T{};
        ++n;
        if (Error e2 = sdk::from_json(dd, e, rec)) return inJSONFile(e2, path, "record " + std::to_string(n));
        return take(rec);
    });
}

// A first CSV record that reads as a header row ("name"; "thing_id,channel_id"): the warning that it
// was taken as data, since a provisioning file has no header row; "" for any other record.
std::string headerWarning(const std::string& path, const std::vector<std::string>& fields,
                          std::string_view what) {
    const bool connections = what == "connections file";
    const bool header =
        connections ? fields.size() >= 2 && text::lower(fields[0]) == "thing_id" &&
                          text::lower(fields[1]) == "channel_id"
                    : !fields.empty() && (text::lower(fields[0]) == "name" || text::lower(fields[0]) == "id");
    if (!header) return {};
    const std::string record = connections ? fields[0] + "," + fields[1] : fields[0];
    const std::string taken = connections
                                  ? "a thing \"" + fields[0] + "\" and a channel \"" + fields[1] + "\""
                              : what == "things file" ? "a thing named \"" + fields[0] + "\""
                                                      : "a channel named \"" + fields[0] + "\"";
    return path + ": the first record, \"" + record +
           "\", looks like a header row, but the file has none and it was taken as data (" + taken +
           "); leave the line out of the file";
}

// The outcome with a warning line before it, or as it is when the warning is "".
Result<Outcome> warned(std::string warning, Result<Outcome> outcome) {
    if (warning.empty()) return outcome;
    Outcome o =
        outcome ? std::move(*outcome) : Outcome::stream([e = outcome.error()](Console&) { return e; });
    return Outcome::stream([warning = std::move(warning), o = std::move(o)](Console& c) mutable {
        c.logWarning(warning);
        o.print(c);
        return Error{};
    });
}

// The one reader of things and channels files: hands each record to `take` as soon as it is read,
// a CSV record named by its first field (only the name is set) or an element of the JSON array.
// The bulk request is written from what it hands over; thingsFromFile and channelsFromFile collect
// it. The first error of reading, decoding or of `take` ends the reading.
template <class T, class Take>
Error eachNamedRecord(const std::string& path, std::string_view what, std::uint64_t cap, Take&& take,
                      std::string* header = nullptr) {
    auto in = openInput(path);
    if (!in) return in.error();
    int fd = in->first.get();
    if (in->second == Format::JSON)
        return eachRecordFromJSON<T>(fd, path, what, cap, std::function<Error(const T&)>(take));
    csv::Reader reader(fd, cap, overCap("provisioning file " + path, cap));
    std::vector<std::string> fields;
    T rec{};
    for (;;) {
        auto more = reader.read(fields);
        if (!more) return inFile(more.error(), path);
        if (!*more) return {};
        if (header != nullptr && reader.records() == 1) *header = headerWarning(path, fields, what);
        rec.Name = std::move(fields.front());
        if (Error err = take(rec)) return err;
    }
}

// All the records of the file, in file order.
template <class T>
Result<std::vector<T>> namedFromFile(const std::string& path, std::string_view what, std::uint64_t cap) {
    std::vector<T> out;
    Error err = eachNamedRecord<T>(path, what, cap, [&](const T& rec) {
        out.push_back(rec);
        return Error{};
    });
    if (err) return fail(err);
    return out;
}

} // namespace

Result<std::vector<sdk::Thing>> thingsFromFile(const std::string& path, std::uint64_t cap) {
    return namedFromFile<sdk::Thing>(path, "things file", cap);
}

Result<std::vector<sdk::Channel>> channelsFromFile(const std::string& path, std::uint64_t cap) {
    return namedFromFile<sdk::Channel>(path, "channels file", cap);
}

namespace {

// The connections of the file and its format: from CSV the n-th thing and the n-th channel are the
// n-th record's pair.
Result<std::pair<sdk::ConnectionIDs, Format>> readConnections(const std::string& path, std::uint64_t cap) {
    auto in = openInput(path);
    if (!in) return fail(in.error());
    int fd = in->first.get();
    sdk::ConnectionIDs out;
    if (in->second == Format::JSON) {
        auto body = readJSON(fd, path, cap);
        if (!body) return fail(body.error());
        json::Decoder d(*body);
        if (Error e = sdk::from_json(d, d.root(), out)) return fail(inJSONFile(e, path));
        return std::pair{std::move(out), Format::JSON};
    }
    csv::Reader reader(fd, cap, overCap("provisioning file " + path, cap));
    std::vector<std::string> fields;
    for (;;) {
        auto more = reader.read(fields);
        if (!more) return fail(inFile(more.error(), path));
        if (!*more) return std::pair{std::move(out), Format::CSV};
        if (fields.size() < 2)
            return fail(errMalformedCSV.with_cause(
                {.kind = errors::Kind::BadRecord,
                 .subject = path + ", line " + std::to_string(reader.record_line()),
                 .detail = "record " + std::to_string(reader.records()) +
                           " has 1 field, a connections record needs two: a thing's id and a channel's id"}));
        if (!out.ThingIDs) {
            out.ThingIDs.emplace();
            out.ChannelIDs.emplace();
        }
        out.ThingIDs->push_back(std::move(fields[0]));
        out.ChannelIDs->push_back(std::move(fields[1]));
    }
}

} // namespace

Result<sdk::ConnectionIDs> connectionsFromFile(const std::string& path, std::uint64_t cap) {
    auto read = readConnections(path, cap);
    if (!read) return fail(read.error());
    return std::move(read->first);
}

std::vector<sdk::ConnectionIDs> connectRequests(sdk::ConnectionIDs pairs) {
    const std::vector<std::string> none;
    const auto& things = pairs.ThingIDs ? *pairs.ThingIDs : none;
    const auto& channels = pairs.ChannelIDs ? *pairs.ChannelIDs : none;
    // The distinct things and channels are numbered in order of first appearance; each thing keeps
    // the records of its distinct pairs, in file order.
    std::unordered_map<std::string_view, std::size_t> thingNo, channelNo;
    std::vector<std::vector<std::size_t>> recordsOf;
    struct PairHash {
        std::size_t operator()(const std::pair<std::size_t, std::size_t>& p) const {
            return std::hash<std::size_t>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
        }
    };
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> seen;
    for (std::size_t i = 0; i < things.size(); ++i) {
        auto t = thingNo.try_emplace(things[i], thingNo.size()).first->second;
        auto c = channelNo.try_emplace(channels[i], channelNo.size()).first->second;
        if (t == recordsOf.size()) recordsOf.emplace_back();
        if (seen.emplace(t, c).second) recordsOf[t].push_back(i);
    }
    // Every thing with every channel (one thing, one channel, or a full grid): one request, the
    // lists as read.
    if (seen.size() == thingNo.size() * channelNo.size()) return {std::move(pairs)};
    std::vector<sdk::ConnectionIDs> out;
    out.reserve(recordsOf.size());
    for (const auto& records : recordsOf) {
        sdk::ConnectionIDs one{.ChannelIDs = std::vector<std::string>(),
                               .ThingIDs = std::vector{things[records.front()]}};
        one.ChannelIDs->reserve(records.size());
        for (std::size_t r : records)
            one.ChannelIDs->push_back(channels[r]);
        out.push_back(std::move(one));
    }
    return out;
}

namespace {

template <class T> json::RawJson listJSON(const std::vector<T>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text += ',';
        sdk::write_json(text, list[i], json::Form::Print);
    }
    text += ']';
    return json::held_text(std::move(text));
}

// The bulk request body for the records of a file: a JSON array written record by record as the
// file is read, into one buffer; no list of records is kept (a JSON file is parsed whole first, and
// each of its records written as soon as it is decoded). At most `cap` bytes of the file are read
// (0: no cap). A request that grows past the cap stops growing once past it: the transport refuses
// to send a body larger than the cap, with its own error.
template <class T>
Result<json::Buffer> bulkRequest(const std::string& path, std::string_view what, std::uint64_t cap,
                                 std::string* header) {
    json::Buffer body;
    std::string one; // the encoding of one record, reused
    bool first = true;
    const Error noMemory = errors::PlainError("out of memory for the bulk request of " + path);
    Error err = eachNamedRecord<T>(
        path, what, cap,
        [&](const T& rec) {
            if (cap != 0 && body.size() > cap) return Error{};
            one.clear();
            one += first ? '[' : ',';
            first = false;
            sdk::write_json(one, rec);
            return body.append(one) ? Error{} : noMemory;
        },
        header);
    if (err) return fail(err);
    if (!body.append(first ? "[]" : "]")) return fail(noMemory);
    return body;
}

} // namespace

Result<json::Buffer> thingsRequest(const std::string& path, std::uint64_t cap, std::string* header) {
    return bulkRequest<sdk::Thing>(path, "things file", cap, header);
}

Result<json::Buffer> channelsRequest(const std::string& path, std::uint64_t cap, std::string* header) {
    return bulkRequest<sdk::Channel>(path, "channels file", cap, header);
}

namespace {

// Reads the records of the file and creates them in one bulk request; the outcome is what was created.
Result<Outcome> bulkCreate(Context& ctx, const Args& args,
                           Result<json::Buffer> (*read)(const std::string&, std::uint64_t, std::string*),
                           Result<json::Printable> (sdk::SDK::*create)(std::string_view,
                                                                       const std::string&)) {
    std::string header;
    auto body = read(args[0], ctx.settings.limits.max_body, &header);
    if (!body) return fail(body.error());
    auto created = (ctx.sdk.*create)(body->view(), args[1]);
    *body = json::Buffer(); // sent: not needed while the answer is printed
    if (!created) return warned(std::move(header), fail(created.error()));
    return warned(std::move(header), Outcome::printable(std::move(*created)));
}

Result<Outcome> provisionThings(Context& ctx, const Args& args) {
    return bulkCreate(ctx, args, thingsRequest, &sdk::SDK::CreateThingsFrom);
}

Result<Outcome> provisionChannels(Context& ctx, const Args& args) {
    return bulkCreate(ctx, args, channelsRequest, &sdk::SDK::CreateChannelsFrom);
}

// A JSON file names two lists: every thing with every channel, in one request. A CSV file names
// pairs, and exactly those are connected (connectRequests); when that takes a request per thing,
// a failure stops there and standard error says how far it got. Success prints nothing, not even
// "ok".
Result<Outcome> connectPairs(Context& ctx, const Args& args, sdk::ConnectionIDs& conns, Format format);

Result<Outcome> provisionConnect(Context& ctx, const Args& args) {
    auto read = readConnections(args[0], ctx.settings.limits.max_body);
    if (!read) return fail(read.error());
    auto& [conns, format] = *read;
    if (format == Format::CSV && conns.ThingIDs && !conns.ThingIDs->empty()) {
        std::string header =
            headerWarning(args[0], {conns.ThingIDs->front(), conns.ChannelIDs->front()}, "connections file");
        if (!header.empty()) return warned(std::move(header), connectPairs(ctx, args, conns, format));
    }
    return connectPairs(ctx, args, conns, format);
}

Result<Outcome> connectPairs(Context& ctx, const Args& args, sdk::ConnectionIDs& conns, Format format) {
    if (format == Format::JSON) {
        if (Error e = ctx.sdk.Connect(conns, args[1])) return fail(e);
        return Outcome::nothing();
    }
    const auto requests = connectRequests(std::move(conns));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (Error e = ctx.sdk.Connect(requests[i], args[1])) {
            if (requests.size() == 1) return fail(e);
            return Outcome::failed(e, std::to_string(i) + " of " + std::to_string(requests.size()) +
                                          " things were connected before this failure");
        }
    }
    return Outcome::nothing();
}

// The test user's password: QUORVANE_TEST_PASSWORD (eight decimal digits), or eight random digits.
Result<std::string> testPassword() {
    const char* set = std::getenv("QUORVANE_TEST_PASSWORD");
    if (set != nullptr && *set != '\0') {
        std::string_view p(set);
        bool digits = p.size() == 8 && p.find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits)
            return fail(errors::PlainError("QUORVANE_TEST_PASSWORD must be exactly eight decimal digits"));
        return std::string(p);
    }
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string p;
    for (int i = 0; i < 8; ++i)
        p += static_cast<char>('0' + digit(rd));
    return p;
}

std::string testMailDomain() {
    const char* set = std::getenv("QUORVANE_TEST_MAIL_DOMAIN");
    return set != nullptr && *set != '\0' ? std::string(set) : std::string("example.com");
}

// The connections of the test setup need the first two records of each bulk creation.
template <class T> Result<std::vector<T>> atLeastTwo(Result<std::vector<T>> created, std::string_view what) {
    if (created && created->size() < 2)
        return fail(errors::PlainError("the bulk creation of " + std::string(what) + " returned " +
                                       std::to_string(created->size()) + " " + std::string(what) +
                                       ", expected 2"));
    return created;
}

Result<Outcome> provisionTest(Context& ctx, const Args&) {
    auto password = testPassword();
    if (!password) return fail(password.error());
    std::string name = namegen::Generator().name();

    sdk::User user{.Email = name + "@" + testMailDomain(), .Password = *password};
    if (Error e = ctx.sdk.CreateUser(user)) return fail(e);
    auto token = ctx.sdk.CreateToken(user);
    if (!token) return fail(token.error());

    std::vector<sdk::Thing> things(2);
    std::vector<sdk::Channel> channels(2);
    for (int i = 0; i < 2; ++i) {
        things[i].Name = "d" + std::to_string(i);
        channels[i].Name = "c" + std::to_string(i);
    }
    auto createdThings = atLeastTwo(ctx.sdk.CreateThings(things, *token), "things");
    if (!createdThings) return fail(createdThings.error());
    auto createdChannels = atLeastTwo(ctx.sdk.CreateChannels(channels, *token), "channels");
    if (!createdChannels) return fail(createdChannels.error());

    const auto& th = *createdThings;
    const auto& ch = *createdChannels;
    sdk::ConnectionIDs first{.ChannelIDs = std::vector{ch[0].ID, ch[1].ID},
                             .ThingIDs = std::vector{th[0].ID}};
    if (Error e = ctx.sdk.Connect(first, *token)) return fail(e);
    sdk::ConnectionIDs second{.ChannelIDs = std::vector{ch[0].ID}, .ThingIDs = std::vector{th[1].ID}};
    if (Error e = ctx.sdk.Connect(second, *token)) return fail(e);

    user.Password.clear();
    return Outcome::documents(
        {sdk::to_json(user), json::RawJson::string(*token), listJSON(th), listJSON(ch)});
}

using enum Arg;

constexpr CommandSpec kProvision[] = {
    {"things", "things <things_file> <user_token>", "Bulk create things", 2, provisionThings, {File, Token}},
    {"channels",
     "channels <channels_file> <user_token>",
     "Bulk create channels",
     2,
     provisionChannels,
     {File, Token}},
    {"connect",
     "connect <connections_file> <user_token>",
     "Bulk connect things to channels",
     2,
     provisionConnect,
     {File, Token}},
    {"test", "test",
     "Provisions test setup: one test user, two things and two channels. \\\n"
     "\t\t\t\t\t\tConnect both things to one of the channels, \\\n"
     "\t\t\t\t\t\tand only on thing to other channel.",
     0, provisionTest},
};

} // namespace

const std::span<const CommandSpec> cmdProvision = kProvision;

std::unique_ptr<cmdline::Command> NewProvisionCmd(App& app) {
    return app.group(
        "provision", "Provision things and channels from a config file",
        "Provision things and channels: use json or csv file to bulk provision things and channels", "",
        cmdProvision);
}

} // namespace qv::cli
