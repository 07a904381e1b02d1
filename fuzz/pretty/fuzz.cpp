// The JSON parser and printers: whatever parses prints, the printed text parses again and prints
// the same, the compact and the pretty writer agree, and colour changes nothing but the SGR pieces.
#include "fuzz/fuzz.h"

#include "pkg/json/json.h"

#include <vector>

using namespace qv;

namespace {

// Number of values in the document (containers and their contents), counted without recursion.
std::size_t count(const json::value& root) {
    std::size_t n = 0;
    std::vector<const json::value*> todo{&root};
    while (!todo.empty()) {
        const json::value* v = todo.back();
        todo.pop_back();
        ++n;
        if (v->is_array())
            for (const auto& e : v->get_array())
                todo.push_back(&e);
        if (v->is_object())
            for (const auto& m : v->get_object())
                todo.push_back(&m.value());
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = json::parse(fuzz::text(data, size));
    if (!v) {
        const std::string msg = v.error().text();
        fuzz::check(msg.starts_with("json: ") && msg.find(" at line ") != std::string::npos,
                    "a parse error names its place", msg);
        return 0;
    }
    std::string pretty;
    json::pretty_to(pretty, *v, false);
    auto again = json::parse(pretty);
    fuzz::check(again.has_value(), "the pretty text parses", pretty);
    std::string pretty2;
    json::pretty_to(pretty2, *again, false);
    // Keys that differ only in invalid UTF-8 print alike and read back as one member.
    if (count(*again) == count(*v))
        fuzz::check(pretty == pretty2, "printing is stable", pretty + "\n----\n" + pretty2);

    auto compact = json::parse(json::serialize(*v));
    fuzz::check(compact.has_value(), "the compact text parses", json::serialize(*v));
    std::string pretty3;
    json::pretty_to(pretty3, *compact, false);
    if (count(*compact) == count(*v))
        fuzz::check(pretty == pretty3, "compact and pretty writers agree", pretty + "\n----\n" + pretty3);

    std::string coloured;
    json::pretty_to(coloured, *v, true);
    fuzz::check(fuzz::strip_sgr(coloured) == pretty, "colour adds only SGR pieces", coloured);
    return 0;
}
