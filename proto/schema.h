// What every message and enum type of the wire schema offers beyond the generated code: the
// registration of the schema files at start, the one-line text form for logs, enum names that fall
// back to the number, the legacy descriptor and the UTF-8 rule of the encoder.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include "libs/base/error.h"

namespace agent::proto {

// The paths of the fourteen schema files, each after the files it imports.
std::span<const std::string_view> SchemaFiles();

// Builds every schema file's descriptor and its message and enum types in the process-wide
// registry, imports first. Idempotent: a file already built is left as it is. Run it before any
// component starts; the error names the first file that could not be built. The first call also
// stops libprotobuf's own log lines about the data it meets (kept for fatal ones).
base::Error RegisterSchema();

// The message in the protocol-buffer text format on one line, declared fields first and then the
// undeclared ones by number; "<nil>" for an absent message. For logs only.
std::string TextForm(const google::protobuf::Message* msg);
inline std::string TextForm(const google::protobuf::Message& msg) { return TextForm(&msg); }

// The name of the enum value with this number, or the number in decimal when no value has it.
std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);
template <class E>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

// The tables of an enum type: names by number and numbers by name.
std::map<int, std::string> EnumNamesByNumber(const google::protobuf::EnumDescriptor* type);
std::map<std::string, int> EnumNumbersByName(const google::protobuf::EnumDescriptor* type);

// The serialized descriptor of a type's file, gzip-compressed, with the type's index path in the
// file: [i] for the i-th top-level message or enum, [i, j] for the j-th type nested in the i-th
// message (deeper nesting adds an index per level). The compressed form is computed once per file,
// also when several tasks ask at the same time, and kept for the life of the process.
struct LegacyDescriptor {
  const std::string* gzipped = nullptr;
  std::vector<int> path;
};
LegacyDescriptor LegacyDescriptorOf(const google::protobuf::Descriptor* type);
LegacyDescriptor LegacyDescriptorOf(const google::protobuf::EnumDescriptor* type);
template <class M>
LegacyDescriptor LegacyDescriptorOf() {
  return LegacyDescriptorOf(M::descriptor());
}

// The encoder's own error for a string field (at any depth, map keys and values included) that
// does not hold valid UTF-8.
extern const base::Error kErrInvalidUtf8;

// kErrInvalidUtf8 when a string field of msg or of a message inside it is not valid UTF-8; the
// absent error otherwise. Undeclared fields are raw octets and are not looked at.
base::Error CheckUtf8(const google::protobuf::Message& msg);

}  // namespace agent::proto
