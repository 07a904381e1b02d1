// The JSON form of the normalised SenML record and the package's error values.
#include "pkg/transformers/senml/message.h"

namespace qv::transformers::senml {

const Error errDecode = errors::New("failed to decode senml");
const Error errNormalize = errors::New("failed to normalize senml");

namespace {

// The fields in the order of the encoding.
constexpr std::array<json::Field<Message>, 13> kFields{{
    {"channel", &Message::Channel},
    {"subtopic", &Message::Subtopic},
    {"publisher", &Message::Publisher},
    {"protocol", &Message::Protocol},
    {"name", &Message::Name},
    {"unit", &Message::Unit},
    {"time", &Message::Time},
    {"update_time", &Message::UpdateTime},
    {"value", &Message::Value},
    {"string_value", &Message::StringValue},
    {"data_value", &Message::DataValue},
    {"bool_value", &Message::BoolValue},
    {"sum", &Message::Sum},
}};

} // namespace

const json::Shape& messageShape() {
    static const json::Shape shape("senml message", json::shape_fields(kFields));
    return shape;
}

json::value to_json(const Message& m) {
    return json::to_object(m, kFields);
}

Error from_json(const json::value& v, Message& m) {
    auto rec = json::as_record(v, "senml message");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    return json::decode_fields(**rec, m, kFields);
}

} // namespace qv::transformers::senml
