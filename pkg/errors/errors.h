// Error values: empty on success, otherwise a plain error (a fixed text, made by PlainError) or a
// custom error (an own message and an optional inner custom error, made by New and Wrap).
// Values are cheap to copy and immutable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv::errors {

class Error {
  public:
    Error() = default; // the empty error: success

    explicit operator bool() const { return node_ != nullptr; }

    // Full text; a wrapped error renders as its message, " : " and the inner text.
    std::string text() const;
    // Own message (the whole text of a plain error).
    const std::string& msg() const;
    // The inner error of a custom error, or the empty error.
    Error err() const;
    // True for errors made by New and Wrap, false for plain errors.
    bool custom() const;
    // What the service said about the failure, shown apart from the text (empty when it said
    // nothing). It is not part of text() and is not carried over by Wrap.
    const std::string& reason() const;
    // The same error with the service's explanation attached; the empty error stays empty.
    Error with_reason(std::string reason) const;

    // Identity: the same error value, as catalogue values are compared.
    friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  private:
    struct Node {
        std::string msg;
        bool custom = false;
        std::shared_ptr<const Node> inner;
        std::string reason;
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    std::shared_ptr<const Node> node_;

    friend Error PlainError(std::string text);
    friend Error New(std::string msg);
    friend Error Wrap(const Error& wrapper, const Error& err);
};

// A plain error: a fixed text and nothing else (the catalogue values, the transport's failures).
Error PlainError(std::string text);
// A custom error (custom() is true) with the message and no inner error; Wrap makes one with an
// inner error.
Error New(std::string msg);
// The wrapper's message around err; see the rules in errors.cpp.
Error Wrap(const Error& wrapper, const Error& err);

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

} // namespace qv::errors

namespace qv {
// The result of a fallible operation that yields a value.
template <class T> using Result = std::expected<T, errors::Error>;
using errors::Error;
inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}
} // namespace qv
