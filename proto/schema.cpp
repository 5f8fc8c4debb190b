/*
 * Registers the wire schema's descriptors and answers questions about messages and enums through
 * protobuf's descriptors and reflection. One table ties each schema path to a type of that file;
 * RegisterSchema walks it in order, and SchemaFiles hands out its paths. Legacy descriptors
 * combine an index path, computed on each call, with a compressed file that is cached under a lock
 * and shared by the types of the file. The UTF-8 check is a recursion between CheckUtf8, which
 * lists the fields of a message, and CheckUtf8Field, which looks into one field and goes back to
 * CheckUtf8 for nested messages.
 */
#include "proto/schema.h"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include "agent-control/type/v1/agent_control_error.pb.h"
#include "agent-control/type/v1/agent_control_type.pb.h"
#include "agent/auth/v1/auth.pb.h"
#include "agent/v2/agent.pb.h"
#include "agent/v2/canary.pb.h"
#include "agent/v2/control.pb.h"
#include "agent/v2/http.pb.h"
#include "agent/v2/json.pb.h"
#include "agent/v2/routing.pb.h"
#include "agent/v2/snmp.pb.h"
#include "credentials/v1/credentials.pb.h"
#include "libs/base/text.h"
#include "tundrel/common/v1/common.pb.h"
#include "tundrel/common/v1/key_values_or_blob.pb.h"
#include "tundrel/common/v1/s3_blob.pb.h"

namespace agent::proto {

namespace gp = google::protobuf;

namespace {

// Each schema file with one of its types: naming a type links the file's generated code into the
// program, so that its descriptor is there to register even where nothing else uses the file.
struct SchemaFile {
  // Must equal the name the generated code registers the file under, as RegisterSchema looks the
  // file up by it.
  std::string_view path;
  // A function rather than a descriptor, so that the descriptor is built when RegisterSchema calls
  // it and not while the table is initialized.
  const gp::Descriptor* (*type)();
};

// A file comes after those of the table that it imports; keep that order when adding a row. Raise
// the size here and in kSchemaFiles together with the rows: an entry without a row would hold a
// null function pointer, which RegisterSchema would call.
const std::array<SchemaFile, 14> kFiles = {{
    {"agent/v2/canary.proto", &v2::CanaryPing::descriptor},
    {"agent/v2/control.proto", &v2::ControlMsg::descriptor},
    {"agent/v2/json.proto", &v2::JsonMsg::descriptor},
    {"agent/v2/routing.proto", &v2::RoutingInfo::descriptor},
    {"agent/auth/v1/auth.proto", &auth::v1::AuthMsg::descriptor},
    {"credentials/v1/credentials.proto", &credentials::v1::CredentialRef::descriptor},
    {"tundrel/common/v1/s3_blob.proto", &tundrel::common::v1::S3String::descriptor},
    {"tundrel/common/v1/common.proto", &tundrel::common::v1::Endpoint::descriptor},
    {"tundrel/common/v1/key_values_or_blob.proto", &tundrel::common::v1::KeyValuesOrBlob::descriptor},
    {"agent-control/type/v1/agent_control_type.proto", &agentctrl::type::v1::Agent::descriptor},
    {"agent-control/type/v1/agent_control_error.proto", &agentctrl::type::v1::StructuredError::descriptor},
    {"agent/v2/http.proto", &v2::HttpMsg::descriptor},
    {"agent/v2/snmp.proto", &v2::SnmpMsg::descriptor},
    {"agent/v2/agent.proto", &v2::RoutedAgentMsg::descriptor},
}};

// Derived from kFiles so that the two lists cannot drift apart. It has to stay below kFiles,
// because objects of one source file are initialized from top to bottom.
const std::array<std::string_view, 14> kSchemaFiles = [] {
  std::array<std::string_view, 14> paths;
  for (size_t i = 0; i < kFiles.size(); ++i) paths[i] = kFiles[i].path;
  return paths;
}();

// Compresses in a single deflate call, which works because the output buffer is sized for the
// worst case beforehand. The result is empty when zlib cannot start or does not reach the end of
// the stream.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
  deflateEnd(&zs);
  return out;
}

// The lock is held while the file is compressed, so a second caller for the same file waits and
// then finds the slot filled. Entries are never erased and the string lives on the heap, so the
// returned pointer stays good when the map grows.
const std::string* CompressedFile(const gp::FileDescriptor* file) {
  static std::mutex mu;
  static std::unordered_map<const gp::FileDescriptor*, std::unique_ptr<const std::string>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[file];
  if (!slot) {
    gp::FileDescriptorProto proto;
    file->CopyTo(&proto);
    std::string raw;
    proto.SerializeToString(&raw);
    slot = std::make_unique<const std::string>(Gzip(raw));
  }
  return slot.get();
}

// Walks from the type outwards, which yields the innermost index first, and returns the indexes
// reversed. For the first message nested in the third message of a file it collects 0, 2 and
// returns {2, 0}.
std::vector<int> MessagePath(const gp::Descriptor* type) {
  std::vector<int> path;
  for (const gp::Descriptor* d = type; d != nullptr; d = d->containing_type()) path.push_back(d->index());
  return {path.rbegin(), path.rend()};
}

base::Error CheckUtf8Field(const gp::Message& msg, const gp::Reflection& refl, const gp::FieldDescriptor& f) {
  // Tests the declared type, not the C++ type: bytes fields are std::string in C++ as well, but
  // may hold any octets.
  if (f.type() == gp::FieldDescriptor::TYPE_STRING) {
    // Reflection fills this only when it has no stored string to refer to; otherwise the reference
    // points into the message and nothing is copied.
    std::string scratch;
    if (f.is_repeated()) {
      for (int i = 0, n = refl.FieldSize(msg, &f); i < n; ++i) {
        if (!base::IsValidUtf8(refl.GetRepeatedStringReference(msg, &f, i, &scratch))) return kErrInvalidUtf8;
      }
    } else if (!base::IsValidUtf8(refl.GetStringReference(msg, &f, &scratch))) {
      return kErrInvalidUtf8;
    }
  } else if (f.cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
    // A map field shows up here as repeated entry messages, so its keys and values are checked as
    // ordinary string fields of each entry.
    if (f.is_repeated()) {
      for (int i = 0, n = refl.FieldSize(msg, &f); i < n; ++i) {
        if (auto err = CheckUtf8(refl.GetRepeatedMessage(msg, &f, i))) return err;
      }
    } else if (auto err = CheckUtf8(refl.GetMessage(msg, &f))) {
      return err;
    }
  }
  return {};
}

// libprotobuf writes a line to standard error for some things it meets in the data it handles, a
// received string field that is not valid UTF-8 among them: a peer could fill the program's error
// log at will. The codecs report such data to their callers as errors of their own, so the lines
// are dropped; only a fatal one, which ends the process, still goes out.
void DropLibraryLog(gp::LogLevel level, const char* filename, int line, const std::string& message) {
  if (level != gp::LOGLEVEL_FATAL) return;
  std::fprintf(stderr, "[libprotobuf FATAL %s:%d] %s\n", filename, line, message.c_str());
}

}  // namespace

// The extern declaration in the header gives this const object external linkage, so that callers
// can compare errors with it.
const base::Error kErrInvalidUtf8 = base::Error::New("string field contains invalid UTF-8");

std::span<const std::string_view> SchemaFiles() { return kSchemaFiles; }

base::Error RegisterSchema() {
  static std::once_flag log_handler;
  // Installed before the first descriptor is built, and once only, however often or from however
  // many threads RegisterSchema is called.
  std::call_once(log_handler, [] { gp::SetLogHandler(&DropLibraryLog); });
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  for (const SchemaFile& f : kFiles) {
    // Building a type's descriptor builds its file after the files it imports; a file already
    // built is returned as it is.
    const gp::Descriptor* type = f.type();
    const gp::FileDescriptor* file = pool->FindFileByName(std::string(f.path));
    // The last comparison catches a row whose type belongs to another file than its path says.
    if (type == nullptr || file == nullptr || type->file() != file) {
      return base::Errorf("schema file {} is not built into the program", f.path);
    }
  }
  return {};
}

// Single-line mode separates fields with blanks and leaves one at the end, which is trimmed:
// "type: 3 " becomes "type: 3".
std::string TextForm(const gp::Message* msg) {
  if (msg == nullptr) return "<nil>";
  gp::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Keeps valid non-ASCII text readable instead of writing it as octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(*msg, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string EnumName(const gp::EnumDescriptor* type, int number) {
  if (type != nullptr) {
    if (const gp::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

// The type must not be null, unlike in EnumName. Where two names share a number, emplace keeps the
// one declared first.
std::map<int, std::string> EnumNamesByNumber(const gp::EnumDescriptor* type) {
  std::map<int, std::string> out;
  for (int i = 0; i < type->value_count(); ++i) out.emplace(type->value(i)->number(), type->value(i)->name());
  return out;
}

std::map<std::string, int> EnumNumbersByName(const gp::EnumDescriptor* type) {
  std::map<std::string, int> out;
  for (int i = 0; i < type->value_count(); ++i) out.emplace(type->value(i)->name(), type->value(i)->number());
  return out;
}

LegacyDescriptor LegacyDescriptorOf(const gp::Descriptor* type) {
  return {CompressedFile(type->file()), MessagePath(type)};
}

LegacyDescriptor LegacyDescriptorOf(const gp::EnumDescriptor* type) {
  std::vector<int> path;
  // A top-level enum has no message part, so its path is its index alone.
  if (type->containing_type() != nullptr) path = MessagePath(type->containing_type());
  path.push_back(type->index());
  return {CompressedFile(type->file()), std::move(path)};
}

base::Error CheckUtf8(const gp::Message& msg) {
  const gp::Reflection* refl = msg.GetReflection();
  std::vector<const gp::FieldDescriptor*> fields;
  // Lists the fields that are set, so the cost follows the content of the message and not the size
  // of its type.
  refl->ListFields(msg, &fields);
  for (const gp::FieldDescriptor* f : fields) {
    if (auto err = CheckUtf8Field(msg, *refl, *f)) return err;
  }
  return {};
}

}  // namespace agent::proto
