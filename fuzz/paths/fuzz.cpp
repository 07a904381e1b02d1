// One document printed by the two ways into the printer: from memory (held as free-form text, then
// printed as a document) and from its body (received in pieces, checked, then printed as it
// stands). The first byte picks the layout, the colour and how the body is cut into pieces; the
// rest is the document. Both print the same bytes, or both refuse the text with the same error;
// only a number beyond a double's range, which free-form text refuses, is printed by the body alone.
#include "fuzz/fuzz.h"

#include "pkg/json/body.h"
#include "pkg/json/json.h"
#include "pkg/json/print.h"
#include "pkg/json/raw.h"

#include <string>

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const json::Style style{.colour = (data[0] & 1) != 0,
                            .spacing = (data[0] & 2) != 0 ? json::Spacing::Compact : json::Spacing::Pretty};
    const std::size_t stride = (data[0] >> 2) + 1u;
    const std::string text(fuzz::text(data + 1, size - 1));

    std::string from_memory;
    auto doc = json::RawJson::from_text(text, "doc");
    if (doc) {
        if (Error e = json::print(*doc, {from_memory}, style)) from_memory = "error: " + e.text();
    } else if (doc.error().text() == "json: key \"doc\": number out of range") {
        return 0;
    } else {
        from_memory = "error: " + doc.error().text();
    }

    std::string from_body;
    json::BodyReceiver receiver;
    for (std::size_t at = 0; at < text.size(); at += stride)
        receiver.write(text.data() + at, std::min(stride, text.size() - at));
    auto body = receiver.finish();
    if (body) {
        std::string spilled;
        json::print(*body, {},
                    {from_body, 64,
                     [&](std::string& s) {
                         spilled += s;
                         s.clear();
                     }},
                    style);
        from_body = spilled + from_body;
    } else {
        from_body = "error: " + body.error().text();
    }
    fuzz::check(from_body == from_memory, "a document prints from its body as from memory",
                text + "\n---- from memory:\n" + from_memory + "\n---- from its body:\n" + from_body);
    return 0;
}
