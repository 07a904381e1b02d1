// The messages operations: publishing through the HTTP adapter and reading from the message reader,
// and the JSON form of the page in which the reader returns messages.
#include "pkg/http/pool.h"
#include "pkg/sdk/qvsdk.h"

#include <poll.h>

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

namespace {

// The answer of one publish as the operation judges it: 202, or the family error around the status.
Publisher::Done judged(std::uint64_t tag, Result<http::Response>&& r, std::string_view key,
                       std::string_view failure) {
    Publisher::Done d{.tag = tag, .error = {}, .status = 0, .failure = failure};
    if (!r) {
        d.error = r.error();
        return d;
    }
    d.status = r->status;
    if (r->status != kSend.success) d.error = statusError(kSend.family, *r, key);
    return d;
}

// Many publishes in flight on kept-alive connections: one pool of exchanges, one URL.
class PoolPublisher final : public Publisher {
  public:
    PoolPublisher(http::Options opts, std::string url, std::string contentType, std::size_t connections)
        : pool_(std::move(opts), connections, kReasonBodyMax), url_(std::move(url)),
          contentType_(std::move(contentType)) {}

    std::size_t free() const override { return pool_.free(); }
    std::size_t running() const override { return pool_.running(); }

    Error publish(std::uint64_t tag, const std::string& key, std::string message) override {
        http::Request req{.method = std::string(kSend.method), .url = url_};
        if (!key.empty()) req.headers.emplace_back("Authorization", key);
        if (!contentType_.empty()) req.headers.emplace_back("Content-Type", contentType_);
        if (Error e = pool_.start(tag, req, std::move(message))) return e;
        keys_.emplace_back(tag, &key); // for redacting it from the service's explanation
        return {};
    }

    bool wait(std::chrono::milliseconds timeout, int fd, std::vector<Done>& out) override {
        done_.clear();
        const bool readable = pool_.wait(timeout, fd, done_);
        for (auto& f : done_) {
            auto it = std::ranges::find(keys_, f.tag, &std::pair<std::uint64_t, const std::string*>::first);
            const std::string_view key = it != keys_.end() ? std::string_view(*it->second) : "";
            out.push_back(judged(f.tag, std::move(f.response), key, f.failure));
            if (it != keys_.end()) {
                *it = keys_.back();
                keys_.pop_back();
            }
        }
        return readable;
    }

  private:
    http::Pool pool_;
    std::string url_;
    std::string contentType_;
    // The key of each message in flight, by its tag (the caller keeps the keys alive).
    std::vector<std::pair<std::uint64_t, const std::string*>> keys_;
    std::vector<http::Finished> done_;
};

// One message at a time through SendMessage, for any implementation of SDK.
class SerialPublisher final : public Publisher {
  public:
    SerialPublisher(SDK& sdk, std::string channel) : sdk_(sdk), channel_(std::move(channel)) {}
    std::size_t free() const override { return done_ ? 0 : 1; }
    std::size_t running() const override { return done_ ? 1 : 0; }
    Error publish(std::uint64_t tag, const std::string& key, std::string message) override {
        if (done_) return errors::PlainError("a message is in flight");
        Error e = sdk_.SendMessage(channel_, message, key);
        done_ = Done{.tag = tag,
                     .error = e,
                     .status = e ? refusalStatus(e).value_or(0) : kSend.success,
                     .failure = e && !refusalStatus(e) ? "transfer failed" : ""};
        return {};
    }
    bool wait(std::chrono::milliseconds timeout, int fd, std::vector<Done>& out) override {
        if (done_) {
            out.push_back(std::move(*done_));
            done_.reset();
            timeout = std::chrono::milliseconds(0);
        }
        if (fd < 0) return false;
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }

  private:
    SDK& sdk_;
    std::string channel_;
    std::optional<Done> done_;
};

} // namespace

std::unique_ptr<Publisher> SDK::NewPublisher(const std::string& chanName, std::size_t) {
    return std::make_unique<SerialPublisher>(*this, chanName);
}

std::unique_ptr<Publisher> qvSDK::NewPublisher(const std::string& chanName, std::size_t connections) {
    std::string url = createURL(baseURL, httpAdapterPrefix, endpoint(splitChannel(chanName), "/", false));
    return std::make_unique<PoolPublisher>(httpOptions, std::move(url), msgContentType, connections);
}

} // namespace qv::sdk
