// The service's explanation of a refusal, taken from the body of the response.
#include "pkg/sdk/qvsdk.h"

#include <gtest/gtest.h>

namespace qv::sdk {
namespace {

http::Response response(std::string type, std::string body) {
    http::Response r{.status = 409, .body = std::move(body)};
    // An empty type adds no header at all, which is how the rows "without a type" are made.
    if (!type.empty()) r.headers.emplace_back("Content-Type", std::move(type));
    return r;
}

TEST(ServiceReason, TakenFromTheBodyByItsKind) {
    const std::string long_text(600, 'x');
    // An empty `want` means that no explanation is found. A string "error" wins over "message",
    // which is used when "error" is of another kind. The 512-byte limit works in two ways: plain
    // text of 513 bytes is dropped whole, while a JSON member of 600 bytes is cut to 512 and gets
    // an ellipsis. A body typed as HTML gives nothing, even when it is valid JSON.
    const struct {
        const char* name;
        std::string type, body, want;
    } cases[] = {
        {"error member", "application/json", R"({"error":"entity already exists","message":"m"})",
         "entity already exists"},
        {"message member", "application/json", R"({"message":"bad name","code":3})", "bad name"},
        {"error not a string", "application/json", R"({"error":{"x":1},"message":"m"})", "m"},
        {"error a number too long for 64 bits", "application/json",
         R"({"error":123456789012345678901234,"message":"m"})", "m"},
        {"JSON with another type", "text/plain", R"({"error":"e"})", "e"},
        {"JSON without a type", "", R"({"error":"e"})", "e"},
        {"parameters and case of the type", "Text/Plain; charset=utf-8", "  not allowed\n", "not allowed"},
        {"empty member", "application/json", R"({"error":""})", ""},
        {"object without either", "application/json", R"({"errors":["a"]})", ""},
        {"array", "application/json", R"(["e"])", ""},
        {"plain text of 512 bytes", "text/plain", std::string(512, 'p'), std::string(512, 'p')},
        {"plain text over 512 bytes", "text/plain", std::string(513, 'p'), ""},
        {"plain text without its type", "", "reason", ""},
        {"HTML", "text/html", "<html><body>Conflict</body></html>", ""},
        {"HTML with an error member", "text/html", R"({"error":"e"})", ""},
        {"other type", "application/octet-stream", "reason", ""},
        {"no body", "text/plain", "", ""},
        {"long member", "application/json", R"({"error":")" + long_text + "\"}",
         std::string(512, 'x') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(serviceReason(response(c.type, c.body)), c.want);
    }
}

TEST(ServiceReason, CutOnACharacterBoundary) {
    // "€" is three bytes; one starting at byte 511 would be split by a cut at 512.
    const std::string text = std::string(511, 'a') + "\u20ac" + "tail";
    // The euro sign takes bytes 511 to 513, so the cut moves back to 511 and the ellipsis follows.
    EXPECT_EQ(cutReason(text), std::string(511, 'a') + "\u2026");
    // 510 + 3 = 513 bytes, one too many: the whole character goes, not just its last byte.
    EXPECT_EQ(cutReason(std::string(510, 'a') + "\u20ac"), std::string(510, 'a') + "\u2026");
    // 509 + 3 = 512 bytes fits exactly, so nothing is cut and no ellipsis is added.
    EXPECT_EQ(cutReason(std::string(509, 'a') + "\u20ac"), std::string(509, 'a') + "\u20ac");
    EXPECT_EQ(cutReason(""), "");
}

TEST(ServiceReason, TheRequestCredentialIsRedacted) {
    auto r = response("application/json", R"({"error":"token tok-1 expired; tok-1 unknown"})");
    // Both occurrences are replaced, not just the first. The next check shows that the text stays
    // as it is when no credential is passed.
    EXPECT_EQ(serviceReason(r, "tok-1"), "token [redacted] expired; [redacted] unknown");
    EXPECT_EQ(serviceReason(r), "token tok-1 expired; tok-1 unknown");
}

TEST(ServiceReason, RidesOnTheStatusErrorOnly) {
    auto r = response("application/json", R"({"error":"exists"})");
    // This is the reason phrase of the status line, which goes into the error's text. The
    // explanation from the body is kept apart, in `reason()`.
    r.reason = "Conflict";
    Error e = statusError(ErrFailedCreation, r);
    EXPECT_EQ(e.text(), "failed to create entity : 409 Conflict");
    EXPECT_EQ(e.reason(), "exists");
    // A body that was cut short explains nothing.
    r.body_error = errors::PlainError("transfer closed");
    // The body still holds the same complete JSON, so it is `body_error` alone that suppresses the
    // explanation.
    EXPECT_EQ(statusError(ErrFailedCreation, r).reason(), "");
}

} // namespace
} // namespace qv::sdk
