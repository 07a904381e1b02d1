// Results ready to print: the client's, checked while the response arrives and printed from the
// body as it came; and the defaults of the SDK interface, which print the typed records.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <memory>

namespace qv::sdk {

namespace {

// Hands the response body to the reader as it arrives.
class ReaderSink final : public http::BodySink {
  public:
    explicit ReaderSink(json::BodyReader& reader) : reader_(reader) {}
    void expect(std::uint64_t length) override { reader_.expect(length); }
    bool write(const char* data, std::size_t size) override { return reader_.write(data, size); }

  private:
    json::BodyReader& reader_;
};

// A typed result printed by its pretty printer.
template <class T> json::Printable typed(T record) {
    auto kept = std::make_shared<T>(std::move(record));
    return json::Printable{.write = [kept](json::PrettyWriter& w) { pretty(w, *kept); }};
}

template <class T> json::Printable typedList(std::vector<T> records) {
    auto kept = std::make_shared<std::vector<T>>(std::move(records));
    return json::Printable{.write = [kept](json::PrettyWriter& w) {
        w.begin_array();
        for (const T& r : *kept)
            pretty(w, r);
        w.end();
    }};
}

template <class T> Result<json::Printable> typedResult(Result<T> r) {
    if (!r) return fail(r.error());
    return typed(std::move(*r));
}

// The records of a bulk request body, for an SDK that creates from records.
template <class T> Result<std::vector<T>> requestRecords(std::string_view body) {
    auto v = json::parse(body);
    if (!v) return fail(v.error());
    std::vector<T> out;
    if (!v->is_array()) return out;
    for (const json::value& e : v->get_array()) {
        T r{};
        if (Error err = from_json(e, r)) return fail(err);
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace

std::vector<json::ShapeField> pageFields(std::string_view key, const json::Shape& element,
                                         json::ListRule rule) {
    std::vector<json::ShapeField> fields{{key, json::FieldKind::List, &element, rule}};
    for (const PageCounter& c : pageCounters())
        fields.push_back({c.key, json::FieldKind::Counter});
    return fields;
}

Result<json::Printable> qvSDK::shown(const Op& op, std::string url, std::string_view token,
                                     std::optional<std::string_view> body, const json::BodyView& view,
                                     std::string_view contentType) {
    json::BodyReader reader;
    ReaderSink sink(reader);
    auto resp = exchange(op, std::move(url), token, body, contentType, &sink);
    if (!resp) return fail(resp.error());
    auto checked = reader.finish();
    if (!checked) return fail(checked.error());
    if (Error e = json::check(*checked, view)) return fail(e);
    return json::Printable{std::move(*checked), view, {}};
}

Result<json::Printable> SDK::ShowThings(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                        const std::string& name) {
    return typedResult(Things(token, offset, limit, name));
}

Result<json::Printable> SDK::ShowThingsByChannel(const std::string& token, const std::string& chanID,
                                                 std::uint64_t offset, std::uint64_t limit) {
    return typedResult(ThingsByChannel(token, chanID, offset, limit));
}

Result<json::Printable> SDK::ShowThing(const std::string& id, const std::string& token) {
    return typedResult(Thing(id, token));
}

Result<json::Printable> SDK::ShowChannels(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                          const std::string& name) {
    return typedResult(Channels(token, offset, limit, name));
}

Result<json::Printable> SDK::ShowChannelsByThing(const std::string& token, const std::string& thingID,
                                                 std::uint64_t offset, std::uint64_t limit) {
    return typedResult(ChannelsByThing(token, thingID, offset, limit));
}

Result<json::Printable> SDK::ShowChannel(const std::string& id, const std::string& token) {
    return typedResult(Channel(id, token));
}

Result<json::Printable> SDK::ShowMessages(const std::string& chanName, const std::string& token) {
    return typedResult(ReadMessages(chanName, token));
}

Result<json::Printable> SDK::ShowMessagesPage(const std::string& chanName, const std::string& token,
                                              std::uint64_t offset, std::uint64_t limit) {
    return typedResult(ReadMessagesPage(chanName, token, offset, limit));
}

Result<json::Printable> SDK::CreateThingsFrom(std::string_view body, const std::string& token) {
    auto records = requestRecords<sdk::Thing>(body);
    if (!records) return fail(records.error());
    auto created = CreateThings(*records, token);
    if (!created) return fail(created.error());
    return typedList(std::move(*created));
}

Result<json::Printable> SDK::CreateChannelsFrom(std::string_view body, const std::string& token) {
    auto records = requestRecords<sdk::Channel>(body);
    if (!records) return fail(records.error());
    auto created = CreateChannels(*records, token);
    if (!created) return fail(created.error());
    return typedList(std::move(*created));
}

} // namespace qv::sdk
