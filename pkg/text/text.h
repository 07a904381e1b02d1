// Text as every layer handles it: ASCII case (protocol names, header names, URL schemes and JSON
// keys compare without regard to it), and text from outside made safe to show (control bytes
// escaped, credentials in URLs hidden), and text for manual pages. The lowest module holds it, so
// that one rule serves all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

// The byte with A-Z turned into a-z; every other byte as it is, whatever the locale.
constexpr char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with A-Z turned into a-z.
// "1 field", "2 fields": a count and the noun in its number.
std::string count(std::uint64_t n, std::string_view one, std::string_view many);

std::string lower(std::string_view s);
// Equal without regard to ASCII case; other bytes compare as they are.
bool iequals(std::string_view a, std::string_view b);

// Text from outside (a service, a file, the command line) as it may go into one line on a terminal:
// each C0 control (LF, CR and TAB included), DEL, each byte of a C1 control (U+0080 to U+009F) and
// each byte that is not part of valid UTF-8 as \xNN; other text, valid UTF-8 included, as it is.
std::string visible(std::string_view text);

// The URL with any user information (user:password@ or user@) replaced by "[redacted]@", also in a
// URL without a scheme ("alice:pw@host").
std::string redact_url(std::string_view url);

// Where a percent-encoded text comes from: a path segment, where a '%' without two hex digits after
// it is malformed, or a query key or value, where such a '%' stays as it is and '+' is a blank.
enum class Percent { Path, Query };
// The text with each %XX as its byte; nullopt for a malformed path segment.
std::optional<std::string> percent_decode(std::string_view s, Percent where);

// Text for a manual page (roff with the man macros): backslashes as \e, hyphens as \- (so that they
// stay ASCII minus signs, as options are typed), and a control character at the start of a line
// made harmless.
std::string roff(std::string_view text);
// A paragraph of free text for the formatter to fill: each line trimmed, a trailing
// line-continuation backslash dropped, the lines joined by single blanks, then escaped; ends with a
// newline.
std::string roff_paragraph(std::string_view text);

} // namespace qv::text
