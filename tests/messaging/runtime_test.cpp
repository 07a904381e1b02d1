// The record against Google's protobuf library: registration, the descriptor, the operations handed to
// the library, and a differential test of our encoder and decoder against the library's.
#include "pkg/messaging/message.h"
#include "pkg/messaging/runtime.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <zlib.h>

namespace qv::messaging {
namespace {

namespace pb = google::protobuf;

// Holds messaging::Message to the behaviour of Google's protobuf library. Tests with fixed values
// cover the registry, the compressed descriptor, the text form, marshalling, merging and
// discarding unknown fields. The Differential fixture then builds a library message from the
// registered descriptor and passes random records and random bytes between the two sides,
// comparing them field by field. Its generator has a fixed seed, so the inputs depend on the order
// in which the helpers draw from it.
Bytes B(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

std::string gunzip(std::span<const std::uint8_t> in) {
    z_stream zs{};
    // 15 is zlib's largest window and the added 16 makes it accept a gzip wrapper only, so a plain
    // zlib stream would fail here.
    EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    // The output is limited to 64 KB and inflate is called once with Z_FINISH. A descriptor that
    // unpacks to more would not reach Z_STREAM_END and the expectation below would fail; enlarge
    // the buffer then.
    std::string out(1 << 16, '\0');
    // zlib declares its input pointer non-const by default but does not write through it.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts the zero-filled buffer down to the bytes really produced; the zeros left over would
    // otherwise be parsed as part of the descriptor.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

TEST(MessageRuntime, RegistrationOrderAndLookup) {
    std::span<const Registration> regs = registrations();
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].kind, RegistrationKind::MessageType);
    EXPECT_EQ(regs[0].name, "messaging.Message");
    EXPECT_EQ(regs[1].kind, RegistrationKind::File);
    EXPECT_EQ(regs[1].name, "pkg/messaging/message.proto");
    // A name that is not registered gives a null descriptor or an empty span, not an error.
    EXPECT_EQ(FindMessageType("messaging.Other"), nullptr);
    EXPECT_TRUE(FindCompressedFile("other.proto").empty());

    const pb::Descriptor* d = FindMessageType("messaging.Message");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->full_name(), "messaging.Message");
    EXPECT_EQ(d->file()->name(), "pkg/messaging/message.proto");
    ASSERT_EQ(d->field_count(), 6);
}

TEST(MessageRuntime, CompressedFileDescriptor) {
    auto [compressed, path] = Message::Descriptor();
    // The path holds the index of the message within its file: 0 is the first top-level message.
    EXPECT_EQ(path, std::vector<int>{0});
    ASSERT_GT(compressed.size(), 2u);
    EXPECT_EQ(compressed[0], 0x1f); // gzip
    EXPECT_EQ(compressed[1], 0x8b);
    // Compares addresses, not contents: the record and the registry must hand out the same stored
    // bytes.
    EXPECT_EQ(compressed.data(), FindCompressedFile("pkg/messaging/message.proto").data());

    pb::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(gunzip(compressed)));
    EXPECT_EQ(file.name(), "pkg/messaging/message.proto");
    EXPECT_EQ(file.package(), "messaging");
    EXPECT_EQ(file.syntax(), "proto3");
    ASSERT_EQ(file.message_type_size(), 1);
    // Unpacked into a pool of its own, the file describes the very record that is registered.
    pb::DescriptorPool pool;
    const pb::FileDescriptor* built = pool.BuildFile(file);
    ASSERT_NE(built, nullptr);
    const pb::Descriptor* unpacked = built->FindMessageTypeByName("Message");
    ASSERT_NE(unpacked, nullptr);
    EXPECT_EQ(unpacked->DebugString(), FindMessageType("messaging.Message")->DebugString());
    // The library knows no option with these numbers, so parsing leaves them among the unknown
    // fields of the file options, in the order they had in the file.
    const pb::UnknownFieldSet& options = file.options().GetReflection()->GetUnknownFields(file.options());
    ASSERT_EQ(options.field_count(), 4);
    const std::pair<int, std::uint64_t> expected[] = {{63017, 1}, {63018, 1}, {63020, 1}, {63027, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(options.field(i).number(), expected[i].first);
        EXPECT_EQ(options.field(i).type(), pb::UnknownField::TYPE_VARINT);
        EXPECT_EQ(options.field(i).varint(), expected[i].second);
    }
}

// The text form names every field as the record does, in the order of their numbers, as the library
// reads them from the registered descriptor.
TEST(MessageRuntime, StringIsOneLine) {
    EXPECT_EQ(Message{}.String(), "");
    Message m{.Channel = "c1", .Payload = B("\x01"), .Created = 5, .XXX_unrecognized = B("\x38\x05")};
    // Empty fields are left out, the byte 1 prints as an octal escape, and the text ends with a
    // space. The unrecognised bytes 38 05 print by number: 0x38 is 7 * 8 + 0, field 7 as a varint,
    // with value 5.
    EXPECT_EQ(m.String(), R"(channel: "c1" payload: "\001" created: 5 7: 5 )");
    Message full{
        .Channel = "c", .Subtopic = "s", .Publisher = "p", .Protocol = "h", .Payload = B("x"), .Created = -7};
    EXPECT_EQ(full.String(),
              R"(channel: "c" subtopic: "s" publisher: "p" protocol: "h" payload: "x" created: -7 )");
}

TEST(MessageRuntime, DeterministicMarshalMatchesOwnEncoder) {
    Message m{.Channel = "c",
              .Subtopic = "s",
              .Publisher = "p",
              .Protocol = "h",
              .Payload = B("\xff\x00"),
              .Created = -7,
              .XXX_unrecognized = B("\x38\x05\x42\x01z")};
    // The encoding is appended to the bytes passed in, so the result has to begin with "pre".
    Result<Bytes> det = m.XXX_Marshal(B("pre"), true);
    ASSERT_TRUE(det) << det.error().text();
    Bytes expected = B("pre");
    Bytes own = m.Marshal();
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(*det, expected);
    // Texts are byte strings to the record: invalid UTF-8 still encodes.
    Message raw{.Channel = "\xff\xfe"};
    Result<Bytes> rawDet = raw.XXX_Marshal({}, true);
    ASSERT_TRUE(rawDet);
    EXPECT_EQ(*rawDet, raw.Marshal());
}

TEST(MessageRuntime, Merge) {
    // Empty fields of the source do not overwrite: Publisher stays "p", and a payload that is
    // present but empty leaves "keep" in place. Unrecognised bytes are joined, the destination's
    // first, giving field 7 = 1 and then field 8 = 2.
    Message dst{.Channel = "a", .Publisher = "p", .Payload = B("keep"), .XXX_unrecognized = B("\x38\x01")};
    Message src{.Channel = "b", .Payload = Bytes{}, .Created = 3, .XXX_unrecognized = B("\x40\x02")};
    // An Error tests true when something failed, so ASSERT_FALSE here means success.
    ASSERT_FALSE(dst.XXX_Merge(src));
    EXPECT_EQ(dst, (Message{.Channel = "b",
                            .Publisher = "p",
                            .Payload = B("keep"),
                            .Created = 3,
                            .XXX_unrecognized = B("\x38\x01\x40\x02")}));
    Message into;
    ASSERT_FALSE(into.XXX_Merge(Message{.Payload = B("x")}));
    EXPECT_EQ(into, Message{.Payload = B("x")});

    // Unrecognised bytes the library cannot read (a group closed with another field's number): refused,
    // record unchanged.
    Message odd;
    // 0x3b is 7 * 8 + 3, the start of group 7, and 0x44 is 8 * 8 + 4, the end of group 8. Our
    // decoder takes the pair and keeps it as unrecognised bytes, so the refusal comes only at the
    // merge.
    ASSERT_FALSE(odd.Unmarshal(B("\x3b\x44")));
    Message before = dst;
    EXPECT_EQ(dst.XXX_Merge(odd).text(), "proto: unrecognized fields are not valid wire format");
    EXPECT_EQ(dst, before);
}

TEST(MessageRuntime, DiscardUnknown) {
    Message m{.Channel = "c", .Payload = Bytes{}, .Created = 1, .XXX_unrecognized = B("\x38\x05")};
    m.XXX_DiscardUnknown();
    // The payload stays present and empty; the record's equality tells that apart from an absent
    // one.
    EXPECT_EQ(m, (Message{.Channel = "c", .Payload = Bytes{}, .Created = 1}));
    Message odd{.XXX_unrecognized = B("\x3b\x44")};
    // Discarding has to work even on bytes the library cannot read, and must leave the field
    // absent rather than holding an empty value.
    odd.XXX_DiscardUnknown();
    EXPECT_FALSE(odd.XXX_unrecognized);
}

// ---- Differential test against the library ----

class Differential : public ::testing::Test {
  protected:
    const pb::Descriptor* desc = FindMessageType("messaging.Message");
    // The factory owns the prototypes behind the messages it makes, so it must outlive them. As a
    // fixture member it does, since the tests keep their messages in local variables.
    pb::DynamicMessageFactory factory;
    // GoogleTest builds a new fixture for each test, so each one starts the same sequence again.
    // Adding or moving a draw changes the inputs that follow it.
    std::mt19937_64 rng{20240607};

    std::unique_ptr<pb::Message> newLib() {
        return std::unique_ptr<pb::Message>(factory.GetPrototype(desc)->New());
    }

    // Returns 0 to n - 1. n must be at least 1, as n - 1 would wrap around for 0.
    std::uint64_t pick(std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng);
    }

    std::string bytes(bool text) {
        // At least a quarter of the values are empty; the others run up to 199 bytes, past the 127
        // that a one-byte length can hold.
        std::string s(pick(4) == 0 ? 0 : pick(200), '\0');
        for (char& c : s)
            c = text ? char(' ' + pick(95)) : char(pick(256));
        return s;
    }

    std::int64_t created() {
        // Zero, which is not written on the wire, comes up a quarter of the time, small values
        // from -150 to 149 another quarter, and any 64-bit value the rest.
        switch (pick(4)) {
        case 0:
            return 0;
        case 1:
            return std::int64_t(pick(300)) - 150;
        default:
            return std::int64_t(rng());
        }
    }

    void randomUnknown(pb::UnknownFieldSet& set, int depth) {
        for (std::uint64_t n = pick(4); n > 0; --n) {
            // Numbers start at 7 to stay clear of the record's own fields 1 to 6. A third are
            // drawn from nearly the whole range, up to 2^29 - 2 where the format allows 2^29 - 1,
            // so that long tags occur; the rest lie between 7 and 26.
            int number = int(pick(3) == 0 ? 7 + pick((1u << 29) - 8) : 7 + pick(20));
            // The fifth choice, a group, is offered only at depths 0 and 1, which ends the
            // recursion after two nested levels.
            switch (pick(depth < 2 ? 5 : 4)) {
            case 0:
                // The random shift spreads the values over all varint lengths; unshifted ones
                // would nearly all take nine or ten bytes.
                set.AddVarint(number, rng() >> pick(64));
                break;
            case 1:
                set.AddFixed32(number, std::uint32_t(rng()));
                break;
            case 2:
                set.AddFixed64(number, rng());
                break;
            case 3:
                set.AddLengthDelimited(number, bytes(false));
                break;
            default:
                randomUnknown(*set.AddGroup(number), depth + 1);
                break;
            }
        }
    }

    Message randomRecord() {
        Message m{.Channel = bytes(true),
                  .Subtopic = bytes(true),
                  .Publisher = bytes(true),
                  .Protocol = bytes(true),
                  .Created = created()};
        if (pick(2) == 0) m.Payload = B(bytes(false));
        if (pick(2) == 0) {
            pb::UnknownFieldSet set;
            randomUnknown(set, 0);
            std::string raw;
            set.SerializeToString(&raw);
            // Bytes are stored only when there are some. Decoding leaves the field absent when
            // nothing was unknown, and an empty value would not compare equal to that.
            if (!raw.empty()) m.XXX_unrecognized = B(raw);
        }
        return m;
    }

    std::string get(const pb::Message& lib, int number) {
        return lib.GetReflection()->GetString(lib, desc->FindFieldByNumber(number));
    }

    // Parses the raw bytes and writes them again, so that different spellings of one value compare
    // equal: a varint 5 sent as 85 00 comes out as 05. Absent bytes count as an empty set.
    static std::string canonicalUnknown(const std::optional<Bytes>& raw) {
        if (!raw) return {};
        pb::UnknownFieldSet set;
        EXPECT_TRUE(set.ParseFromArray(raw->data(), int(raw->size())));
        std::string out;
        set.SerializeToString(&out);
        return out;
    }

    // The library's message and our record hold the same fields; unknowns compared in the library's
    // canonical encoding.
    void expectSame(const pb::Message& lib, const Message& m) {
        EXPECT_EQ(get(lib, 1), m.Channel);
        EXPECT_EQ(get(lib, 2), m.Subtopic);
        EXPECT_EQ(get(lib, 3), m.Publisher);
        EXPECT_EQ(get(lib, 4), m.Protocol);
        // The library does not tell an absent payload from an empty one, so the comparison goes
        // through GetPayload instead of the optional itself.
        std::span<const std::uint8_t> payload = m.GetPayload();
        EXPECT_EQ(get(lib, 5), std::string(payload.begin(), payload.end()));
        EXPECT_EQ(lib.GetReflection()->GetInt64(lib, desc->FindFieldByNumber(6)), m.Created);
        std::string unknown;
        lib.GetReflection()->GetUnknownFields(lib).SerializeToString(&unknown);
        EXPECT_EQ(unknown, canonicalUnknown(m.XXX_unrecognized));
    }
};

TEST_F(Differential, LibraryReadsOurEncoding) {
    ASSERT_NE(desc, nullptr);
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        Message m = randomRecord();
        Bytes encoded = m.Marshal();
        std::unique_ptr<pb::Message> lib = newLib();
        ASSERT_TRUE(lib->ParseFromArray(encoded.data(), int(encoded.size())));
        expectSame(*lib, m);
        Result<Bytes> det = m.XXX_Marshal({}, true);
        ASSERT_TRUE(det);
        EXPECT_EQ(*det, encoded);
    }
}

TEST_F(Differential, WeReadLibraryEncoding) {
    ASSERT_NE(desc, nullptr);
    for (int i = 0; i < 500; ++i) {
        SCOPED_TRACE(i);
        Message want = randomRecord();
        std::unique_ptr<pb::Message> lib = newLib();
        const pb::Reflection* r = lib->GetReflection();
        r->SetString(lib.get(), desc->FindFieldByNumber(1), want.Channel);
        r->SetString(lib.get(), desc->FindFieldByNumber(2), want.Subtopic);
        r->SetString(lib.get(), desc->FindFieldByNumber(3), want.Publisher);
        r->SetString(lib.get(), desc->FindFieldByNumber(4), want.Protocol);
        std::span<const std::uint8_t> payload = want.GetPayload();
        r->SetString(lib.get(), desc->FindFieldByNumber(5), std::string(payload.begin(), payload.end()));
        r->SetInt64(lib.get(), desc->FindFieldByNumber(6), want.Created);
        if (want.XXX_unrecognized) {
            // The raw bytes are parsed into the library's unknown fields, so they travel through
            // its own encoder like the fields set above.
            ASSERT_TRUE(r->MutableUnknownFields(lib.get())->ParseFromArray(
                want.XXX_unrecognized->data(), int(want.XXX_unrecognized->size())));
        }
        std::string wire;
        ASSERT_TRUE(lib->SerializeToString(&wire));
        Message got;
        ASSERT_FALSE(got.Unmarshal(B(wire)));
        // The library writes no empty fields, so an empty payload comes back absent.
        if (want.Payload && want.Payload->empty()) want.Payload.reset();
        // Whole records are compared, unrecognised bytes included. That works without
        // canonicalUnknown because randomRecord got those bytes from the library's encoder in the
        // first place.
        EXPECT_EQ(got, want);
    }
}

TEST_F(Differential, RandomBytes) {
    ASSERT_NE(desc, nullptr);
    // Inputs built from pieces of wire format, some wrong or cut short, so that a fair share parses.
    auto piece = [this]() -> std::string {
        std::string s;
        switch (pick(8)) {
        case 0:
            // Tags 0x0A to 0x2A are fields 1 to 5, length-delimited. The length says 3, but fewer
            // bytes may follow, and then the field swallows the start of the next piece.
            s += char(0x0A + 8 * pick(5)), s += char(3), s += bytes(true).substr(0, 3);
            break;
        case 1:
            // Field 6 as a varint. If the second byte is 0x80 or more, the third one ends the
            // number; otherwise the third is read as a new tag.
            s += char(0x30), s += char(pick(256)), s += char(pick(128));
            break;
        case 2:
            // Field 7 with each of the eight wire types, including 6 and 7, which the format does
            // not define.
            s += char(0x38 + pick(8)), s += char(pick(256));
            break;
        case 3:
            // A well-formed group 7 that holds field 8 as a one-byte varint.
            s += char(0x3B), s += char(0x40), s += char(pick(128)), s += char(0x3C);
            break;
        case 4:
            // Field 7 as fixed64 (0x39) or fixed32 (0x3D), followed by up to eight bytes, so the
            // value may be cut short or run over.
            s += char(0x39 + 4 * pick(2)), s += bytes(false).substr(0, 8);
            break;
        case 5:
            s += char(pick(256));
            break;
        case 6:
            // A two-byte varint where a tag is expected, which reaches field numbers above 15.
            s += char(0x80 | pick(128)), s += char(pick(128));
            break;
        default:
            // The payload field with a length of 0 to 5 that need not agree with the number of
            // bytes after it.
            s += char(0x2A), s += char(pick(6)), s += bytes(false).substr(0, 5);
            break;
        }
        return s;
    };
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string input;
        for (std::uint64_t n = 1 + pick(6); n > 0; --n)
            input += piece();
        SCOPED_TRACE(testing::PrintToString(input));
        std::unique_ptr<pb::Message> lib = newLib();
        bool libOk = false;
        {
            pb::LogSilencer quiet; // the library logs the texts it refuses as invalid UTF-8
            libOk = lib->ParseFromString(input);
        }
        Message m;
        Error err = m.Unmarshal(B(input));
        // Input the library refuses sets no expectation for our result; decoding it only has to
        // return. What the library accepts is checked below.
        if (!libOk) continue;
        ++accepted;
        if (err.text().starts_with("proto: wrong wireType")) {
            // The library keeps a known field number with another wire type as an unknown field; the
            // record refuses it.
            const pb::UnknownFieldSet& unknown = lib->GetReflection()->GetUnknownFields(*lib);
            bool known = false;
            for (int f = 0; f < unknown.field_count(); ++f)
                known |= unknown.field(f).number() <= 6;
            EXPECT_TRUE(known);
            continue;
        }
        // A wrong wire type is the one difference allowed; any other error on input the library
        // accepts fails the test.
        ASSERT_FALSE(err) << err.text();
        expectSame(*lib, m);
    }
    // Guards against a test that checks nothing: if changed pieces stopped parsing, the loop would
    // skip its comparisons and still pass.
    EXPECT_GT(accepted, 300);
}

} // namespace
} // namespace qv::messaging
