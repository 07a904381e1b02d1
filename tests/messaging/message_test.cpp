/*
 * Checks the wire codec of the message record, its helpers, its JSON form and its behaviour
 * through null pointers. Two tables drive most of it: one pairs records with the exact bytes they
 * encode to, the other pairs bytes with the error text and the record left behind, failures
 * included. Byte strings are compared in hex so that a mismatch can be read. The last test replays
 * stored inputs from the fuzz corpus through decode, encode and decode again.
 */
#include "pkg/messaging/message.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>

namespace qv::messaging {

// Readable failures: the record's fields, bytes in hex.
void PrintTo(const Message& m, std::ostream* os) {
    // Tells an absent optional ("absent") from a present but empty one (no text at all), a
    // difference the decoding tests depend on.
    auto hexOf = [](const std::optional<Bytes>& b) {
        if (!b) return std::string("absent");
        std::string out;
        // High nibble first, so byte 0x38 prints as "38".
        for (std::uint8_t c : *b)
            out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        return out;
    };
    *os << "{Channel=" << ::testing::PrintToString(m.Channel)
        << " Subtopic=" << ::testing::PrintToString(m.Subtopic)
        << " Publisher=" << ::testing::PrintToString(m.Publisher)
        << " Protocol=" << ::testing::PrintToString(m.Protocol) << " Payload=" << hexOf(m.Payload)
        << " Created=" << m.Created << " unrecognized=" << hexOf(m.XXX_unrecognized)
        << " sizecache=" << m.XXX_sizecache << "}";
}

namespace {

// A plain literal passed here ends at its first zero byte, because string_view measures it as a C
// string. Input holding 0x00 must come in as a std::string built with an explicit length.
Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A count of zero or less yields an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    for (std::uint8_t c : b)
        out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
    return out;
}

// ---- Encoding ----

struct EncodeCase {
    const char* name;
    Message record;
    // A std::string carries its own length, so an expected encoding may contain zero bytes, as the
    // "payload" case does.
    std::string bytes;
};

TEST(MessageEncode, Table) {
    // A key byte is the field number shifted left by 3, plus the wire type: Channel is 1 << 3 | 2
    // = 0x0a, Created is 6 << 3 | 0 = 0x30. Negative Created values take ten varint bytes: for -1,
    // nine 0xff bytes carry 63 bits and a final 0x01 carries the sign bit. Literals are split
    // before text such as "c1" because a hex escape would otherwise swallow the following hex
    // digits.
    const EncodeCase cases[] = {
        {"empty", {}, ""},
        {"channel",
         {.Channel = "c1"},
         "\x0a\x02"
         "c1"},
        {"created 1", {.Created = 1}, "\x30\x01"},
        {"created -1", {.Created = -1}, "\x30" + repeat("\xff", 9) + "\x01"},
        {"created 127", {.Created = 127}, "\x30\x7f"},
        {"created 128", {.Created = 128}, std::string("\x30\x80\x01")},
        {"created min",
         {.Created = std::numeric_limits<std::int64_t>::min()},
         "\x30" + repeat("\x80", 9) + "\x01"},
        {"present empty payload", {.Payload = Bytes{}}, ""},
        {"payload", {.Payload = Bytes{0, 1, 2}}, std::string("\x2a\x03\x00\x01\x02", 5)},
        {"text of 128 bytes", {.Protocol = std::string(128, 'p')}, "\x22\x80\x01" + std::string(128, 'p')},
        {"unrecognized only", {.XXX_unrecognized = B("\x38\x05")}, "\x38\x05"},
        {"every field, ascending, unknown last",
         {.Channel = "c",
          .Subtopic = "s",
          .Publisher = "p",
          .Protocol = "h",
          .Payload = B("x"),
          .Created = 2,
          .XXX_unrecognized = B("\x38\x05")},
         "\x0a\x01"
         "c\x12\x01s\x1a\x01p\x22\x01h\x2a\x01x\x30\x02\x38\x05"},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Both size functions must predict the exact encoded length, since callers size their
        // buffers by it.
        EXPECT_EQ(c.record.Size(), c.bytes.size());
        EXPECT_EQ(c.record.XXX_Size(), c.bytes.size());
        EXPECT_EQ(hex(c.record.Marshal()), hex(B(c.bytes)));
        // The encoder fills a larger buffer from its end; MarshalTo fills it from its start.
        Bytes wide(c.bytes.size() + 3, 0xEE);
        // The buffer is three bytes too long and prefilled with 0xEE, so a write outside the
        // encoding's own range shows up in the leftover bytes.
        ASSERT_EQ(c.record.MarshalToSizedBuffer(wide), c.bytes.size());
        EXPECT_EQ(hex(std::span(wide).last(c.bytes.size())), hex(B(c.bytes)));
        EXPECT_EQ(hex(std::span(wide).first(3)), "eeeeee");
        Bytes front(c.bytes.size() + 3, 0xEE);
        ASSERT_EQ(c.record.MarshalTo(front), c.bytes.size());
        EXPECT_EQ(hex(std::span(front).first(c.bytes.size())), hex(B(c.bytes)));
        EXPECT_EQ(hex(std::span(front).last(3)), "eeeeee");
        // XXX_Marshal appends: the bytes passed in stay as a prefix of the result.
        Result<Bytes> appended = c.record.XXX_Marshal(B("ab"), false);
        ASSERT_TRUE(appended);
        EXPECT_EQ(hex(*appended), hex(B("ab" + c.bytes)));
    }
}

// The record needs four bytes (0a 02 63 31) and gets three. Zero is also the result for an empty
// record, so a return of 0 alone does not tell a caller that the buffer was too small; comparing
// with Size() does.
TEST(MessageEncode, BufferTooSmallWritesNothing) {
    Message m{.Channel = "c1"};
    Bytes small(3, 0xEE);
    EXPECT_EQ(m.MarshalTo(small), 0u);
    EXPECT_EQ(m.MarshalToSizedBuffer(small), 0u);
    EXPECT_EQ(hex(small), "eeeeee");
}

TEST(MessageEncode, VarintLengths) {
    // Each varint byte carries 7 bits, so the length grows at powers of 2^7: 127 fits in one byte,
    // 128 needs two, 16384 needs three, and a value with bit 63 set needs ten.
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 1},     {1, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {std::uint64_t(1) << 63, 10},
        {~0ull, 10}};
    for (auto [v, n] : cases) {
        EXPECT_EQ(sovMessage(v), n) << v;
        Bytes buf(12);
        // The varint is written so that it ends at the given offset, and the return value is where
        // it begins. For 128 in this 12-byte buffer that is 12 - 2 = 10.
        std::size_t start = encodeVarintMessage(buf, buf.size(), v);
        EXPECT_EQ(start, buf.size() - n);
        Message m;
        // Prefixing the key of Created turns the bare varint into a whole field, so the decoder
        // can confirm the value as well as its length.
        Bytes field{0x30};
        field.insert(field.end(), buf.begin() + std::ptrdiff_t(start), buf.end());
        ASSERT_FALSE(m.Unmarshal(field));
        // Created is signed, so ~0 is stored as -1; casting back to unsigned recovers the original
        // bits.
        EXPECT_EQ(std::uint64_t(m.Created), v);
    }
}

// ---- Decoding ----

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string error;            // empty: success
    // Stays null for successes and for errors whose text is built from the input, such as the
    // wrong wire type ones; those are checked by text alone.
    const Error* value = nullptr; // the error value it must be, when it is one
    Message record = {};          // the record afterwards, also after a failure
};

// Pointers rather than copies: taking an address does not read the error object, so these do not
// depend on the order in which globals are initialised.
const Error* const kEOF = &ErrUnexpectedEOF;
const Error* const kOverflow = &ErrIntOverflowMessage;
const Error* const kLength = &ErrInvalidLengthMessage;

// The varint of v.
std::string varint(std::uint64_t v) {
    // Emits the low 7 bits first, with the top bit marking that more follow; the cast to char
    // drops the higher bits. 300 gives 0xac, then 300 >> 7 = 2 gives 0x02. Zero still yields one
    // byte.
    std::string out;
    for (; v >= 0x80; v >>= 7)
        out += char(v | 0x80);
    return out + char(v);
}

TEST(MessageDecode, Table) {
    // A literal "\0" would convert to an empty string and test the empty input instead of a zero
    // key.
    const std::string nul(1, '\0');
    // Some results follow from the order of the decoder's steps. A lone 0x11 reports the wrong
    // wire type, not EOF, so the type is checked before the value is read. 0x04 reports an end
    // group although its field number is 0, so that check precedes the one for tag 0. A repeated
    // Created starts again from zero: after 30 05, the cut field 30 81 leaves 1, not 5. A length
    // near the int64 maximum overflows the end offset and counts as negative, while 2^62 does not
    // overflow and is merely beyond the input.
    const DecodeCase cases[] = {
        {"empty input", "", ""},
        {"channel",
         "\x0a\x02"
         "c1",
         "",
         nullptr,
         {.Channel = "c1"}},
        {"every field",
         "\x0a\x01"
         "c\x12\x01s\x1a\x01p\x22\x01h\x2a\x01x\x30\x02",
         "",
         nullptr,
         {.Channel = "c",
          .Subtopic = "s",
          .Publisher = "p",
          .Protocol = "h",
          .Payload = B("x"),
          .Created = 2}},
        {"later field replaces earlier",
         "\x0a\x01"
         "a\x0a\x01"
         "b\x2a\x01x\x2a\x01y\x30\x01\x30\x02",
         "",
         nullptr,
         {.Channel = "b", .Payload = B("y"), .Created = 2}},
        {"empty payload is present", std::string("\x2a\x00", 2), "", nullptr, {.Payload = Bytes{}}},
        {"created -1", "\x30" + repeat("\xff", 9) + "\x01", "", nullptr, {.Created = -1}},
        {"tenth byte's high bits dropped", "\x30" + repeat("\xff", 9) + "\x7f", "", nullptr, {.Created = -1}},
        {"field number beyond 32 bits wraps",
         varint(((std::uint64_t(1) << 32) + 1) << 3 | 2) + "\x01x",
         "",
         nullptr,
         {.Channel = "x"}},
        // Failures.
        {"length beyond input", "\x0a\x05\x61", "unexpected EOF", kEOF},
        {"missing length", "\x0a", "unexpected EOF", kEOF},
        {"input ends in key", "\x80", "unexpected EOF", kEOF},
        {"input ends in length", "\x0a\x80", "unexpected EOF", kEOF},
        {"input ends in created", "\x30\x80", "unexpected EOF", kEOF},
        {"key overflow", repeat("\x80", 10) + "\x01", "proto: integer overflow", kOverflow},
        {"length overflow", "\x0a" + repeat("\xff", 10) + "\x01", "proto: integer overflow", kOverflow},
        {"created overflow keeps what was read",
         "\x30" + repeat("\xff", 10) + "\x01",
         "proto: integer overflow",
         kOverflow,
         {.Created = -1}},
        {"negative length", "\x2a" + varint(std::uint64_t(1) << 63),
         "proto: negative length found during unmarshaling", kLength},
        {"end overflows", "\x12" + varint(std::uint64_t(std::numeric_limits<std::int64_t>::max())),
         "proto: negative length found during unmarshaling", kLength},
        {"huge length", "\x1a" + varint(std::uint64_t(1) << 62), "unexpected EOF", kEOF},
        {"channel as varint", "\x08\x01", "proto: wrong wireType = 0 for field Channel"},
        {"subtopic as fixed64", "\x11", "proto: wrong wireType = 1 for field Subtopic"},
        {"publisher as group", "\x1b", "proto: wrong wireType = 3 for field Publisher"},
        {"protocol as fixed32", "\x25", "proto: wrong wireType = 5 for field Protocol"},
        {"payload as varint", "\x28\x01", "proto: wrong wireType = 0 for field Payload"},
        {"created as bytes", "\x32", "proto: wrong wireType = 2 for field Created"},
        {"illegal tag 0", nul, "proto: Message: illegal tag 0 (wire type 0)"},
        {"illegal tag 0, wire type 2", "\x02", "proto: Message: illegal tag 0 (wire type 2)"},
        {"negative field number", varint(std::uint64_t(0x80000000) << 3 | 1),
         "proto: Message: illegal tag -2147483648 (wire type 17179869185)"},
        {"end group at top, field 0", "\x04", "proto: Message: wiretype end group for non-group"},
        {"end group at top, field 7", "\x3c", "proto: Message: wiretype end group for non-group"},
        {"fields before a failure stay",
         "\x0a\x01"
         "a\x30\x05\x30\x81",
         "unexpected EOF",
         kEOF,
         {.Channel = "a", .Created = 1}},
        // Unrecognised fields.
        {"unknown varint", "\x38\x05", "", nullptr, {.XXX_unrecognized = B("\x38\x05")}},
        {"unknown of each wire type",
         "\x39" + repeat("\x01", 8) + "\x3a\x02zz\x3d" + repeat("\x02", 4) + "\x0a\x01" + "c",
         "",
         nullptr,
         {.Channel = "c",
          .XXX_unrecognized = B("\x39" + repeat("\x01", 8) + "\x3a\x02zz\x3d" + repeat("\x02", 4))}},
        {"unknown group", "\x3b\x38\x01\x3c", "", nullptr, {.XXX_unrecognized = B("\x3b\x38\x01\x3c")}},
        {"nested groups", "\x3b\x43\x44\x3c", "", nullptr, {.XXX_unrecognized = B("\x3b\x43\x44\x3c")}},
        {"group end of another field number is accepted",
         "\x3b\x44",
         "",
         nullptr,
         {.XXX_unrecognized = B("\x3b\x44")}},
        {"open group", "\x3b\x38\x01", "unexpected EOF", kEOF},
        {"unknown fixed64 cut", "\x39" + repeat("\x01", 7), "unexpected EOF", kEOF},
        {"unknown fixed32 cut", "\x3d\x01", "unexpected EOF", kEOF},
        {"unknown bytes cut", "\x3a\x05zz", "unexpected EOF", kEOF},
        {"unknown varint cut", "\x38\x80", "unexpected EOF", kEOF},
        {"unknown negative length", "\x3a" + varint(std::uint64_t(1) << 63),
         "proto: negative length found during unmarshaling", kLength},
        {"unknown end overflows", "\x3a" + varint(std::uint64_t(std::numeric_limits<std::int64_t>::max())),
         "proto: negative length found during unmarshaling", kLength},
        {"unknown varint overflow", "\x38" + repeat("\x80", 10) + "\x01", "proto: integer overflow",
         kOverflow},
        {"wire type 6", "\x3e", "proto: illegal wireType 6"},
        {"wire type 7", "\x3f", "proto: illegal wireType 7"},
        {"wire type 6 inside group", "\x3b\x0e", "proto: illegal wireType 6"},
        {"group cut inside fixed32", "\x3b\x3d\x01\x3c", "unexpected EOF", kEOF},
        {"unknown bytes appended after failure stay",
         "\x38\x05\x3e",
         "proto: illegal wireType 6",
         nullptr,
         {.XXX_unrecognized = B("\x38\x05")}},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Message m;
        Error err = m.Unmarshal(B(c.bytes));
        EXPECT_EQ(err.text(), c.error);
        if (c.value != nullptr) {
            EXPECT_TRUE(err == *c.value) << err.text();
        }
        if (err) {
            EXPECT_FALSE(err.custom());
        }
        // Compared after failures too: fields decoded before the error must remain in the record.
        EXPECT_EQ(m, c.record);
        Message viaXXX;
        EXPECT_EQ(viaXXX.XXX_Unmarshal(B(c.bytes)).text(), c.error);
        // The re-encoding is compared with that of the expected record, not with the input,
        // because input may hold repeated fields or an empty payload that encoding does not
        // reproduce.
        if (!err) {
            EXPECT_EQ(hex(m.Marshal()), hex(c.record.Marshal()));
        }
    }
}

// Pins the exact wording. The end-of-group text is checked here because no case in the decode
// table produces it.
TEST(MessageDecode, ErrorTexts) {
    EXPECT_EQ(ErrInvalidLengthMessage.text(), "proto: negative length found during unmarshaling");
    EXPECT_EQ(ErrIntOverflowMessage.text(), "proto: integer overflow");
    EXPECT_EQ(ErrUnexpectedEndOfGroupMessage.text(), "proto: unexpected end of group");
    EXPECT_EQ(ErrUnexpectedEOF.text(), "unexpected EOF");
}

TEST(MessageDecode, SkipRejectsLoneEndGroup) {
    // The decoder never hands an end-group key to the skipper; the skipper still refuses one.
    Result<std::int64_t> r = skipMessage(B("\x3c"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrUnexpectedEndOfGroupMessage);
    // The result is the length of the first complete field, nested content and end-group key
    // included: four bytes here, with the trailing 0x0a not counted.
    EXPECT_EQ(*skipMessage(B("\x3b\x38\x01\x3c\x0a")), 4);
    // Fixed-size advances are not bounded by the skipper; the caller compares with the input length.
    EXPECT_EQ(*skipMessage(B("\x39")), 9);
}

// Decoding merges into the record: a field present in the input replaces the old value, a missing
// one keeps it, and unrecognised bytes are appended to those already held. Reusing a record for an
// unrelated message therefore needs Reset() first.
TEST(MessageDecode, DoesNotClearFirst) {
    Message m{.Channel = "old", .Publisher = "kept", .Payload = B("p"), .XXX_unrecognized = B("\x38\x01")};
    ASSERT_FALSE(m.Unmarshal(B("\x0a\x03new\x38\x02")));
    EXPECT_EQ(m.Channel, "new");
    EXPECT_EQ(m.Publisher, "kept");
    EXPECT_EQ(hex(m.GetPayload()), hex(B("p")));
    EXPECT_EQ(hex(*m.XXX_unrecognized), hex(B("\x38\x01\x38\x02")));
}

TEST(MessageDecode, RoundTripKeepsUnknownsAfterKnownFields) {
    Message m;
    // The unknown field 38 05 comes first in the input but last in the output, so re-encoding may
    // reorder bytes while the decoded record stays equal.
    ASSERT_FALSE(m.Unmarshal(B("\x38\x05\x30\x07\x0a\x01"
                               "c")));
    EXPECT_EQ(hex(m.Marshal()), hex(B("\x0a\x01"
                                      "c\x30\x07\x38\x05")));
    Message back;
    ASSERT_FALSE(back.Unmarshal(m.Marshal()));
    EXPECT_EQ(back, m);
}

// ---- The rest of the record ----

TEST(Message, ResetClearsFieldsAndSlots) {
    // Payload starts present but empty, so Reset must make the optional absent and not merely
    // clear its bytes.
    Message m{.Channel = "c",
              .Subtopic = "s",
              .Publisher = "p",
              .Protocol = "h",
              .Payload = Bytes{},
              .Created = 9,
              .XXX_unrecognized = B("\x38\x05"),
              .XXX_sizecache = 4};
    m.Reset();
    EXPECT_EQ(m, Message{});
    EXPECT_FALSE(m.Payload);
    EXPECT_FALSE(m.XXX_unrecognized);
}

// The free functions accept a null record and answer with zero or empty values; for a real record
// they must agree with its members.
TEST(Message, AbsentRecord) {
    const Message* none = nullptr;
    EXPECT_EQ(Size(none), 0u);
    EXPECT_EQ(GetChannel(none), "");
    EXPECT_EQ(GetSubtopic(none), "");
    EXPECT_EQ(GetPublisher(none), "");
    EXPECT_EQ(GetProtocol(none), "");
    EXPECT_TRUE(GetPayload(none).empty());
    EXPECT_EQ(GetCreated(none), 0);
    Message m{
        .Channel = "c", .Subtopic = "s", .Publisher = "p", .Protocol = "h", .Payload = B("x"), .Created = 3};
    EXPECT_EQ(Size(&m), m.Size());
    EXPECT_EQ(GetChannel(&m), "c");
    EXPECT_EQ(GetSubtopic(&m), "s");
    EXPECT_EQ(GetPublisher(&m), "p");
    EXPECT_EQ(GetProtocol(&m), "h");
    EXPECT_EQ(hex(GetPayload(&m)), "78");
    EXPECT_EQ(GetCreated(&m), 3);
}

TEST(Message, Json) {
    // An empty payload, a zero Created and empty text fields are left out, and the unrecognized
    // bytes and size cache do not appear in JSON even when set.
    EXPECT_EQ(boost::json::serialize(to_json(
                  Message{.Payload = Bytes{}, .XXX_unrecognized = B("\x38\x05"), .XXX_sizecache = 7})),
              "{}");
    // The lengths cover both padding forms and none. The last pair needs the standard base64
    // alphabet: fb ff splits into 62, 63 and 60, giving "+/8" and one "=".
    const std::pair<std::string, std::string> payloads[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}};
    for (const auto& [raw, b64] : payloads) {
        json::value v = to_json(Message{.Payload = B(raw)});
        EXPECT_EQ(v.at("payload").as_string(), b64);
    }
    json::value v =
        to_json(Message{.Channel = "c", .Subtopic = "s", .Publisher = "p", .Protocol = "h", .Created = -5});
    EXPECT_EQ(boost::json::serialize(v),
              R"({"channel":"c","subtopic":"s","publisher":"p","protocol":"h","created":-5})");
}

// The seed corpus of the decoder's fuzz target: every input decodes without harm, and what decodes
// survives an encode and decode unchanged.
TEST(MessageCorpus, SeedsReplay) {
    // Built from the source directory set at compile time, so the test does not depend on the
    // working directory.
    const std::filesystem::path dir = std::filesystem::path(QV_SOURCE_DIR) / "fuzz/messaging/corpus";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration. Stream
        // buffer iterators read raw bytes without skipping whitespace.
        Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++seen;
        Message m;
        // A rejected input is acceptable; for it the test only requires that decoding returns.
        if (m.Unmarshal(input)) continue;
        Bytes encoded = m.Marshal();
        // Re-encoding can shrink an input but not grow it: 30 05 30 02 sets Created twice and
        // comes back as just 30 02.
        EXPECT_LE(encoded.size(), input.size());
        Message back;
        ASSERT_FALSE(back.Unmarshal(encoded));
        // An empty payload (2a 00) decodes as present, but the encoder omits it, so the second
        // decode leaves it absent. This is the one difference removed before comparing.
        if (m.Payload && m.Payload->empty()) m.Payload.reset();
        EXPECT_EQ(back, m);
    }
    // Without this an empty corpus directory would let the test pass having checked nothing.
    EXPECT_GT(seen, 0);
}

} // namespace
} // namespace qv::messaging
