#include "pkg/errors/errors.h"

#include <gtest/gtest.h>

namespace qv::errors {
namespace {

TEST(Errors, TextsAndWrapping) {
    const Error fetch = PlainError("failed to fetch entity");
    EXPECT_EQ(Wrap(fetch, New("404 Not Found")).text(), "failed to fetch entity : 404 Not Found");
    EXPECT_FALSE(Wrap(Error{}, New("x")));
    EXPECT_EQ(Wrap(fetch, Error{}), fetch); // the wrapper itself, unchanged
    EXPECT_EQ(Wrap(fetch, Error{}).text(), "failed to fetch entity");

    // A plain inner error becomes a custom error with its text and no inner error.
    Error w = Wrap(fetch, PlainError("connection refused"));
    EXPECT_TRUE(w.custom());
    EXPECT_EQ(w.msg(), "failed to fetch entity");
    EXPECT_TRUE(w.err().custom());
    EXPECT_EQ(w.err().msg(), "connection refused");
    EXPECT_FALSE(w.err().err());

    // Wrapping C in (A wrapped around B) keeps only A's message.
    Error ab = Wrap(New("A"), New("B"));
    EXPECT_EQ(Wrap(ab, New("C")).text(), "A : C");
    // A chain renders recursively.
    EXPECT_EQ(Wrap(New("A"), Wrap(New("B"), New("C"))).text(), "A : B : C");

    EXPECT_FALSE(Error{});
    EXPECT_EQ(Error{}.text(), "");
    EXPECT_FALSE(PlainError("x").custom());
    EXPECT_NE(PlainError("x"), PlainError("x")); // identity, not text
}

TEST(Errors, CauseTravelsBesideTheText) {
    const Error plain = PlainError("connection refused");
    EXPECT_EQ(plain.cause().kind, Kind::None);
    Error known = plain.with_cause({Kind::ConnectionRefused, "http://h", ""});
    EXPECT_EQ(known, plain); // still the same error value
    EXPECT_EQ(known.text(), "connection refused");
    EXPECT_EQ(known.cause().subject, "http://h");
    EXPECT_EQ(known.with_reason("busy").cause().kind, Kind::ConnectionRefused);
    // Wrap keeps the inner error's cause, else the wrapper's.
    EXPECT_EQ(Wrap(PlainError("failed"), known).cause().kind, Kind::ConnectionRefused);
    Error outer = PlainError("failed").with_cause({Kind::Unauthorized, "", ""});
    EXPECT_EQ(Wrap(outer, New("401 Unauthorized")).cause().kind, Kind::Unauthorized);
    EXPECT_EQ(Wrap(outer, known).cause().kind, Kind::ConnectionRefused);
    EXPECT_FALSE(Error{}.with_cause({Kind::UnknownHost, "", ""}));
}

} // namespace
} // namespace qv::errors
