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

// "channels/{id}/messages" followed by `sep` and the subtopic when there is one.
std::string endpoint(const ChannelName& ch, std::string_view sep) {
    std::string ep = "channels/";
    ep += ch.id;
    ep += "/messages";
    if (ch.subtopic) {
        ep += sep;
        ep += *ch.subtopic;
    }
    return ep;
}

constexpr Op kSend{.method = "POST", .success = 202, .family = ErrFailedPublish};
constexpr Op kRead{.method = "GET", .success = 200, .family = ErrFailedRead, .body = Body::ReadFirst};

Error decodeMessage(const json::value& v, transformers::senml::Message& m) {
    return transformers::senml::from_json(v, m);
}

} // namespace

json::value to_json(const MessagesPage& p) {
    json::object o;
    if (p.Messages && !p.Messages->empty()) {
        json::array a;
        a.reserve(p.Messages->size());
        for (const auto& m : *p.Messages)
            a.push_back(transformers::senml::to_json(m));
        o.emplace("messages", std::move(a));
    }
    putPage(o, p);
    return o;
}

Error from_json(const json::value& v, MessagesPage& p) {
    auto rec = json::as_record(v, "messages page");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    if (Error e = json::get_list(**rec, "messages", p.Messages, decodeMessage)) return e;
    return getPage(**rec, p);
}

Error qvSDK::SendMessage(const std::string& chanName, const std::string& msg, const std::string& token) {
    std::string url = createURL(baseURL, httpAdapterPrefix, endpoint(splitChannel(chanName), "/"));
    return outcome(exchange(kSend, std::move(url), token, std::string_view(msg), msgContentType));
}

Result<sdk::MessagesPage> qvSDK::ReadMessages(const std::string& chanName, const std::string& token) {
    std::string url = readerURL + "/" + endpoint(splitChannel(chanName), "?subtopic=");
    return decoded<sdk::MessagesPage>(exchange(kRead, std::move(url), token, std::nullopt, msgContentType));
}

} // namespace qv::sdk
