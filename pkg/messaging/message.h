// The platform's transport record for one published message, in the Protocol Buffers wire encoding
// (proto3, "messaging.Message" of "pkg/messaging/message.proto").
//
// Size, the encoder and the decoder are the record's own hand-written routines (message.cpp). What is
// left to the protocol-buffers run time (the text form, the deterministic encoding, merging, dropping
// unknown fields, the file descriptor) goes through runtime.cpp, which builds the run time's view of
// the record lazily, on first use.
//
// A possibly absent record (Go's nil message) is passed as `const Message*`: the free functions Size and
// the getters below accept nullptr and answer 0 or the empty value.
#pragma once

#include "pkg/errors/errors.h"
#include "pkg/json/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::messaging {

using Bytes = std::vector<std::uint8_t>;

// Decoding failures that are fixed values (plain errors carrying only their message).
extern const Error ErrInvalidLengthMessage;        // "proto: negative length found during unmarshaling"
extern const Error ErrIntOverflowMessage;          // "proto: integer overflow"
extern const Error ErrUnexpectedEndOfGroupMessage; // "proto: unexpected end of group"
// The input ended early: one shared value, "unexpected EOF".
extern const Error ErrUnexpectedEOF;

struct Message {
    std::string Channel;   // 1, string
    std::string Subtopic;  // 2, string
    std::string Publisher; // 3, string
    std::string Protocol;  // 4, string
    // 5, bytes. Decoding a field 5 makes it present, even with zero length; absent and present-empty
    // encode alike (to nothing).
    std::optional<Bytes> Payload;
    std::int64_t Created = 0; // 6, int64
    // Every field the decoder did not recognise, key included, in the order met; absent until the first.
    std::optional<Bytes> XXX_unrecognized;
    // Belongs to the protocol-buffers run time; the record's own routines never touch it.
    std::int32_t XXX_sizecache = 0;

    // Encoded length in bytes.
    std::size_t Size() const;
    // Exactly Size() bytes, filled by MarshalToSizedBuffer.
    Bytes Marshal() const;
    // Encodes into the first Size() bytes of buf and returns the count written. A buffer shorter than
    // Size() is a caller's error: nothing is written and 0 is returned.
    std::size_t MarshalTo(std::span<std::uint8_t> buf) const;
    // Encodes into buf from its end towards its start and returns the count written (the encoding is the
    // last count bytes of buf). A buffer shorter than Size() is a caller's error: nothing is written and 0
    // is returned.
    std::size_t MarshalToSizedBuffer(std::span<std::uint8_t> buf) const;
    // Decodes data into this record without clearing it first: fields missing from data keep their
    // values and unrecognised bytes are appended. Stops at the first failure; fields assigned before it
    // keep their new values.
    Error Unmarshal(std::span<const std::uint8_t> data);
    // Clears every field and both slots.
    void Reset();
    // The record in the run time's one-line text format.
    std::string String() const;
    // Marker: the record is a protocol-buffers message.
    void ProtoMessage() const {}
    // The gzip-compressed file descriptor of "pkg/messaging/message.proto" and the index path of this
    // message in it ([0]).
    static std::pair<std::span<const std::uint8_t>, std::vector<int>> Descriptor();

    const std::string& GetChannel() const { return Channel; }
    const std::string& GetSubtopic() const { return Subtopic; }
    const std::string& GetPublisher() const { return Publisher; }
    const std::string& GetProtocol() const { return Protocol; }
    std::span<const std::uint8_t> GetPayload() const;
    std::int64_t GetCreated() const { return Created; }

    Error XXX_Unmarshal(std::span<const std::uint8_t> data) { return Unmarshal(data); }
    // Appends the encoding to b and returns it. Deterministic: the run time's own encoder over the
    // registered descriptor. Otherwise the record's own encoder.
    Result<Bytes> XXX_Marshal(Bytes b, bool deterministic) const;
    // The run time's merge of src into this record: non-empty fields of src replace ours, unrecognised
    // fields of src are appended to ours. Fails only when unrecognised bytes held by either record are
    // not valid wire-format fields for the run time; the record is then unchanged.
    Error XXX_Merge(const Message& src);
    std::size_t XXX_Size() const { return Size(); }
    // The run time's removal of unrecognised fields: XXX_unrecognized becomes absent.
    void XXX_DiscardUnknown();

    friend bool operator==(const Message&, const Message&) = default;
};

// Size and getters of a record that may be absent (nullptr): 0 and the empty values.
std::size_t Size(const Message* m);
std::string_view GetChannel(const Message* m);
std::string_view GetSubtopic(const Message* m);
std::string_view GetPublisher(const Message* m);
std::string_view GetProtocol(const Message* m);
std::span<const std::uint8_t> GetPayload(const Message* m);
std::int64_t GetCreated(const Message* m);

// Writes v as a varint so that it ends just before buf[end] and returns the new start index.
// buf must hold at least the varint's length before `end`.
std::size_t encodeVarintMessage(std::span<std::uint8_t> buf, std::size_t end, std::uint64_t v);
// The encoded length of v as a varint (1 to 10).
std::size_t sovMessage(std::uint64_t v);
// The length of the one field (group included) that starts at data[0], or its failure.
Result<std::int64_t> skipMessage(std::span<const std::uint8_t> data);

// JSON form: each field left out when empty, the payload as standard Base64; the two slots never written.
json::value to_json(const Message& m);

} // namespace qv::messaging
