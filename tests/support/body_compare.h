// Bodies printed two ways, for the tests and the fuzz target that compare them: through the typed
// records (decoded, encoded again and printed as a document in memory) and from the body by the
// record's shape, received in pieces. Both must print the same bytes or fail with the same error.
#pragma once

#include "pkg/json/print.h"
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <string>
#include <vector>

namespace qv::bodycmp {

enum class Kind { ThingsPage, MessagesPage, Thing, CreatedThings };

inline const json::Shape& shapeOf(Kind k) {
    switch (k) {
    case Kind::ThingsPage:
        return sdk::thingsPageShape();
    case Kind::MessagesPage:
        return sdk::messagesPageShape();
    case Kind::Thing:
        return sdk::thingShape();
    case Kind::CreatedThings:
        return sdk::createdThingsShape();
    }
    return sdk::thingsPageShape();
}

// What the typed records print for the body (or its error), coloured or not.
inline std::string typed(Kind k, const std::string& body, bool colour) {
    const auto show = [&](auto decoded, auto form) -> std::string {
        if (!decoded) return "error: " + decoded.error().text();
        std::string out;
        if (Error e = json::print(form(*decoded), {out}, {.colour = colour})) return "error: " + e.text();
        return out;
    };
    const auto record = [](const auto& r) { return sdk::to_json(r); };
    switch (k) {
    case Kind::ThingsPage:
        return show(sdk::decode<sdk::ThingsPage>(body), record);
    case Kind::MessagesPage:
        return show(sdk::decode<sdk::MessagesPage>(body), record);
    case Kind::Thing:
        return show(sdk::decode<sdk::Thing>(body), record);
    case Kind::CreatedThings:
        return show(sdk::decode<sdk::createThingsRes>(body), [](const auto& r) {
            std::string a = "[";
            for (std::size_t i = 0; i < r.Things.size(); ++i) {
                if (i > 0) a += ',';
                sdk::write_json(a, r.Things[i], json::Form::Print);
            }
            a += ']';
            return json::held_text(std::move(a));
        });
    }
    return {};
}

// The body in pieces that end at `cuts` (offsets in increasing order), checked (by the scanner's
// width named) and printed.
inline std::string streamed(Kind k, const std::string& body, const std::vector<std::size_t>& cuts,
                            bool colour, json::detail::ScanWidth width = json::detail::ScanWidth::widest) {
    json::BodyReceiver receiver(width);
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (!receiver.write(body.data() + from, cut - from)) return "out of memory";
        from = cut;
    }
    if (!receiver.write(body.data() + from, body.size() - from)) return "out of memory";
    auto checked = receiver.finish();
    if (!checked) return "error: " + checked.error().text();
    const json::BodyView view{&shapeOf(k), k == Kind::CreatedThings};
    if (Error e = json::check(*checked, view)) return "error: " + e.text();
    std::string out;
    // A tiny spill threshold: the output goes out after every value, as a long listing does.
    std::string spilled;
    json::print(*checked, view,
                {out, 1,
                 [&](std::string& s) {
                     spilled += s;
                     s.clear();
                 }},
                {.colour = colour});
    return spilled + out;
}

} // namespace qv::bodycmp
