#include "pkg/json/body.h"

#include "pkg/json/detail.h"
#include "pkg/json/simd.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace qv::json {

using detail::kPadding;

namespace {

using ec_t = boost::system::error_code;
using sv = boost::json::string_view;

// Parse's grammar without a document: for the texts that the scan leaves to parse (see scan_text)
// and for a document read in pieces (StreamReader). Keeps nothing but the number of containers (the
// size of the index). No size limits beyond the body's own, as the scan has none.
struct ParseCheck {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::size_t containers = 0;
    // A number that may lie beyond a double's range (the parser's estimate of every other number is
    // far inside it): only then do the decoding rules need to look at number texts again.
    bool wide_numbers = false;

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        ++containers;
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) { return true; }
    bool on_array_begin(ec_t&) {
        ++containers;
        return true;
    }
    bool on_array_end(std::size_t, ec_t&) { return true; }
    bool on_key_part(sv, std::size_t, ec_t&) { return true; }
    bool on_key(sv, std::size_t, ec_t&) { return true; }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double d, sv, ec_t&) {
        wide_numbers = wide_numbers || !(std::fabs(d) < 1e300);
        return true;
    }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

using CheckParser = boost::json::basic_parser<ParseCheck>;

} // namespace

struct BodyReceiver::Impl {
    Body body;
    detail::Scanner scan{body.ends_, body.nexts_};
};

BodyReceiver::BodyReceiver() : impl_(std::make_unique<Impl>()) {}
BodyReceiver::~BodyReceiver() = default;

void BodyReceiver::expect(std::uint64_t length) {
    // With room for the zero bytes that finish() puts after the text.
    if (length > std::numeric_limits<std::size_t>::max() / 2) return;
    impl_->body.text_.reserve(length + kPadding, true);
    impl_->scan.expect(length);
}

std::uint64_t BodyReceiver::received() const {
    return impl_->body.text_.size();
}

bool BodyReceiver::write(const char* data, std::size_t size) {
    Buffer& text = impl_->body.text_;
    if (!text.append(data, size)) return false;
    impl_->scan.feed(text.view());
    return true;
}

Result<Body> BodyReceiver::finish() {
    Body& body = impl_->body;
    Buffer& text = body.text_;
    // Zero bytes after the text, for the scans that read a block at a time.
    if (!text.reserve(text.size() + kPadding)) return fail(errors::PlainError("json: out of memory"));
    std::memset(text.data() + text.size(), 0, kPadding);
    if (impl_->scan.finish(text.view())) {
        body.wide_numbers_ = impl_->scan.wide_numbers();
        return std::move(body);
    }
    // An error, or a text that only parse can judge: the text is checked, whole, as parse checks
    // it, so that the outcome is parse's; as parse does, escapes of lone surrogates read as U+FFFD.
    detail::replace_lone_surrogates(text.data(), text.size());
    CheckParser parser(detail::parse_options());
    ec_t ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = boost::json::error::extra_data;
    if (ec) return fail(detail::parse_error(text.view(), used, ec));
    body.wide_numbers_ = parser.handler().wide_numbers;
    detail::index_containers(text.view(), parser.handler().containers, body.ends_, body.nexts_);
    return std::move(body);
}

Result<Body> body_of(std::string_view text) {
    BodyReceiver receiver;
    receiver.expect(text.size());
    if (!receiver.write(text.data(), text.size())) return fail(errors::PlainError("json: out of memory"));
    return receiver.finish();
}

// The same checking parser as a body's, over pieces of input: its rules are those that the body
// made of the text applies again.
struct StreamReader::Impl {
    CheckParser p{detail::parse_options()};
    std::string text;
};

StreamReader::StreamReader() : impl_(std::make_unique<Impl>()) {}
StreamReader::~StreamReader() = default;

std::size_t StreamReader::write_some(const char* data, std::size_t size, boost::system::error_code& ec) {
    const std::size_t used = impl_->p.write_some(true, data, size, ec);
    if (!ec) impl_->text.append(data, used);
    return used;
}

void StreamReader::finish(boost::system::error_code& ec) {
    impl_->p.write_some(false, nullptr, 0, ec);
}

bool StreamReader::done() const {
    return impl_->p.done();
}

Result<Body> StreamReader::body() {
    std::string text = std::move(impl_->text);
    return body_of(text);
}

Result<Body> body_of(const boost::json::value& v) {
    std::string text;
    detail::serialize_raw(text, v);
    Body body;
    if (!body.text_.reserve(text.size() + kPadding) || !body.text_.append(text))
        return fail(errors::PlainError("json: out of memory"));
    std::memset(body.text_.data() + text.size(), 0, kPadding);
    // The scanner indexes most documents; one it leaves to parse (nested deeper than it looks) is
    // valid all the same, and indexed byte by byte.
    if (detail::scan_text(body.text_.view(), detail::ScanWidth::widest, body.ends_, body.nexts_,
                          body.wide_numbers_))
        return body;
    std::size_t containers = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++containers;
        }
    }
    detail::index_containers(body.text_.view(), containers, body.ends_, body.nexts_);
    body.wide_numbers_ = true;
    return body;
}

} // namespace qv::json
