// The normalised SenML record in which the message reader returns stored messages, and the values
// declared beside it: the format codes of SenML documents and the error values of SenML handling.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/fields.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::transformers::senml {

// The encoding of a SenML document.
using Format = int;
inline constexpr Format JSON = 1;
inline constexpr Format CBOR = 3;

// The SenML format code of each SenML content type.
inline constexpr std::array<std::pair<std::string_view, Format>, 2> formats{{
    {"application/senml+json", JSON},
    {"application/senml+cbor", CBOR},
}};

// Failures of turning a payload into normalised SenML records.
extern const Error errDecode;
extern const Error errNormalize;

// The ways a SenML pack can be wrong; the development platform refuses packs with their texts.
extern const Error ErrVersionChange;
extern const Error ErrUnsupportedFormat;
extern const Error ErrEmptyName;
extern const Error ErrBadChar;
extern const Error ErrTooManyValues;
extern const Error ErrNoValues;

struct Message {
    std::string Channel;
    std::string Subtopic;
    std::string Publisher;
    std::string Protocol;
    std::string Name;
    std::string Unit;
    double Time = 0;
    double UpdateTime = 0;
    std::optional<double> Value;
    std::optional<std::string> StringValue;
    std::optional<std::string> DataValue;
    std::optional<bool> BoolValue;
    std::optional<double> Sum;
};

// The fields in the order of the encoding.
inline constexpr json::Fields<Message, 13> kMessageFields{{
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
static_assert(json::covers(kMessageFields));

// JSON form: every key left out when empty (texts empty, times exactly zero, optionals absent); a
// present optional is written whatever its value. Decoding: null leaves an optional absent, other
// keys are dropped, a value of the wrong kind is an error naming the key.
json::RawJson to_json(const Message& m);
void write_json(std::string& out, const Message& m, json::Form form = json::Form::Request);
Error from_json(json::Decoder& d, const json::BodyValue& v, Message& m);
// How a message reads from a body (pkg/json/body.h).
const json::Shape& messageShape();

} // namespace qv::transformers::senml
