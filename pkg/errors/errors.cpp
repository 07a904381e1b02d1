/*
 * Builds and combines error values that share immutable nodes, each holding a message and perhaps
 * a link to an inner node. The cause sits beside the node in the Error itself, so attaching one
 * leaves the identity used by == alone, while attaching a reason makes a new node.
 */
#include "pkg/errors/errors.h"

#include <system_error>

namespace qv::errors {

namespace {
// Accessors return references to these when an error has no node or no cause, so the references
// stay valid after the call.
const std::string kEmpty;
const Cause kUnknown;
} // namespace

std::string Error::text() const {
    if (!node_) return {};
    std::string out = node_->msg;
    for (const Node* n = node_->inner.get(); n != nullptr; n = n->inner.get()) {
        out += " : ";
        out += n->msg;
    }
    return out;
}

const std::string& Error::msg() const {
    return node_ ? node_->msg : kEmpty;
}

Error Error::err() const {
    return node_ ? Error(node_->inner) : Error();
}

bool Error::custom() const {
    return node_ && node_->custom;
}

const std::string& Error::reason() const {
    return node_ ? node_->reason : kEmpty;
}

Error Error::with_reason(std::string reason) const {
    if (!node_ || reason.empty()) return *this;
    // Other errors may share the node, so a copy is changed; the result no longer compares equal
    // to the original.
    Node n = *node_;
    n.reason = std::move(reason);
    return Error(std::make_shared<const Node>(std::move(n)), cause_);
}

const Cause& Error::cause() const {
    return cause_ ? *cause_ : kUnknown;
}

Error Error::with_cause(Cause cause) const {
    if (!node_ || cause.kind == Kind::None) return *this;
    return Error(node_, std::make_shared<const Cause>(std::move(cause)));
}

Error PlainError(std::string text) {
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(text), false, nullptr, {}}));
}

Error New(std::string msg) {
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), true, nullptr, {}}));
}

Error Wrap(const Error& wrapper, const Error& err) {
    // An empty wrapper gives the empty error even when err is set.
    if (!wrapper) return {};
    if (!err) return wrapper;
    // The wrapper contributes its own message only: an inner error it already carries is dropped.
    std::string msg = wrapper.custom() ? wrapper.msg() : wrapper.text();
    // A plain inner error becomes a custom error with its text and no inner error.
    std::shared_ptr<const Error::Node> inner = err.custom() ? err.node_ : New(err.text()).node_;
    // New("a") around PlainError("b") reads "a : b", and the result is custom even if the wrapper
    // was plain.
    return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), true, std::move(inner), {}}),
                 err.cause_ ? err.cause_ : wrapper.cause_);
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

} // namespace qv::errors
