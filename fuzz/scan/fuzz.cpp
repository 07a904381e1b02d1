// The one-pass check of a received text against parse's own grammar: the first byte picks how the
// text is cut into pieces, the rest is the text. The check is sure of a text only when parse
// accepts it; every width of the scan the processor has (AVX-512, AVX2, SSE2), whole and cut into
// pieces, comes to the verdict and the index of the byte-by-byte reading, which is the one a plain
// pass over the bytes finds.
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

    // The byte-by-byte reading is the reference every wider one is compared against.
    json::Ends ends;
    json::Nexts nexts;
    bool wide = false;
    const bool sure = json::detail::scan_text(whole, ScanWidth::bytes, ends, nexts, wide);
    for (ScanWidth width : json::detail::kScanWidths) {
        if (!json::detail::has_width(width)) continue;
        json::Ends e;
        json::Nexts x;
        bool w = false;
        const bool s = json::detail::scan_text(whole, width, e, x, w);
        fuzz::check(s == sure && (!sure || (e == ends && x == nexts && w == wide)), "every width agrees",
                    whole);
        // The same text as it arrives, cut every `stride` bytes.
        json::Ends ce;
        json::Nexts cx;
        json::detail::Scanner scan(ce, cx, width);
        for (std::size_t at = stride; at < n; at += stride)
            scan.feed(whole.substr(0, at));
        const bool streamed = scan.finish(whole);
        fuzz::check(streamed == sure && (!sure || (ce == ends && cx == nexts && scan.wide_numbers() == wide)),
                    "the text in pieces comes to the same", whole);
    }
    if (!sure) return 0;
    fuzz::check(json::parse(whole).has_value(), "parse accepts what the scan is sure of", whole);
    json::Ends plain_ends;
    json::Nexts plain_nexts;
    json::detail::index_containers(whole, ends.size(), plain_ends, plain_nexts);
    fuzz::check(plain_ends == ends && plain_nexts == nexts, "the index is the plain pass's", whole);
    return 0;
}
