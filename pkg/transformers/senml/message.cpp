// The JSON form of the normalised SenML record and the error values of SenML handling.
#include "pkg/transformers/senml/message.h"

namespace qv::transformers::senml {

// One table, kFields, pairs each JSON key with its Message member, and the shape, the encoder, the
// printer and the decoder all take it, so a field added there reaches the four together.
const Error errDecode = errors::New("failed to decode senml");
const Error errNormalize = errors::New("failed to normalize senml");

const Error ErrVersionChange = errors::PlainError("version change");
const Error ErrUnsupportedFormat = errors::PlainError("unsupported format");
const Error ErrEmptyName = errors::PlainError("empty name");
const Error ErrBadChar = errors::PlainError("invalid char");
const Error ErrTooManyValues = errors::PlainError("more than one value in the record");
const Error ErrNoValues = errors::PlainError("no value or sum field found");

const json::Shape& messageShape() {
    static const json::Shape shape("senml message", json::shape_fields(kMessageFields));
    return shape;
}

json::RawJson to_json(const Message& m) {
    return json::to_raw(m, kMessageFields);
}

void write_json(std::string& out, const Message& m, json::Form form) {
    json::write_fields(out, m, kMessageFields, form);
}

Error from_json(json::Decoder& d, const json::BodyValue& v, Message& m) {
    return json::decode_record(d, v, "senml message", m, kMessageFields);
}

} // namespace qv::transformers::senml
