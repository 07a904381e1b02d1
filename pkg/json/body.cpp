#include "pkg/json/body.h"

#include "pkg/json/detail.h"
#include "pkg/json/simd.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace qv::json {

using detail::kPadding;

struct BodyReceiver::Impl {
    explicit Impl(detail::ScanWidth width) : scan(body.ends_, body.nexts_, width) {}
    Body body;
    detail::Scanner scan;
};

BodyReceiver::BodyReceiver(detail::ScanWidth width) : impl_(std::make_unique<Impl>(width)) {}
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
    const detail::TextCheck check = detail::check_text(text.view());
    if (check.ec) return fail(detail::parse_error(text.view(), check.used, check.ec));
    body.wide_numbers_ = check.wide_numbers;
    detail::index_containers(text.view(), check.containers, body.ends_, body.nexts_);
    return std::move(body);
}

Result<Body> body_of(std::string_view text) {
    BodyReceiver receiver;
    receiver.expect(text.size());
    if (!receiver.write(text.data(), text.size())) return fail(errors::PlainError("json: out of memory"));
    return receiver.finish();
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
