// Bodies printed two ways, for the tests and the fuzz target that compare them: through the typed
// records (decode, then pretty-print) and through the body reader, fed in pieces.
#pragma once

#include "pkg/json/body.h"
#include "pkg/sdk/entities.h"
#include "pkg/sdk/qvsdk.h"

#include <string>
#include <vector>

namespace qv::bodycmp {

enum class Kind { ThingsPage, MessagesPage, Thing, CreatedThings };

inline const json::Shape& shapeOf(Kind k) {
    static const json::Shape things("things page",
                                    sdk::pageFields("things", sdk::thingShape(), json::ListRule::Null));
    static const json::Shape messages(
        "messages page",
        sdk::pageFields("messages", transformers::senml::messageShape(), json::ListRule::LeftOut));
    static const json::Shape created("created things",
                                     {{"things", json::FieldKind::List, &sdk::thingShape()}});
    switch (k) {
    case Kind::ThingsPage:
        return things;
    case Kind::MessagesPage:
        return messages;
    case Kind::Thing:
        return sdk::thingShape();
    case Kind::CreatedThings:
        return created;
    }
    return things;
}

// What the typed path prints for the body (or its error), coloured or not.
inline std::string typed(Kind k, const std::string& body, bool colour) {
    std::string out;
    json::PrettyWriter w(out, colour);
    const auto show = [&](auto decoded, auto print) {
        if (!decoded) return "error: " + decoded.error().text();
        print(*decoded);
        return out;
    };
    switch (k) {
    case Kind::ThingsPage:
        return show(sdk::decode<sdk::ThingsPage>(body), [&](const auto& p) { sdk::pretty(w, p); });
    case Kind::MessagesPage:
        return show(sdk::decode<sdk::MessagesPage>(body), [&](const auto& p) { sdk::pretty(w, p); });
    case Kind::Thing:
        return show(sdk::decode<sdk::Thing>(body), [&](const auto& t) { sdk::pretty(w, t); });
    case Kind::CreatedThings:
        return show(sdk::decode<sdk::createThingsRes>(body), [&](const auto& r) {
            w.begin_array();
            for (const auto& t : r.Things)
                sdk::pretty(w, t);
            w.end();
        });
    }
    return {};
}

// The body in pieces that end at `cuts` (offsets in increasing order), checked and printed.
inline std::string streamed(Kind k, const std::string& body, const std::vector<std::size_t>& cuts,
                            bool colour) {
    json::BodyReader reader;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (!reader.write(body.data() + from, cut - from)) return "out of memory";
        from = cut;
    }
    if (!reader.write(body.data() + from, body.size() - from)) return "out of memory";
    auto checked = reader.finish();
    if (!checked) return "error: " + checked.error().text();
    const json::BodyView view{&shapeOf(k), k == Kind::CreatedThings};
    if (Error e = json::check(*checked, view)) return "error: " + e.text();
    std::string out;
    // A tiny spill threshold: the output goes out after every value, as a long listing does.
    std::string spilled;
    json::print(*checked, view, out, colour, 1, [&](std::string& s) {
        spilled += s;
        s.clear();
    });
    return spilled + out;
}

} // namespace qv::bodycmp
