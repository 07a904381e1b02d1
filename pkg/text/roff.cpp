#include "pkg/text/text.h"

namespace qv::text {

// Escapes text for roff: backslashes, hyphens (so they stay ASCII minus signs, as options and
// commands are typed), and a control character at the start of a line.
std::string roff(std::string_view text) {
    std::string out;
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        line_start = c == '\n';
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    return out;
}

// A paragraph of free text, filled by the formatter: each line of the text trimmed, a trailing
// line-continuation backslash dropped, the lines joined by single blanks.
std::string roff_paragraph(std::string_view text) {
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (nl != std::string_view::npos && line.ends_with('\\')) line.remove_suffix(1);
        while (!line.empty() && line.back() == ' ')
            line.remove_suffix(1);
        if (!line.empty()) joined += (joined.empty() ? "" : " ") + std::string(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return roff(joined) + "\n";
}

} // namespace qv::text
