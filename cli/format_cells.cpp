// The text of cells: what no column may hold raw shown as an escape, csv's quotes, and the width
// of a cell on a terminal.
#include "cli/format_rows.h"
#include "pkg/json/detail.h"

namespace qv::cli {

namespace {

// Appends \u00XX for the byte b.
void hexEscape(std::string& out, unsigned b) {
    constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 15];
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
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

std::string cutToWidth(std::string_view text, std::size_t width) {
    if (displayWidth(text) <= width) return std::string(text);
    if (width == 0) return {};
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        if (starts && ++n == width) break;
        out += text[i];
    }
    return out + "\xE2\x80\xA6";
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
