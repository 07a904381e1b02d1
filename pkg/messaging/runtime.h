// The record's place in the protocol-buffers run time (Google's protobuf library).
//
// Registration is a constant table, so it costs nothing at start: the entries name the record type
// "messaging.Message" and its file "pkg/messaging/message.proto", in that order. What they stand for
// (the descriptor pool, the message descriptor, the gzip-compressed file descriptor) is built on first
// use and kept for the rest of the process.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace google::protobuf {
class Descriptor;
}

namespace qv::messaging {

enum class RegistrationKind { MessageType, File };

struct Registration {
    RegistrationKind kind;
    std::string_view name;
};

// The registry entries in the order they were made.
std::span<const Registration> registrations();

// The descriptor of a registered message type by full name, or nullptr.
const google::protobuf::Descriptor* FindMessageType(std::string_view full_name);
// The gzip-compressed serialised FileDescriptorProto of a registered file, or empty.
std::span<const std::uint8_t> FindCompressedFile(std::string_view file_name);

} // namespace qv::messaging
