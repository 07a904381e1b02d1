// The row reader: each entry's chosen members, read from the record's field spans (the record
// reader's index of the entry) and shown as the printer shows them.
#include "pkg/json/rows.h"

#include "pkg/json/body_printer.h"

namespace qv::json {

namespace detail {

namespace {

class RowReader : public RecordReader {
  public:
    RowReader(const Body& body, std::span<const CellPath> paths)
        : RecordReader(body), body_(body), paths_(paths), cells_(paths.size()), texts_(paths.size()) {}

    void rows(const BodyView& view, bool list, Rows& out) {
        if (!list) return row(w_.root(), *view.shape, out);
        const std::size_t first = members_.size();
        if (const Member* m = list_member(*view.shape, first)) {
            const Shape& element = *view.shape->fields.front().element;
            w_.elements(m->value, [&](At e) { row(e, element, out); });
        }
        members_.resize(first);
    }

  private:
    static constexpr std::uint8_t kNone = 0xFF;

    // The field of a shape that each path starts with (kNone: no field), and for a path with
    // alternatives, the field of each alternative.
    struct Fields {
        const Shape* shape = nullptr;
        std::vector<std::uint8_t> first;
        std::vector<std::vector<std::uint8_t>> alternatives;
    };

    const Fields& fields_of(const Shape& shape) {
        if (fields_.shape == &shape) return fields_;
        const auto field = [&](std::string_view key) {
            for (std::size_t i = 0; i < shape.fields.size(); ++i)
                if (shape.fields[i].key == key) return static_cast<std::uint8_t>(i);
            return kNone;
        };
        fields_.shape = &shape;
        fields_.first.assign(paths_.size(), kNone);
        fields_.alternatives.assign(paths_.size(), {});
        for (std::size_t c = 0; c < paths_.size(); ++c) {
            const CellPath& p = paths_[c];
            if (!p.alternatives.empty()) {
                for (std::string_view a : p.alternatives)
                    fields_.alternatives[c].push_back(field(a));
            } else if (!p.keys.empty()) {
                fields_.first[c] = field(p.keys.front());
            }
        }
        return fields_;
    }

    // The entry at v (an object or null, as checked): a record that is null shows as the empty
    // record, as the printer prints it.
    void row(At v, const Shape& shape, Rows& out) {
        const FieldValues fv = w_.first(v) == '{' ? field_values(v, shape) : FieldValues{};
        const Fields& f = fields_of(shape);
        for (std::size_t c = 0; c < paths_.size(); ++c) {
            Cell& cell = cells_[c];
            cell = Cell{};
            if (!paths_[c].alternatives.empty()) {
                for (std::uint8_t i : f.alternatives[c])
                    if (i != kNone && field(shape.fields[i], fv.get(i), {}, c)) break;
            } else if (f.first[c] != kNone) {
                const std::uint8_t i = f.first[c];
                field(shape.fields[i], fv.get(i), paths_[c].keys.subspan(1), c);
            }
        }
        out.row(cells_);
    }

    // The cell of column c from field f at m, followed by the keys `inside` its free-form object;
    // false when the entry shows nothing there.
    bool field(const ShapeField& f, const Span* m, std::span<const std::string> inside, std::size_t c) {
        const char ch = m != nullptr ? w_.first(*m) : 'n';
        if (!inside.empty()) {
            if (f.kind != FieldKind::FreeObject || ch != '{') return false;
            return member(*m, inside, c);
        }
        struct ToCell {
            RowReader& r;
            const ShapeField& f;
            std::size_t c;
            bool left_out() { return false; }
            bool string(const Text& s) { return r.string(s, c); }
            bool number(std::string_view lit) { return r.set(c, Cell::Kind::Number, lit); }
            bool real(double d) {
                std::string& text = r.texts_[c];
                text.clear();
                write_double(text, d);
                return r.set(c, Cell::Kind::Number, text);
            }
            bool boolean(bool b) { return r.set(c, Cell::Kind::Bool, b ? "true" : "false"); }
            bool counter(std::uint64_t n) {
                std::string& text = r.texts_[c];
                text.resize(24);
                auto e = std::to_chars(text.data(), text.data() + text.size(), n);
                text.resize(static_cast<std::size_t>(e.ptr - text.data()));
                return r.set(c, Cell::Kind::Number, text);
            }
            bool null() { return r.set(c, Cell::Kind::Null, "null"); }
            bool object(const Span& v) { return r.json(&f, v, c); }
            bool list(const Span& v) { return r.json(&f, v, c); }
        } cell{*this, f, c};
        return shown(f, m, cell);
    }

    // The member at the path `keys` inside the object at v (of repeated keys the last, as printed).
    bool member(Span v, std::span<const std::string> keys, std::size_t c) {
        for (const std::string& key : keys) {
            if (w_.first(v) != '{') return false;
            const std::size_t first = members_.size();
            const Walker::Mark mark = w_.mark();
            w_.members(v, members_);
            sort_members(members_, first);
            const auto it = std::find_if(members_.begin() + static_cast<std::ptrdiff_t>(first),
                                         members_.end(), [&](const Member& m) { return m.key == key; });
            const bool found = it != members_.end();
            if (found) v = it->value;
            members_.resize(first);
            w_.release(mark);
            if (!found) return false;
        }
        switch (w_.first(v)) {
        case '{':
        case '[':
            return json(nullptr, v, c);
        case '"':
            return string(w_.string_now(v), c);
        case 't':
            return set(c, Cell::Kind::Bool, "true");
        case 'f':
            return set(c, Cell::Kind::Bool, "false");
        case 'n':
            return set(c, Cell::Kind::Null, "null");
        default: {
            const std::string_view lit = w_.number(v);
            if (prints_as_written(lit)) return set(c, Cell::Kind::Number, lit);
            texts_[c].clear();
            write_number(texts_[c], lit);
            return set(c, Cell::Kind::Number, texts_[c]);
        }
        }
    }

    // A string: as it stands in the body when plain, else its decoded text, which holds only until
    // the next string is read, kept.
    bool string(const Text& s, std::size_t c) {
        if (s.plain) return set(c, Cell::Kind::Plain, s.s);
        texts_[c].assign(s.s);
        return set(c, Cell::Kind::String, texts_[c]);
    }

    // An object or an array in compact JSON, printed as the printer prints it (f: the field whose
    // value it is; none: a value inside a free-form object).
    bool json(const ShapeField* f, const Span& v, std::size_t c) {
        std::string& text = texts_[c];
        text.clear();
        {
            const Style style{.colour = false, .spacing = Spacing::Compact};
            BodyPrinter<TextSink> p(body_, Output{text}, style, pad_);
            if (f != nullptr)
                p.field_value(*f, v);
            else
                p.any_value(v);
        }
        return set(c, Cell::Kind::Json, text);
    }

    bool set(std::size_t c, Cell::Kind kind, std::string_view text) {
        cells_[c] = Cell{kind, text};
        return true;
    }

    const Body& body_;
    std::span<const CellPath> paths_;
    std::vector<Cell> cells_;
    std::vector<std::string> texts_; // each column's text that is not a view into the body
    Fields fields_;                  // of the last shape read
    const std::string pad_;
};

} // namespace

} // namespace detail

void rows(const Body& body, const BodyView& view, bool list, std::span<const CellPath> paths, Rows& out) {
    detail::RowReader r(body, paths);
    r.rows(view, list, out);
}

} // namespace qv::json
