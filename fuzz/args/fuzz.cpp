// JSON documents typed on the command line, decoded into records as the handlers decode them, and
// the request bodies made from them. The first byte picks the record, the rest is the argument.
// An argument that decodes gives a body that is one JSON object and decodes to the same record.
#include "fuzz/fuzz.h"

#include "cli/cli.h"
#include "pkg/sdk/qvsdk.h"

#include <functional>

using namespace qv;

namespace {

template <class T> void requestBody(std::string_view arg) {
    auto rec = cli::decodeArg<T>(arg, 0);
    if (!rec) {
        fuzz::check(!rec.error().text().empty(), "a decoding error has a text");
        return;
    }
    const std::string body = sdk::encode(*rec);
    auto sent = json::parse(body);
    fuzz::check(sent.has_value() && sent->is_object(), "the body is one JSON object", body);
    auto back = cli::decodeArg<T>(body, 0);
    fuzz::check(back.has_value(), "the body decodes", body);
    const std::string again = sdk::encode(*back);
    // Keys that differed only in invalid UTF-8 are sent alike (U+FFFD) and read back as one member.
    if (body.find("\xEF\xBF\xBD") == std::string::npos)
        fuzz::check(again == body, "the body decodes to the same record", body);
    else
        fuzz::check(sdk::encode(*cli::decodeArg<T>(again, 0)) == again, "the body settles", again);
}

const std::function<void(std::string_view)> kArgs[] = {
    requestBody<sdk::User>,          requestBody<sdk::Thing>,           requestBody<sdk::Channel>,
    requestBody<sdk::ConnectionIDs>, requestBody<sdk::BootstrapConfig>,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view arg = fuzz::text(data + 1, size - 1);
    // "-" and "@PATH" read standard input and files: the command-line target covers those.
    if (arg == "-" || arg.starts_with('@')) return 0;
    const std::size_t n = sizeof kArgs / sizeof kArgs[0];
    kArgs[data[0] % n](arg);
    return 0;
}
