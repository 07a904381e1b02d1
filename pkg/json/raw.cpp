// Free-form JSON as its checked compact text: made from a value of a body, written into request
// bodies.
#include "pkg/json/raw.h"

#include "pkg/json/detail.h"
#include "pkg/json/fields.h"
#include "pkg/json/number.h"
#include "pkg/json/print.h"
#include "pkg/json/walker.h"

#include <algorithm>

namespace qv::json {

void RawJson::write_to(std::string& out) const {
    if (!high_) {
        out += text();
        return;
    }
    // Outside strings the text is copied; each string is written again as write_string writes it.
    const std::string_view t = text_;
    std::string s;
    std::size_t i = 0;
    while (i < t.size()) {
        const std::size_t quote = t.find('"', i);
        if (quote == std::string_view::npos) {
            out.append(t.substr(i));
            break;
        }
        out.append(t.substr(i, quote - i));
        std::size_t end = quote + 1;
        while (t[end] != '"')
            end += t[end] == '\\' ? 2 : 1;
        detail::unescape(t.substr(quote + 1, end - quote - 1), s);
        write_string(out, s);
        i = end + 1;
    }
}

Result<RawJson> RawJson::from_text(std::string_view text, std::string_view key) {
    auto body = body_of(text);
    if (!body) return fail(body.error());
    Decoder d(*body);
    RawJson out;
    if (Error e = d.raw(d.root(), key, out)) return fail(e);
    return out;
}

Error print(const RawJson& v, Output out, Style style) {
    auto body = body_of(v.text());
    if (!body) return body.error();
    print(*body, {}, std::move(out), style);
    return {};
}

void pretty_to(std::string& out, const RawJson& v, bool colour) {
    (void)print(v, {out}, {.colour = colour});
}

RawJson RawJson::string(std::string_view s) {
    RawJson r;
    r.high_ = write_held_string(r.text_, s);
    return r;
}

RawJson held_text(std::string text) {
    RawJson r;
    if (text != "{}") r.text_ = std::move(text);
    r.high_ = std::any_of(r.text_.begin(), r.text_.end(),
                          [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return r;
}

void write_texts(std::string& out, const std::vector<std::string>& l, Form form) {
    out += '[';
    for (std::size_t i = 0; i < l.size(); ++i) {
        if (i > 0) out += ',';
        write_text(out, l[i], form);
    }
    out += ']';
}

// The value at v in the held form, walked with an explicit stack of the open containers (a value
// may nest as deeply as parse allows).
Error Decoder::raw(const BodyValue& v, std::string_view key, RawJson& out) {
    struct Open {
        bool object;
        std::size_t first; // its members (members_) or elements (elements_) from here
        std::size_t count;
        std::size_t next;
        detail::Walker::Mark mark;
    };
    std::vector<Open> open;
    const std::size_t members_before = members_.size();
    const std::size_t elements_before = elements_.size();
    const detail::Walker::Mark mark_before = w_.mark();
    std::string& text = out.text_;
    text.clear();
    bool high = false;
    // Writes the value at x, or opens it.
    auto value = [&](const BodyValue& x) -> Error {
        const char c = w_.first(x);
        if (c == '{' || c == '[') {
            if (w_.empty_container(x)) {
                text += c == '{' ? "{}" : "[]";
                return {};
            }
            Open o{c == '{', 0, 0, 0, w_.mark()};
            if (o.object) {
                o.first = members_.size();
                w_.members(x, members_);
                // Of a repeated key, the last value at the place of the first: sorted by key, the
                // repeats fall together, and the members then go back to their order.
                const auto b = members_.begin() + static_cast<std::ptrdiff_t>(o.first);
                detail::sort_members(members_, o.first);
                std::sort(b, members_.end(),
                          [](const detail::Member& a, const detail::Member& m) { return a.order < m.order; });
                o.count = members_.size() - o.first;
            } else {
                o.first = elements_.size();
                w_.elements(x, [&](const detail::Span& e) { elements_.push_back(e); });
                o.count = elements_.size() - o.first;
            }
            text += c;
            open.push_back(o);
            return {};
        }
        if (c == '"') {
            const detail::Text s = w_.string_now(x);
            if (s.plain) {
                text += '"';
                text += s.s;
                text += '"';
            } else {
                high = write_held_string(text, s.s) || high;
            }
            return {};
        }
        if (detail::is_number(c)) {
            const std::string_view lit = w_.number(x);
            if (!detail::is_integer(lit) && !detail::finite(lit))
                return detail::key_error(key, "number out of range");
            detail::write_number(text, lit);
            return {};
        }
        text += w_.text().substr(x.pos, x.end - x.pos); // true, false, null
        return {};
    };
    Error err = value(v);
    while (!err && !open.empty()) {
        Open& o = open.back();
        if (o.next == o.count) {
            text += o.object ? '}' : ']';
            if (o.object)
                members_.resize(o.first);
            else
                elements_.resize(o.first);
            w_.release(o.mark);
            open.pop_back();
            continue;
        }
        if (o.next++ > 0) text += ',';
        BodyValue x;
        if (o.object) {
            const detail::Member m = members_[o.first + o.next - 1];
            if (m.as_is)
                text += m.quoted();
            else
                high = write_held_string(text, m.key) || high;
            text += ':';
            x = m.value;
        } else {
            x = elements_[o.first + o.next - 1];
        }
        err = value(x);
    }
    if (err) {
        members_.resize(members_before);
        elements_.resize(elements_before);
        w_.release(mark_before);
        text.clear();
        return err;
    }
    if (text == "{}") text.clear();
    out.high_ = high;
    return {};
}

} // namespace qv::json
