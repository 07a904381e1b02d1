// The normalised SenML record in which the message reader returns stored messages.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/json.h"

#include <optional>
#include <string>

namespace qv::transformers::senml {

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

// JSON form: every key left out when empty (texts empty, times exactly zero, optionals absent).
json::value to_json(const Message& m);
Error from_json(const json::value& v, Message& m);

} // namespace qv::transformers::senml
