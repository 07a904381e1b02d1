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

} // namespace
} // namespace qv::errors
