// A reader for the comma-separated files of bulk provisioning, record by record through a small buffer.
//
// Dialect: fields separated by commas; a record ends at LF or CRLF; a field may be enclosed in double
// quotes, inside which commas and line ends are part of the value and "" stands for one quote (after
// the closing quote only a comma, LF, CRLF, the end, or a CR that ends the input may follow); nothing
// is trimmed; empty lines are skipped; every record has as many fields as the first. Errors name the
// line (and column) where the input went wrong.
#pragma once

#include "pkg/errors/errors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv::csv {

class Reader {
  public:
    // Reads from the open file descriptor `fd`, which the caller keeps open and closes.
    // With a cap, reading more than `cap` bytes fails with `past_cap`.
    explicit Reader(int fd, std::uint64_t cap = 0, Error past_cap = {})
        : fd_(fd), cap_(cap), past_cap_(std::move(past_cap)) {}

    // The next record into `fields`: true when a record was read, false at the end of the input.
    // Errors carry their place as a cause of kind BadRecord: "line N" and what went wrong there.
    Result<bool> read(std::vector<std::string>& fields);
    // The record read last: its number (from 1, empty lines not counted) and the line it began on.
    std::size_t records() const { return records_; }
    std::size_t record_line() const { return record_line_; }

  private:
    // The next byte, or -1 at the end of the input (or -2 after a read error, kept in err_). Every
    // byte of a file passes here: the buffered case is inline, refilling is not.
    int peek() { return pos_ < len_ ? static_cast<unsigned char>(buf_[pos_]) : refill(); }
    // The same, taking the byte.
    int next() {
        int c = peek();
        if (c < 0) return c;
        ++pos_;
        if (c == '\n') {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
        return c;
    }
    // Reads the next block into the buffer: its first byte, or -1 or -2 as peek() says.
    int refill();
    // Skips empty lines (LF or CRLF alone) and starts the record's first field in `fields`; false
    // at the end of the input.
    Result<bool> startRecord(std::vector<std::string>& fields);
    // A quoted field into `field`, from its opening quote up to what follows the closing one.
    Error readQuoted(std::string& field);
    // An unquoted field, or what follows a closing quote, up to a comma, a line end or the end.
    Error readUnquoted(std::string& field);
    Error failAt(std::size_t line, std::size_t column, const std::string& what) const;

    int fd_;
    std::uint64_t cap_;
    Error past_cap_;
    std::uint64_t total_ = 0; // bytes read so far
    std::array<char, 4096> buf_{};
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    bool eof_ = false;
    Error err_;
    std::size_t line_ = 1;   // line of the next byte
    std::size_t column_ = 1; // column of the next byte
    std::size_t fields_ = 0; // fields per record, fixed by the first record
    std::size_t records_ = 0;
    std::size_t record_line_ = 0;
};

} // namespace qv::csv
