// Error values: empty on success, otherwise a plain error (a fixed text, made by PlainError) or a
// custom error (an own message and an optional inner custom error, made by New and Wrap).
// Values are cheap to copy and immutable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv::errors {

// Why an operation failed, where that is known well enough to tell the user what to change.
enum class Kind : unsigned char {
    None,
    ConnectionRefused,     // nothing accepted a connection at the URL
    UnknownHost,           // the URL's host name does not resolve
    CertificateUnverified, // the server's certificate could not be verified
    PlainHTTP,             // the server answered an https URL in plain HTTP
    Unauthorized,          // the service did not accept the credential (401)
    InvalidJSON,           // a text that has to be a JSON document is not one
    BadRecord,             // a record of an input file is not what the file's kind needs
    UnknownCommand,        // a word that names no command of its group
    KeyRefused,            // the message adapter did not accept a thing key (401)
    NotConnected,          // the thing may not publish on the channel (403)
    NoLogin,               // no token at hand: the profile (subject) has no saved login
    LoginElsewhere,        // a saved login (detail: its profile) is for another URL (subject)
    SavedLoginRefused,     // the service did not accept the saved login of the profile (subject)
    PasswordArgument,      // a password given on the command line, which never takes one
    LoginRefused,          // the service did not accept the username and password
};

struct Cause {
    Kind kind = Kind::None;
    std::string subject; // what failed: a URL (user information redacted), a file and line, a group
    std::string detail;  // where it broke, what was expected, or the names meant
};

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
    // Why it failed (kind None when that is not known). Like the reason it is not part of text();
    // Wrap keeps the cause of the inner error, or else the wrapper's.
    const Cause& cause() const;
    // The same error, the same value for ==, with its cause known; the empty error, and a cause of
    // kind None, leave it as it is.
    Error with_cause(Cause cause) const;

    // Identity: the same error value, as catalogue values are compared.
    friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  private:
    struct Node {
        std::string msg;
        bool custom = false;
        std::shared_ptr<const Node> inner;
        std::string reason;
    };
    explicit Error(std::shared_ptr<const Node> n, std::shared_ptr<const Cause> c = {})
        : node_(std::move(n)), cause_(std::move(c)) {}
    std::shared_ptr<const Node> node_;
    std::shared_ptr<const Cause> cause_; // none: not known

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
