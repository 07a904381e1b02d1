/*
 * Turns the bytes of a descriptor into records, one call of read at a time. Bytes come in blocks
 * through refill, and the parsing steps look at them with peek and take them with next, which also
 * keeps the line and column that errors name. For each record startRecord passes over empty lines,
 * then readQuoted and readUnquoted fill the last element of the caller's vector, and read takes
 * the separator after it. The end of input and a failure travel as -1 and -2.
 */
#include "pkg/csv/reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qv::csv {

namespace {
// "1 field", "3 fields".
std::string count(std::size_t n, std::string_view noun) {
    return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}
} // namespace

int Reader::refill() {
    // The end and a failure are both sticky: once eof_ is set the descriptor is not read again,
    // and err_ alone decides between -1 and -2.
    if (eof_) return err_ ? -2 : -1;
    if (cap_ != 0 && total_ >= cap_) {
        // More input than the cap allows: the byte after it is the error.
        char extra;
        ssize_t m = 0;
        do {
            m = ::read(fd_, &extra, 1);
        } while (m < 0 && errno == EINTR);
        // With a cap of 10 and exactly 10 bytes of input, this probe gets 0 and the ordinary read
        // below settles the end. A failed probe also falls through to that read.
        if (m > 0) {
            eof_ = true;
            err_ = past_cap_;
            return -2;
        }
    }
    ssize_t n = 0;
    do {
        n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        eof_ = true;
        if (n < 0) err_ = errors::PlainError(std::string("csv: read: ") + std::strerror(errno));
        return err_ ? -2 : -1;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    // Checked before the block's first byte is returned: with a cap of 100 and 90 bytes counted, a
    // block of 11 gives -2.
    if (cap_ != 0 && total_ + len_ > cap_) {
        eof_ = true;
        err_ = past_cap_;
        return -2;
    }
    total_ += len_;
    // The cast keeps bytes from 0x80 up positive, so none can be mistaken for -1 or -2.
    return static_cast<unsigned char>(buf_[pos_]);
}

Error Reader::failAt(std::size_t line, std::size_t column, const std::string& what) const {
    const std::string where = "line " + std::to_string(line);
    return errors::PlainError("csv: " + where + ", column " + std::to_string(column) + ": " + what)
        .with_cause({.kind = errors::Kind::BadRecord,
                     .subject = where,
                     .detail = "column " + std::to_string(column) + ": " + what});
}

Result<bool> Reader::startRecord(std::vector<std::string>& fields) {
    for (;;) {
        int c = peek();
        if (c == '\n') {
            next();
            continue;
        }
        if (c == '\r') {
            next();
            if (peek() == '\n') {
                next();
                continue;
            }
            // A lone CR starts a field's value.
            fields.emplace_back("\r");
            return true;
        }
        if (c == -2) return fail(err_);
        if (c == -1) return false;
        fields.emplace_back();
        return true;
    }
}

Error Reader::readQuoted(std::string& field) {
    // Kept from before the opening quote is taken, so an unclosed field is reported where it opens
    // and not at the end of the input.
    const std::size_t qline = line_, qcol = column_;
    next();
    for (;;) {
        int c = next();
        if (c == -2) return err_;
        if (c == -1) return failAt(qline, qcol, "quoted field is not closed");
        if (c != '"') {
            field += static_cast<char>(c);
            continue;
        }
        int d = peek();
        // A doubled quote is one quote of the value: "a""b" in the input gives a"b.
        if (d == '"') {
            next();
            field += '"';
            continue;
        }
        // The byte stays unread for readUnquoted and read. A -2 passes here too, and readUnquoted
        // then returns its error.
        if (d == ',' || d == '\n' || d < 0) return {};
        if (d == '\r') {
            // Only CRLF, or a CR that is the last byte of the input (dropped), may follow.
            const std::size_t cline = line_, ccol = column_;
            // The CR is taken here, so after CRLF only the LF remains to end the record.
            next();
            int e = peek();
            if (e == '\n' || e == -1) return {};
            if (e == -2) return err_;
            return failAt(cline, ccol, "unexpected character after a closing quote");
        }
        return failAt(line_, column_, "unexpected character after a closing quote");
    }
}

namespace {
// The bytes that end or break a run of an unquoted field.
bool special(char c) {
    return c == ',' || c == '\n' || c == '\r' || c == '"';
}
} // namespace

Error Reader::readUnquoted(std::string& field) {
    for (;;) {
        // The run of plain bytes in the buffer is taken at once: no line ends in it, so only the
        // column moves.
        std::size_t end = pos_;
        while (end < len_ && !special(buf_[end]))
            ++end;
        if (end > pos_) {
            field.append(buf_.data() + pos_, end - pos_);
            column_ += end - pos_;
            pos_ = end;
        }
        int c = peek();
        if (c == -2) return err_;
        if (c == -1 || c == '\n' || c == ',') return {};
        if (c == '\r') {
            next();
            if (peek() == '\n') return {}; // CRLF ends the record
            field += '\r';
            continue;
        }
        if (c == '"') return failAt(line_, column_, "double quote inside an unquoted field");
        next();
        // Only the first byte of a freshly filled buffer gets here, as the run above stopped at
        // the buffer's end; the next pass takes the rest as a run.
        field += static_cast<char>(c);
    }
}

Result<bool> Reader::read(std::vector<std::string>& fields) {
    fields.clear();
    auto started = startRecord(fields);
    if (!started || !*started) return started;
    // A quoted field can span lines, so the starting line is saved before any field is read.
    const std::size_t record_line = line_;
    record_line_ = record_line;
    ++records_;

    // fields.back() is the field being read; a leading lone CR was already taken into it.
    bool at_field_start = fields.back().empty();
    for (;;) {
        std::string& field = fields.back();
        if (at_field_start && peek() == '"')
            if (Error e = readQuoted(field)) return fail(e);
        // After a quoted field this returns at once, since a comma, an LF or the end comes next.
        if (Error e = readUnquoted(field)) return fail(e);
        if (next() != ',') break; // LF, or the end of the input
        fields.emplace_back();
        at_field_start = true;
    }

    // Zero can mean "not yet known" because a record has at least one field, even if that is
    // empty.
    if (fields_ == 0) {
        fields_ = fields.size();
    } else if (fields.size() != fields_) {
        const std::string where = "line " + std::to_string(record_line);
        return fail(errors::PlainError("csv: " + where + ": the record has " + std::to_string(fields.size()) +
                                       (fields.size() == 1 ? " field" : " fields") +
                                       ", the first record has " + std::to_string(fields_))
                        .with_cause({.kind = errors::Kind::BadRecord,
                                     .subject = where,
                                     .detail = "record " + std::to_string(records_) + " has " +
                                               count(fields.size(), "field") + ", the first record has " +
                                               std::to_string(fields_) +
                                               ": every record needs as many fields as the first"}));
    }
    return true;
}

} // namespace qv::csv
