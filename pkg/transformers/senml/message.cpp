// The JSON form of the normalised SenML record and the package's error values.
#include "pkg/transformers/senml/message.h"

namespace qv::transformers::senml {

const Error errDecode = errors::New("failed to decode senml");
const Error errNormalize = errors::New("failed to normalize senml");

namespace {

void putTime(json::object& o, std::string_view key, double t) {
    if (t != 0) o.emplace(key, t);
}

template <class T> void putOpt(json::object& o, std::string_view key, const std::optional<T>& v) {
    if (v) o.emplace(key, *v);
}

} // namespace

json::value to_json(const Message& m) {
    json::object o;
    json::put_if(o, "channel", m.Channel);
    json::put_if(o, "subtopic", m.Subtopic);
    json::put_if(o, "publisher", m.Publisher);
    json::put_if(o, "protocol", m.Protocol);
    json::put_if(o, "name", m.Name);
    json::put_if(o, "unit", m.Unit);
    putTime(o, "time", m.Time);
    putTime(o, "update_time", m.UpdateTime);
    putOpt(o, "value", m.Value);
    putOpt(o, "string_value", m.StringValue);
    putOpt(o, "data_value", m.DataValue);
    putOpt(o, "bool_value", m.BoolValue);
    putOpt(o, "sum", m.Sum);
    return o;
}

Error from_json(const json::value& v, Message& m) {
    auto rec = json::as_record(v, "senml message");
    if (!rec) return rec.error();
    if (*rec == nullptr) return {};
    const json::object& o = **rec;
    for (auto [key, field] : {std::pair{"channel", &m.Channel},
                              {"subtopic", &m.Subtopic},
                              {"publisher", &m.Publisher},
                              {"protocol", &m.Protocol},
                              {"name", &m.Name},
                              {"unit", &m.Unit}})
        if (Error e = json::get(o, key, *field)) return e;
    if (Error e = json::get(o, "time", m.Time)) return e;
    if (Error e = json::get(o, "update_time", m.UpdateTime)) return e;
    if (Error e = json::get(o, "value", m.Value)) return e;
    if (Error e = json::get(o, "string_value", m.StringValue)) return e;
    if (Error e = json::get(o, "data_value", m.DataValue)) return e;
    if (Error e = json::get(o, "bool_value", m.BoolValue)) return e;
    return json::get(o, "sum", m.Sum);
}

} // namespace qv::transformers::senml
