// Results ready to print, as checked response bodies: the client's, checked while the response
// arrives and printed from the body as it came; and the defaults of the SDK interface, which turn
// the typed records of the operations into the body they would have come in, so that every result
// prints through the same printer by the same shape.
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

namespace qv::sdk {

namespace {

// Hands the response body to the reader as it arrives.
class ReaderSink final : public http::BodySink {
  public:
    explicit ReaderSink(json::BodyReceiver& reader) : reader_(reader) {}
    void expect(std::uint64_t length) override { reader_.expect(length); }
    bool write(const char* data, std::size_t size) override { return reader_.write(data, size); }

  private:
    json::BodyReceiver& reader_;
};

// A typed result as the body it would have come in: its JSON form, printed through the record's
// shape as a response is.
Result<json::Printable> asBody(const json::RawJson& text, const json::BodyView& view) {
    auto body = json::body_of(text.text());
    if (!body) return fail(body.error());
    return json::Printable{std::move(*body), view};
}

template <class T> Result<json::Printable> typedResult(Result<T> r, const json::Shape& shape) {
    if (!r) return fail(r.error());
    return asBody(to_json(*r), {&shape});
}

// A list of created records as the answer of a bulk creation: {"<key>": [...]}.
template <class T> Result<json::Printable> createdResult(Result<std::vector<T>> r, const json::Shape& shape) {
    if (!r) return fail(r.error());
    std::string answer = "{";
    json::write_string(answer, shape.fields.front().key);
    answer += ":[";
    for (std::size_t i = 0; i < r->size(); ++i) {
        if (i > 0) answer += ',';
        write_json(answer, (*r)[i], json::Form::Print);
    }
    answer += "]}";
    return asBody(json::held_text(std::move(answer)), {&shape, true});
}

// The records of a bulk request body, for an SDK that creates from records.
template <class T> Result<std::vector<T>> requestRecords(std::string_view body) {
    auto checked = json::body_of(body);
    if (!checked) return fail(checked.error());
    json::Decoder d(*checked);
    const json::BodyValue root = d.root();
    std::optional<std::vector<T>> list;
    if (d.first(root) != '[') return std::vector<T>{};
    if (Error err = d.list(root, "", list, decodeElement<T>)) return fail(err);
    return std::move(*list);
}

} // namespace

// Describes a page as its list followed by the shared counters; the rule applies to the list
// alone. The address of element is stored, so the shape passed in must outlive the fields, as the
// function-local static shapes do.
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
    json::BodyReceiver reader;
    ReaderSink sink(reader);
    auto resp = exchange(op, std::move(url), token, body, contentType, &sink);
    if (!resp) return fail(resp.error());
    auto checked = reader.finish();
    if (!checked) return fail(checked.error());
    if (Error e = json::check(*checked, view)) return fail(e);
    return json::Printable{std::move(*checked), view};
}

Result<json::Printable> SDK::ShowThings(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                        const std::string& name) {
    return typedResult(Things(token, offset, limit, name), thingsPageShape());
}

Result<json::Printable> SDK::ShowThingsByChannel(const std::string& token, const std::string& chanID,
                                                 std::uint64_t offset, std::uint64_t limit) {
    return typedResult(ThingsByChannel(token, chanID, offset, limit), thingsPageShape());
}

Result<json::Printable> SDK::ShowThing(const std::string& id, const std::string& token) {
    return typedResult(Thing(id, token), thingShape());
}

Result<json::Printable> SDK::ShowChannels(const std::string& token, std::uint64_t offset, std::uint64_t limit,
                                          const std::string& name) {
    return typedResult(Channels(token, offset, limit, name), channelsPageShape());
}

Result<json::Printable> SDK::ShowChannelsByThing(const std::string& token, const std::string& thingID,
                                                 std::uint64_t offset, std::uint64_t limit) {
    return typedResult(ChannelsByThing(token, thingID, offset, limit), channelsPageShape());
}

Result<json::Printable> SDK::ShowChannel(const std::string& id, const std::string& token) {
    return typedResult(Channel(id, token), channelShape());
}

Result<json::Printable> SDK::ShowMessages(const std::string& chanName, const std::string& token) {
    return typedResult(ReadMessages(chanName, token), messagesPageShape());
}

Result<json::Printable> SDK::ShowMessagesPage(const std::string& chanName, const std::string& token,
                                              std::uint64_t offset, std::uint64_t limit) {
    return typedResult(ReadMessagesPage(chanName, token, offset, limit), messagesPageShape());
}

Result<json::Printable> SDK::CreateThingsFrom(std::string_view body, const std::string& token) {
    auto records = requestRecords<sdk::Thing>(body);
    if (!records) return fail(records.error());
    return createdResult(CreateThings(*records, token), createdThingsShape());
}

Result<json::Printable> SDK::CreateChannelsFrom(std::string_view body, const std::string& token) {
    auto records = requestRecords<sdk::Channel>(body);
    if (!records) return fail(records.error());
    return createdResult(CreateChannels(*records, token), createdChannelsShape());
}

} // namespace qv::sdk
