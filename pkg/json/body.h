// Response bodies checked while they arrive and printed straight from their text.
//
// A BodyReceiver takes the body in the pieces in which the transfer hands it over, appends each to
// one buffer and passes the scanner over it at once (scan.h), which checks the text and records
// where every object and array ends. A body that the scanner is not sure of goes, once complete, to
// parse's own grammar (the same depth limit and leniency as parse: invalid UTF-8 kept, lone
// surrogate escapes read as U+FFFD), which gives parse's outcome and error. The Body that results is
// the text and that index: no document is built, no value allocated.
//
// check() applies the decoding rules of a record (its Shape, record.h) to a body, without printing;
// the printer (print.h) then writes the record exactly as the typed record prints.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/buffer.h"
#include "pkg/json/json.h"
#include "pkg/json/record.h"
#include "pkg/json/scan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace qv::json {

namespace detail {
class Walker;
}

// A complete, valid JSON text, followed by kPadding zero bytes, and where its containers end.
class Body {
  public:
    Body() = default;
    std::string_view text() const { return text_.view(); }

  private:
    friend class BodyReceiver;
    friend class detail::Walker;
    friend Result<Body> body_of(const boost::json::value& v);
    Buffer text_;
    // Per object or array, in the order in which they open: the offset of its closing bracket, and
    // the number of the first container after it (past those nested in it).
    Ends ends_;
    Nexts nexts_;
    bool wide_numbers_ = true; // some number may lie beyond a double's range
};

// Takes a body piece by piece as it arrives and checks it on the way.
class BodyReceiver {
  public:
    // The scanner reads with the widest instructions the processor has, or with the width named
    // (the tests run each one).
    explicit BodyReceiver(detail::ScanWidth width = detail::ScanWidth::widest);
    ~BodyReceiver();
    BodyReceiver(const BodyReceiver&) = delete;
    BodyReceiver& operator=(const BodyReceiver&) = delete;

    // The length the transfer announced, to size the buffer once (a lying length costs nothing:
    // pages that are never written are never touched).
    void expect(std::uint64_t length);
    // The next piece. False when the memory for it cannot be had; a syntax error is reported by
    // finish(), once the whole body is known.
    bool write(const char* data, std::size_t size);
    // Bytes received so far.
    std::uint64_t received() const;
    // The body has ended: the checked body, or the error parse would report for the same text.
    Result<Body> finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A whole text as a checked body (a BodyReceiver given it in one piece).
Result<Body> body_of(std::string_view text);
// A document in memory as the body of its compact text, which prints as the document does (strings
// keep their bytes for the printer to judge). The text is valid by construction: it is indexed
// without parse, at any depth. Fails only when the memory cannot be had.
Result<Body> body_of(const boost::json::value& v);

// One document from pieces of input (a file read in chunks), checked as parse checks it (the same
// depth limit, invalid UTF-8 kept) and kept as its text. Stops after the document.
class StreamReader {
  public:
    StreamReader();
    ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;
    // Checks the bytes; returns how many it used (fewer once the document is complete).
    std::size_t write_some(const char* data, std::size_t size, boost::system::error_code& ec);
    // The input has ended.
    void finish(boost::system::error_code& ec);
    bool done() const;
    // The document, once done, as a checked body.
    Result<Body> body();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What to show of a body: the record of `shape` at the top, or, with `list_only`, only the list
// that is the record's first field (an absent list as an empty one). Without a shape, the body's
// value as it is (any JSON, members sorted by key).
struct BodyView {
    const Shape* shape = nullptr;
    bool list_only = false;
};

// Applies the decoding rules of the shape to the body; the error is the one the typed decoding of
// the same body reports. A view without a shape accepts any body.
Error check(const Body& body, const BodyView& view);

// A result ready to print: a checked body and what to show of it.
struct Printable {
    Body body;
    BodyView view;
};

} // namespace qv::json
