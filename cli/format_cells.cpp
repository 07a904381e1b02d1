// The text of cells: what no column may hold raw shown as an escape, csv's quotes, and the width
// of a cell on a terminal.
#include "cli/format_rows.h"
#include "pkg/json/detail.h"

#include <clocale>
#include <locale.h>
#include <utility>
#include <wchar.h>

namespace qv::cli {

namespace {

// Appends \u00XX for the byte b.
void hexEscape(std::string& out, unsigned b) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// Appends \uXXXX for the code point cp (below U+10000).
void codeEscape(std::string& out, unsigned cp) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(cp >> shift) & 15];
}

// The code point of a valid UTF-8 sequence.
unsigned codePoint(std::string_view seq) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
    switch (seq.size()) {
    case 1:
        return b(0);
    case 2:
        return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
        return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default:
        return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
}

// Format controls, which a terminal does not show but obeys: they reorder the text around them
// (bidirectional marks, embeddings, overrides and isolates) or hide between characters (zero-width
// characters, the byte order mark). A table, read by people, shows them as escapes.
bool formatControl(unsigned cp) {
    return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

// A locale whose character widths are Unicode's (East Asian wide two, combining marks zero), made
// once; none where the C library has no UTF-8 locale.
locale_t utf8Locale() {
    static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return l;
}

// How many columns a terminal gives the character cp.
std::size_t columnsOf(unsigned cp) {
    if (cp < 0x80) return 1;
    const locale_t l = utf8Locale();
    if (l == locale_t{}) return 1;
    const locale_t before = uselocale(l);
    const int w = wcwidth(static_cast<wchar_t>(cp));
    uselocale(before);
    // Characters the table does not know (-1) take one column, as terminals give them.
    return w < 0 ? 1 : static_cast<std::size_t>(w);
}

// The next character of valid UTF-8 text from `i` on: its length, and its columns.
std::pair<std::size_t, std::size_t> nextChar(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {1, 1};
    const int len = json::detail::utf8_sequence(text, i);
    if (len < 0) return {static_cast<std::size_t>(-len), 1};
    return {static_cast<std::size_t>(len),
            columnsOf(codePoint(text.substr(i, static_cast<std::size_t>(len))))};
}

} // namespace

void appendCell(std::string& out, std::string_view text, OutputKind f) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            // A run that stands as it is.
            std::size_t j = i + 1;
            while (j < text.size()) {
                const auto d = static_cast<unsigned char>(text[j]);
                if (d < 0x20 || d >= 0x7F || d == '\\') break;
                ++j;
            }
            out.append(text.substr(i, j - i));
            i = j;
            continue;
        }
        if (c == '\\') {
            out += f == OutputKind::tsv ? "\\\\" : "\\";
            ++i;
            continue;
        }
        if (c == '\t' || c == '\n' || c == '\r') {
            if (f == OutputKind::csv) {
                out += static_cast<char>(c);
            } else {
                out += '\\';
                out += c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
            }
            ++i;
            continue;
        }
        if (c < 0x80) {
            hexEscape(out, c); // the other controls and DEL
            ++i;
            continue;
        }
        const int len = json::detail::utf8_sequence(text, i);
        if (len < 0) {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
            continue;
        }
        const std::string_view seq = text.substr(i, static_cast<std::size_t>(len));
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0) {
            hexEscape(out, static_cast<unsigned char>(seq[1])); // U+0080 to U+009F
        } else if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9") {
            out += seq[2] == '\xA8' ? "\\u2028" : "\\u2029";
        } else if (f == OutputKind::table && formatControl(codePoint(seq))) {
            codeEscape(out, codePoint(seq));
        } else {
            out.append(seq);
        }
        i += static_cast<std::size_t>(len);
    }
}

void appendCsvCell(std::string& out, std::string_view cell, bool alone) {
    const bool quote = cell.find_first_of(",\"\r\n") != std::string_view::npos || (alone && cell.empty());
    if (!quote) {
        out += cell;
        return;
    }
    out += '"';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::size_t displayWidth(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto [len, columns] = nextChar(text, i);
        n += columns;
        i += len;
    }
    return n;
}

std::string cutToWidth(std::string_view text, std::size_t width) {
    if (displayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    // The characters that fit in width - 1 columns, then the ellipsis.
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        const auto [len, columns] = nextChar(text, i);
        if (n + columns > width - 1) break;
        n += columns;
        i += len;
    }
    return std::string(text.substr(0, i)) + "\xE2\x80\xA6";
}

void appendCellText(std::string& out, const json::Cell& c, OutputKind f) {
    using Kind = json::Cell::Kind;
    switch (c.kind) {
    case Kind::Absent:
    case Kind::Null:
        return;
    case Kind::Plain:
    case Kind::Number:
    case Kind::Bool:
        out += c.text; // nothing to escape in any format
        return;
    case Kind::String:
    case Kind::Json:
        appendCell(out, c.text, f);
        return;
    }
}

} // namespace qv::cli
