// Response bodies checked as they arrive and printed from their text, against the typed records:
// the first byte picks the record and the colour, the second how the body is cut into pieces, the
// rest is the body. Both ways print the same bytes, or fail with the same error.
#include "fuzz/fuzz.h"

#include "tests/support/body_compare.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto kind = static_cast<bodycmp::Kind>(data[0] % 4);
    const bool colour = (data[0] & 4) != 0;
    const std::size_t stride = data[1] + 1u;
    const std::string body(fuzz::text(data + 2, size - 2));
    std::vector<std::size_t> cuts;
    for (std::size_t at = stride; at < body.size(); at += stride)
        cuts.push_back(at);
    const std::string want = bodycmp::typed(kind, body, colour);
    const std::string got = bodycmp::streamed(kind, body, cuts, colour);
    fuzz::check(got == want, "the body prints as its records do",
                body + "\n---- records:\n" + want + "\n---- body:\n" + got);
    return 0;
}
