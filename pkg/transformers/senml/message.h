// The normalised SenML record in which the message reader returns stored messages.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "senml/senml.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv::transformers::senml {

// The SenML format code of each SenML content type.
inline constexpr std::array<std::pair<std::string_view, qv::senml::Format>, 2> formats{{
    {"application/senml+json", qv::senml::JSON},
    {"application/senml+cbor", qv::senml::CBOR},
}};

// Failures of turning a payload into normalised SenML records.
extern const Error errDecode;
extern const Error errNormalize;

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

// JSON form: every key left out when empty (texts empty, times exactly zero, optionals absent); a
// present optional is written whatever its value. Decoding: null leaves an optional absent, other
// keys are dropped, a value of the wrong kind is an error naming the key.
json::value to_json(const Message& m);
Error from_json(const json::value& v, Message& m);
// How a message reads from a body (pkg/json/body.h).
const json::Shape& messageShape();

} // namespace qv::transformers::senml
