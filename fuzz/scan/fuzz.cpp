// The one-pass check of a received text against parse's own grammar: the first byte picks how the
// text is cut into pieces, the rest is the text. The check is sure of a text only when parse
// accepts it; every width of the scan, and every way of cutting the text, comes to the same
// verdict and the same index, which is the one a plain pass over the bytes finds.
#include "fuzz/fuzz.h"

#include "pkg/json/body.h"
#include "pkg/json/json.h"

#include <string>

using namespace qv;
using json::detail::ScanWidth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t stride = data[0] + 1u;
    std::string text(fuzz::text(data + 1, size - 1));
    const std::size_t n = text.size();
    text.append(64, '\0');
    const std::string_view whole(text.data(), n);

    json::Ends ends;
    json::Nexts nexts;
    bool wide = false;
    const bool sure = json::detail::scan_text(whole, ScanWidth::widest, ends, nexts, wide);
    for (ScanWidth width : {ScanWidth::sse2, ScanWidth::bytes}) {
        json::Ends e;
        json::Nexts x;
        bool w = false;
        const bool s = json::detail::scan_text(whole, width, e, x, w);
        fuzz::check(s == sure && (!sure || (e == ends && x == nexts && w == wide)), "every width agrees",
                    whole);
    }
    // The same text as it arrives, cut every `stride` bytes.
    json::Ends e;
    json::Nexts x;
    json::detail::Scanner scan(e, x);
    for (std::size_t at = stride; at < n; at += stride)
        scan.feed(whole.substr(0, at));
    const bool streamed = scan.finish(whole);
    fuzz::check(streamed == sure && (!sure || (e == ends && x == nexts && scan.wide_numbers() == wide)),
                "the text in pieces comes to the same", whole);
    if (!sure) return 0;
    fuzz::check(json::parse(whole).has_value(), "parse accepts what the scan is sure of", whole);
    json::Ends plain_ends;
    json::Nexts plain_nexts;
    json::detail::index_containers(whole, ends.size(), plain_ends, plain_nexts);
    fuzz::check(plain_ends == ends && plain_nexts == nexts, "the index is the plain pass's", whole);
    return 0;
}
