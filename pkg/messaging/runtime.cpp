// Glue between the record and Google's protobuf library: the file descriptor built in code, its gzip
// form, the registry, and the operations that the record hands to the library (text form,
// deterministic encoding, merge, removal of unknown fields), all over dynamic messages.
#include "pkg/messaging/runtime.h"

#include "pkg/messaging/message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <memory>
// zlib reads its input through a pointer to const.
#define ZLIB_CONST
#include <zlib.h>

namespace qv::messaging {

namespace pb = google::protobuf;

namespace {

constexpr std::string_view kTypeName = "messaging.Message";
constexpr std::string_view kFileName = "pkg/messaging/message.proto";

constexpr Registration kRegistrations[] = {
    {RegistrationKind::MessageType, kTypeName},
    {RegistrationKind::File, kFileName},
};

pb::FileDescriptorProto fileProto() {
    pb::FileDescriptorProto file;
    file.set_name(std::string(kFileName));
    file.set_package("messaging");
    pb::DescriptorProto* msg = file.add_message_type();
    msg->set_name("Message");
    struct Field {
        const char* name;
        int number;
        pb::FieldDescriptorProto::Type type;
    };
    static constexpr Field kFields[] = {
        {"channel", 1, pb::FieldDescriptorProto::TYPE_STRING},
        {"subtopic", 2, pb::FieldDescriptorProto::TYPE_STRING},
        {"publisher", 3, pb::FieldDescriptorProto::TYPE_STRING},
        {"protocol", 4, pb::FieldDescriptorProto::TYPE_STRING},
        {"payload", 5, pb::FieldDescriptorProto::TYPE_BYTES},
        {"created", 6, pb::FieldDescriptorProto::TYPE_INT64},
    };
    for (const Field& f : kFields) {
        pb::FieldDescriptorProto* fd = msg->add_field();
        fd->set_name(f.name);
        fd->set_number(f.number);
        fd->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
        fd->set_type(f.type);
        fd->set_json_name(f.name);
    }
    // The code generator's file options, known to it by extension number only.
    pb::FileOptions* options = file.mutable_options();
    pb::UnknownFieldSet* unknown = options->GetReflection()->MutableUnknownFields(options);
    unknown->AddVarint(63017, 1);
    unknown->AddVarint(63018, 1);
    unknown->AddVarint(63020, 1);
    unknown->AddVarint(63027, 0);
    file.set_syntax("proto3");
    return file;
}

Bytes gzip(const std::string& in) {
    z_stream zs{};
    // 15 window bits plus 16: a gzip wrapper (zero time stamp) rather than a zlib one.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    Bytes out(deflateBound(&zs, uLong(in.size())) + 32);
    zs.next_in = reinterpret_cast<const Bytef*>(in.data());
    zs.avail_in = uInt(in.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
    deflateEnd(&zs);
    return out;
}

// What the registry entries stand for, built once on first use.
struct Runtime {
    pb::DescriptorPool pool;
    const pb::Descriptor* message = nullptr;
    Bytes compressed;
    // Declared after the pool: prototypes refer to its descriptors and go first.
    pb::DynamicMessageFactory factory;
    const pb::Message* prototype = nullptr;

    Runtime() {
        pb::FileDescriptorProto proto = fileProto();
        std::string serialised;
        proto.SerializeToString(&serialised);
        compressed = gzip(serialised);
        if (const pb::FileDescriptor* file = pool.BuildFile(proto)) {
            message = file->FindMessageTypeByName("Message");
            prototype = factory.GetPrototype(message);
        }
    }
};

Runtime& runtime() {
    static Runtime rt;
    return rt;
}

const Error ErrRuntimeUnavailable = errors::PlainError("proto: messaging.Message is not registered");
const Error ErrBadUnrecognized = errors::PlainError("proto: unrecognized fields are not valid wire format");

// A dynamic message holding the record's fields and, when asked, its unrecognised fields. Returns
// nullptr when the run time is unavailable; ok tells whether the unrecognised bytes parsed in full.
std::unique_ptr<pb::Message> toDynamic(const Message& m, bool withUnknown, bool& ok) {
    ok = true;
    Runtime& rt = runtime();
    if (rt.prototype == nullptr) return nullptr;
    std::unique_ptr<pb::Message> d(rt.prototype->New());
    const pb::Reflection* r = d->GetReflection();
    const pb::Descriptor* desc = rt.message;
    r->SetString(d.get(), desc->FindFieldByNumber(1), m.Channel);
    r->SetString(d.get(), desc->FindFieldByNumber(2), m.Subtopic);
    r->SetString(d.get(), desc->FindFieldByNumber(3), m.Publisher);
    r->SetString(d.get(), desc->FindFieldByNumber(4), m.Protocol);
    std::span<const std::uint8_t> payload = m.GetPayload();
    r->SetString(d.get(), desc->FindFieldByNumber(5), std::string(payload.begin(), payload.end()));
    r->SetInt64(d.get(), desc->FindFieldByNumber(6), m.Created);
    if (withUnknown && m.XXX_unrecognized && !m.XXX_unrecognized->empty()) {
        ok = r->MutableUnknownFields(d.get())->ParseFromArray(m.XXX_unrecognized->data(),
                                                              int(m.XXX_unrecognized->size()));
    }
    return d;
}

// Copies the dynamic message back: fields as they are, except that an empty payload keeps the record's
// own (absent or present-empty); unrecognised fields replace ours when there are any.
void fromDynamic(const pb::Message& d, Message& m) {
    const pb::Reflection* r = d.GetReflection();
    const pb::Descriptor* desc = d.GetDescriptor();
    m.Channel = r->GetString(d, desc->FindFieldByNumber(1));
    m.Subtopic = r->GetString(d, desc->FindFieldByNumber(2));
    m.Publisher = r->GetString(d, desc->FindFieldByNumber(3));
    m.Protocol = r->GetString(d, desc->FindFieldByNumber(4));
    std::string payload = r->GetString(d, desc->FindFieldByNumber(5));
    if (!payload.empty()) m.Payload.emplace(payload.begin(), payload.end());
    m.Created = r->GetInt64(d, desc->FindFieldByNumber(6));
    const pb::UnknownFieldSet& unknown = r->GetUnknownFields(d);
    if (unknown.empty()) return;
    std::string bytes;
    unknown.SerializeToString(&bytes);
    m.XXX_unrecognized.emplace(bytes.begin(), bytes.end());
}

} // namespace

std::span<const Registration> registrations() {
    return kRegistrations;
}

const pb::Descriptor* FindMessageType(std::string_view full_name) {
    return full_name == kTypeName ? runtime().message : nullptr;
}

std::span<const std::uint8_t> FindCompressedFile(std::string_view file_name) {
    if (file_name != kFileName) return {};
    return runtime().compressed;
}

std::pair<std::span<const std::uint8_t>, std::vector<int>> Message::Descriptor() {
    return {FindCompressedFile(kFileName), {0}};
}

std::string Message::String() const {
    bool ok = true;
    std::unique_ptr<pb::Message> d = toDynamic(*this, true, ok);
    if (!d) return {};
    // Unrecognised bytes that the library cannot read show as far as it could read them.
    pb::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string out;
    printer.PrintToString(*d, &out);
    return out;
}

Result<Bytes> Message::XXX_Marshal(Bytes b, bool deterministic) const {
    if (!deterministic) {
        std::size_t start = b.size();
        b.resize(start + Size());
        MarshalToSizedBuffer(std::span<std::uint8_t>(b).subspan(start));
        return b;
    }
    bool ok = true;
    std::unique_ptr<pb::Message> d = toDynamic(*this, true, ok);
    if (!d) return fail(ErrRuntimeUnavailable);
    if (!ok) return fail(ErrBadUnrecognized);
    std::string out;
    {
        // Texts are carried as bytes: the library's complaint about invalid UTF-8 is not ours to print.
        pb::LogSilencer quiet;
        pb::io::StringOutputStream stream(&out);
        pb::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        d->SerializeToCodedStream(&coded);
    }
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

Error Message::XXX_Merge(const Message& src) {
    bool ok = true, srcOk = true;
    std::unique_ptr<pb::Message> d = toDynamic(*this, true, ok);
    std::unique_ptr<pb::Message> s = toDynamic(src, true, srcOk);
    if (!d || !s) return ErrRuntimeUnavailable;
    if (!ok || !srcOk) return ErrBadUnrecognized;
    d->MergeFrom(*s);
    fromDynamic(*d, *this);
    return {};
}

void Message::XXX_DiscardUnknown() {
    bool ok = true;
    std::unique_ptr<pb::Message> d = toDynamic(*this, false, ok);
    if (d) {
        d->DiscardUnknownFields();
        fromDynamic(*d, *this);
    }
    XXX_unrecognized.reset();
}

} // namespace qv::messaging
