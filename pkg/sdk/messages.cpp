// The messages operations: publishing through the HTTP adapter and reading from the message reader,
// and the JSON form of the page in which the reader returns messages.
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {

// A channel argument "id.sub.levels": the identifier before the first dot, and the subtopic after
// it with every further dot turned into a slash (empty levels kept). No dot: no subtopic.
struct ChannelName {
    std::string_view id;
    std::optional<std::string> subtopic;
};

ChannelName splitChannel(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos) return {name, std::nullopt};
    std::string sub(name.substr(dot + 1));
    for (char& c : sub)
        if (c == '.') c = '/';
    return {name.substr(0, dot), std::move(sub)};
}

// "channels/{id}/messages" followed by `sep` and the subtopic when there is one. The identifier is
// one path segment; each level of the subtopic is one, in the path and in the query alike (a query
// value also encodes what a path keeps, such as "+").
std::string endpoint(const ChannelName& ch, std::string_view sep, bool query) {
    std::string ep = "channels/";
    ep += pathSegment(ch.id);
    ep += "/messages";
    if (ch.subtopic) {
        ep += sep;
        ep += pathLevels(*ch.subtopic, query);
    }
    return ep;
}

constexpr Op kSend{.method = "POST", .success = 202, .family = ErrFailedPublish};
constexpr Op kRead{.method = "GET", .success = 200, .family = ErrFailedRead, .body = ReadBody::First};

} // namespace

// An empty list of messages is left out, as a missing one.
const json::Shape& messagesPageShape() {
    static const json::Shape shape(
        "messages page",
        pageFields("messages", transformers::senml::messageShape(), json::ListRule::LeftOut));
    return shape;
}

json::RawJson to_json(const MessagesPage& p) {
    return pageText(p);
}
void write_json(std::string& out, const MessagesPage& p, json::Form form) {
    writePage(out, p, messagesPageShape(), p.Messages, form);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, MessagesPage& p) {
    return fromPage(d, v, p, messagesPageShape(), p.Messages);
}

Error qvSDK::SendMessage(const std::string& chanName, const std::string& msg, const std::string& token) {
    std::string url = createURL(baseURL, httpAdapterPrefix, endpoint(splitChannel(chanName), "/", false));
    return outcome(exchange(kSend, std::move(url), token, std::string_view(msg), msgContentType));
}

namespace {
// The reader's URL of a channel's messages (the typed and the printable reads share it).
std::string readURL(const std::string& readerURL, const std::string& chanName) {
    return readerURL + "/" + endpoint(splitChannel(chanName), "?subtopic=", true);
}

// The same with a page: offset and limit after the subtopic, when there is one.
std::string pageURL(const std::string& readerURL, const std::string& chanName, std::uint64_t offset,
                    std::uint64_t limit) {
    const ChannelName ch = splitChannel(chanName);
    std::string url = readerURL + "/" + endpoint(ch, "?subtopic=", true);
    url += ch.subtopic ? "&offset=" : "?offset=";
    url += std::to_string(offset);
    url += "&limit=";
    url += std::to_string(limit);
    return url;
}
} // namespace

Result<sdk::MessagesPage> qvSDK::ReadMessages(const std::string& chanName, const std::string& token) {
    return decoded<sdk::MessagesPage>(
        exchange(kRead, readURL(readerURL, chanName), token, std::nullopt, msgContentType));
}

Result<json::Printable> qvSDK::ShowMessages(const std::string& chanName, const std::string& token) {
    return shown(kRead, readURL(readerURL, chanName), token, std::nullopt, {&messagesPageShape()},
                 msgContentType);
}

Result<sdk::MessagesPage> qvSDK::ReadMessagesPage(const std::string& chanName, const std::string& token,
                                                  std::uint64_t offset, std::uint64_t limit) {
    return decoded<sdk::MessagesPage>(
        exchange(kRead, pageURL(readerURL, chanName, offset, limit), token, std::nullopt, msgContentType));
}

Result<json::Printable> qvSDK::ShowMessagesPage(const std::string& chanName, const std::string& token,
                                                std::uint64_t offset, std::uint64_t limit) {
    return shown(kRead, pageURL(readerURL, chanName, offset, limit), token, std::nullopt,
                 {&messagesPageShape()}, msgContentType);
}

} // namespace qv::sdk
