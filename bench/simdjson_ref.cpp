// The benchmark's reference printer: reads a JSON body on standard input, parses it with simdjson's
// DOM and prints it as the client prints a record (an empty line, the value sorted by key and
// indented by two blanks, two line breaks), uncoloured. Its output is compared with the client's.
//
// Usage: qv-bench-simdjson [MEMBER]   (MEMBER: print only that member of the top-level object)
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Reads the whole of standard input, parses it into a DOM, narrows it to one member if asked, and
// walks the tree recursively. The functions append their text to this one shared buffer, which
// goes to standard output when it reaches 1 MiB and once more at the end, so main's last flush is
// needed for the tail.
std::string out;

// write may take just part of the buffer, so the rest is offered again. After an error the
// remainder is dropped, as the buffer is cleared either way.
void flush() {
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    out.clear();
}

void write_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    out += '"';
}

// ECMAScript's Number::toString of a finite double, as the client writes numbers.
void write_double(double d) {
    // Negative zero also compares equal to 0 and loses its sign here.
    if (d == 0) {
        out += '0';
        return;
    }
    char buf[32];
    // Without a precision to_chars gives the shortest digits that read back as the same double, so
    // 150 comes as 1.5e+02. The loop below gathers the digits "15" without the point, and the
    // exponent, which has a sign in this format, gives 2.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[24];
    int k = 0;
    for (; p < r.ptr && *p != 'e'; ++p)
        if (*p != '.') digits[k++] = *p;
    ++p;
    bool negative = *p == '-';
    ++p;
    int exp = 0;
    for (; p < r.ptr; ++p)
        exp = exp * 10 + (*p - '0');
    if (negative) exp = -exp;
    // n is the place of the decimal point counted from the first digit. 150 has k = 2 and n = 3
    // and gets one zero appended; 1.25 has n = 1 and is split after the first digit; 0.00015 has n
    // = -3 and gets three zeros after "0."; 1e21 has n = 22 and keeps its exponent.
    const int n = exp + 1;
    if (k <= n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(k));
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits + n, static_cast<std::size_t>(k - n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(digits, static_cast<std::size_t>(k));
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(k - 1));
        }
        out += exp < 0 ? "e-" : "e+";
        out += std::to_string(exp < 0 ? -exp : exp);
    }
}

void newline(std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
}

void print(simdjson::dom::element e, std::size_t depth) {
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::OBJECT: {
        std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
        simdjson::dom::object o;
        if (e.get_object().get(o)) return;
        for (auto [k, v] : o)
            members.emplace_back(k, v);
        if (members.empty()) {
            out += "{}";
            return;
        }
        // A DOM object keeps its members in document order, so they are sorted here, by bytes. The
        // stable sort leaves members with equal keys in the order of the input.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0) out += ',';
            newline(depth + 1);
            write_string(members[i].first);
            out += ": ";
            print(members[i].second, depth + 1);
        }
        newline(depth);
        out += '}';
        break;
    }
    case element_type::ARRAY: {
        simdjson::dom::array a;
        if (e.get_array().get(a)) return;
        if (a.begin() == a.end()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (auto v : a) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            print(v, depth + 1);
        }
        newline(depth);
        out += ']';
        break;
    }
    case element_type::STRING:
        // The type has been checked by the switch, so the unchecked accessors here and below
        // cannot meet another type.
        write_string(e.get_string().value_unsafe());
        break;
    case element_type::INT64:
        out += std::to_string(e.get_int64().value_unsafe());
        break;
    case element_type::UINT64:
        out += std::to_string(e.get_uint64().value_unsafe());
        break;
    case element_type::DOUBLE:
        write_double(e.get_double().value_unsafe());
        break;
    case element_type::BOOL:
        out += e.get_bool().value_unsafe() ? "true" : "false";
        break;
    case element_type::NULL_VALUE:
        out += "null";
        break;
    }
    // Checked after nested values too, so a large document is written in pieces instead of being
    // held as text in full.
    if (out.size() >= (1u << 20)) flush();
}

} // namespace

int main(int argc, char** argv) {
    std::string body;
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) break;
        body.append(chunk, static_cast<std::size_t>(n));
    }
    simdjson::dom::parser parser;
    // simdjson may read a little past the end of its input, so the text is copied into a padded
    // buffer. Swapping with an empty string then frees the first copy, which clear() would not
    // promise.
    simdjson::padded_string padded(body);
    std::string().swap(body);
    simdjson::dom::element doc;
    if (auto err = parser.parse(padded).get(doc)) {
        std::fprintf(stderr, "qv-bench-simdjson: %s\n", simdjson::error_message(err));
        return 1;
    }
    if (argc > 1) {
        // The parser owns the tree, so doc stays valid when it is replaced by one of its own
        // members. A missing member, or a top level that is no object, ends in the error branch.
        if (auto err = doc.at_key(argv[1]).get(doc)) {
            std::fprintf(stderr, "qv-bench-simdjson: %s\n", simdjson::error_message(err));
            return 1;
        }
    }
    out += '\n';
    print(doc, 0);
    out += "\n\n";
    flush();
    return 0;
}
