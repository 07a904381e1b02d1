// Pretty printing: one writer for every output, driven by a caller's records or by a document.
#include "pkg/json/detail.h"
#include "pkg/json/json.h"

#include <algorithm>

namespace qv::json {

using detail::utf8_sequence;
using detail::write_int;
using detail::write_scalar;
using detail::write_uint;

namespace {

using detail::kReset;

std::string_view colour_of(kind k) {
    switch (k) {
    case kind::string:
        return detail::kString;
    case kind::int64:
    case kind::uint64:
    case kind::double_:
        return detail::kNumber;
    case kind::bool_:
        return detail::kBool;
    case kind::null:
        return detail::kNull;
    default:
        return {};
    }
}

} // namespace

void detail::write_key(std::string& out, std::string_view key, bool colour) {
    if (colour) out += kKey;
    write_string(out, key);
    out += kKeyEnd[colour];
}

std::string_view detail::shown_key(std::string_view key, std::string& buf) {
    std::size_t i = 0;
    while (i < key.size()) {
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            ++i;
            continue;
        }
        int len = utf8_sequence(key, i);
        if (len < 0) break;
        i += static_cast<std::size_t>(len);
    }
    if (i == key.size()) return key;
    buf.assign(key.substr(0, i));
    while (i < key.size()) {
        if (static_cast<unsigned char>(key[i]) < 0x80) {
            buf += key[i++];
            continue;
        }
        int len = utf8_sequence(key, i);
        if (len < 0) {
            buf += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        } else {
            buf.append(key.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        }
    }
    return buf;
}

namespace {

using detail::shown_key;

// Sorts an object's members for printing: keys compared as they are shown, invalid UTF-8 as U+FFFD,
// so the printed keys come out in byte order. Members are stored contiguously, so their addresses
// break ties between equal keys in stored order: a stable order without the buffer that stable_sort
// would allocate.
void sort_members(std::vector<const boost::json::key_value_pair*>::iterator begin,
                  std::vector<const boost::json::key_value_pair*>::iterator end) {
    using member = boost::json::key_value_pair;
    // Keys that are valid UTF-8 are shown as they are (shown_key returns them themselves): when all
    // are, they are compared directly, without looking at each again in every comparison.
    const bool as_stored = std::all_of(begin, end, [](const member* m) {
        std::string buf;
        return shown_key(m->key(), buf).data() == m->key().data();
    });
    if (as_stored) {
        std::sort(begin, end, [](const member* a, const member* b) {
            int c = a->key().compare(b->key());
            return c < 0 || (c == 0 && a < b);
        });
        return;
    }
    std::sort(begin, end, [](const member* a, const member* b) {
        std::string ta, tb;
        int c = shown_key(a->key(), ta).compare(shown_key(b->key(), tb));
        return c < 0 || (c == 0 && a < b);
    });
}

} // namespace

void pretty_to(std::string& out, const value& root, bool colour) {
    PrettyWriter(out, colour).value(root);
}

void pretty_to(std::string& out, const value& root, bool colour, std::size_t spill_at,
               const std::function<void(std::string&)>& spill) {
    PrettyWriter(out, colour, spill_at, spill).value(root);
}

PrettyWriter::PrettyWriter(std::string& out, bool colour, std::size_t spill_at,
                           std::function<void(std::string&)> spill)
    : out_(out), colour_(colour), spill_at_(spill_at), spill_(std::move(spill)) {}

void PrettyWriter::newline(std::size_t depth, bool comma) {
    out_ += detail::line_start(pad_, depth, comma);
}

void PrettyWriter::next_value() {
    if (levels_.empty() || levels_.back().is_object) return; // key() wrote what precedes it
    Level& l = levels_.back();
    newline(levels_.size(), l.count++ > 0);
}

void PrettyWriter::begin_object() {
    next_value();
    out_ += '{';
    levels_.push_back({true, 0});
}

void PrettyWriter::begin_array() {
    next_value();
    out_ += '[';
    levels_.push_back({false, 0});
}

void PrettyWriter::end() {
    Level l = levels_.back();
    levels_.pop_back();
    // An empty container stays on one line: {} or [].
    if (l.count > 0) newline(levels_.size());
    out_ += l.is_object ? '}' : ']';
}

void PrettyWriter::key(std::string_view k) {
    Level& l = levels_.back();
    newline(levels_.size(), l.count++ > 0);
    detail::write_key(out_, k, colour_);
}

void PrettyWriter::value(const json::value& v) {
    walk(&v, nullptr);
}

void PrettyWriter::object(const json::object& o) {
    walk(nullptr, &o);
}

namespace {

using Member = boost::json::key_value_pair;

// Walks the value v, or else the object o, members sorted by key, telling `w` what comes: its
// begin_object, begin_array, key and end, and `scalar` for anything else. Open containers are kept
// on an explicit stack so that deep documents stay off the call stack. An object's members, sorted,
// live in `members` as the range [first, first + count), released when the object closes (the list
// grows and shrinks as a stack).
template <class W, class S>
void walk_value(const json::value* v, const json::object* o, W& w, std::vector<const Member*>& members,
                S&& scalar) {
    struct Frame {
        const json::value* array; // null: an object, whose members are in members
        std::size_t next;
        std::size_t first;
        std::size_t count;
    };
    std::vector<Frame> stack;
    const auto open_object = [&](const json::object& obj) {
        std::size_t first = members.size();
        for (const Member& m : obj)
            members.push_back(&m);
        sort_members(members.begin() + static_cast<std::ptrdiff_t>(first), members.end());
        stack.push_back({nullptr, 0, first, obj.size()});
        w.begin_object();
    };
    const auto open = [&](const json::value& x) {
        if (x.is_object()) {
            open_object(x.get_object());
        } else if (x.is_array()) {
            stack.push_back({&x, 0, 0, x.get_array().size()});
            w.begin_array();
        } else {
            scalar(x);
        }
    };
    if (o != nullptr)
        open_object(*o);
    else
        open(*v);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.count) {
            if (f.array == nullptr) {
                const Member* m = members[f.first + f.next++];
                w.key(m->key());
                open(m->value());
            } else {
                open(f.array->get_array()[f.next++]);
            }
            continue;
        }
        if (f.array == nullptr) members.resize(f.first);
        stack.pop_back();
        w.end();
    }
}

} // namespace

void PrettyWriter::walk(const json::value* v, const json::object* o) {
    walk_value(v, o, *this, members_, [this](const json::value& x) { scalar(x); });
}

void walk(const value& v, Events& events) {
    std::vector<const Member*> members;
    std::string text;
    walk_value(&v, nullptr, events, members, [&](const json::value& x) {
        if (x.is_string() && !is_big_integer(x)) return events.string(x.get_string());
        if (x.is_bool()) return events.boolean(x.get_bool());
        if (x.is_null()) return events.null();
        text.clear();
        write_scalar(text, x);
        events.number_text(text);
    });
}

void PrettyWriter::open_scalar(kind k) {
    next_value();
    if (colour_) out_ += colour_of(k);
}

void PrettyWriter::close_scalar() {
    if (colour_) out_ += kReset;
    if (spill_ && out_.size() >= spill_at_) spill_(out_);
}

void PrettyWriter::scalar(const json::value& v) {
    open_scalar(is_big_integer(v) ? kind::double_ : v.kind());
    write_scalar(out_, v);
    close_scalar();
}

void PrettyWriter::string(std::string_view s) {
    open_scalar(kind::string);
    write_string(out_, s);
    close_scalar();
}

void PrettyWriter::number(double d) {
    open_scalar(kind::double_);
    write_double(out_, d);
    close_scalar();
}

void PrettyWriter::number(std::uint64_t n) {
    open_scalar(kind::uint64);
    write_uint(out_, n);
    close_scalar();
}

void PrettyWriter::number(std::int64_t n) {
    open_scalar(kind::int64);
    write_int(out_, n);
    close_scalar();
}

void PrettyWriter::number_text(std::string_view text) {
    open_scalar(kind::double_);
    out_ += text;
    close_scalar();
}

void PrettyWriter::boolean(bool b) {
    open_scalar(kind::bool_);
    out_ += b ? "true" : "false";
    close_scalar();
}

void PrettyWriter::null() {
    open_scalar(kind::null);
    out_ += "null";
    close_scalar();
}

} // namespace qv::json
