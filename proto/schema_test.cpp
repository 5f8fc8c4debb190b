/*
 * Pins the wire format of the schema and the behaviour of the helpers built on its descriptors.
 * The encoding and decoding tests are tables: a case builds or names a message, and a shared loop
 * compares it with octets written as hex by way of Hex and Unhex. The remaining tests cover
 * oneofs, enum names, the text form, registration order, reserved numbers, legacy descriptors and
 * the UTF-8 check. In the hex, a field starts with its number times 8 plus its wire type, as a
 * varint, so c201 is 194 = 24 * 8 + 2: field 24, length-delimited.
 */
#include "proto/schema.h"

#include <functional>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <google/protobuf/descriptor.pb.h>
#include <zlib.h>

#include "agent-control/type/v1/agent_control_error.pb.h"
#include "agent-control/type/v1/agent_control_type.pb.h"
#include "agent/auth/v1/auth.pb.h"
#include "agent/v2/agent.pb.h"
#include "credentials/v1/credentials.pb.h"
#include "tundrel/common/v1/common.pb.h"
#include "tundrel/common/v1/key_values_or_blob.pb.h"

namespace agent::proto {
namespace {

namespace gp = google::protobuf;
using MsgPtr = std::unique_ptr<gp::Message>;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The octet is taken as unsigned, since a negative char would index before the digits; 0xc2
  // gives "c2".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads digits two at a time from fixed places, so the input must not contain blanks. An odd last
// digit is dropped, and a pair that does not start a number makes std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// M cannot be deduced from a lambda, so a case names it; that also fixes the type behind the
// lambda's auto&. The result is returned as the base type so that one table can hold messages of
// different types.
template <class M>
MsgPtr Make(std::function<void(M&)> fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

struct EncodeCase {
  const char* name;
  // Called inside the loop, so a message is built under its own case's trace.
  std::function<MsgPtr()> build;
  // Lower case without blanks, because it is compared with the output of Hex as text. Empty means
  // that nothing is written.
  const char* hex;
};

// Most of the cases turn on presence. A scalar without presence is left out at its zero value,
// while a message that is set is written even when empty, as a tag and length 0: "1a00" is field 3
// holding an empty message.
TEST(Schema, EncodesTheDocumentedOctets) {
  const EncodeCase cases[] = {
      {"empty routed record", [] { return Make<v2::RoutedAgentMsg>([](auto&) {}); }, ""},
      {"control holding an empty control message",
       [] { return Make<v2::AgentMsg>([](auto& m) { m.mutable_control(); }); }, "c20100"},
      {"ping at zero still written",
       [] { return Make<v2::RoutedAgentMsg>([](auto& m) { m.mutable_agent()->mutable_control()->mutable_ping(); }); },
       "1205c201021a00"},
      {"ping 3 lag 1 without routing",
       [] {
         // From the inside out: the ping is 0803 1001, four octets; with 1a04 before it the
         // control message has six, and with c20106 before that the agent message has nine, hence
         // 1209.
         return Make<v2::RoutedAgentMsg>([](auto& m) {
           auto* p = m.mutable_agent()->mutable_control()->mutable_ping();
           p->set_sequence(3);
           p->set_sequence_lag(1);
         });
       },
       "1209c201061a0408031001"},
      {"canary pong with routing",
       [] {
         // The routing is 120163 and 1a0172, six octets. The agent part begins with da01, which is
         // 218 = 27 * 8 + 2, so json is field 27, and its field 4 holds the pong with sequence 7
         // as 0807.
         return Make<v2::RoutedAgentMsg>([](auto& m) {
           m.mutable_routing()->set_conn_id("c");
           m.mutable_routing()->set_request_id("r");
           m.mutable_agent()->mutable_json()->mutable_canary_pong()->set_sequence(7);
         });
       },
       "0a061201631a01721207da010422020807"},
      {"http exception of kind 0 writes no type",
       [] { return Make<v2::HttpException>([](auto& m) { m.set_type(v2::HttpException::HTTP_CONNECTION); }); }, ""},
      {"http request validate_ssl false", [] { return Make<v2::HttpRequest>([](auto& m) { m.set_validate_ssl(false); }); },
       ""},
      {"http request validate_ssl true", [] { return Make<v2::HttpRequest>([](auto& m) { m.set_validate_ssl(true); }); },
       "3001"},
      {"http canary ping at zero", [] { return Make<v2::HttpMsg>([](auto& m) { m.mutable_canary_ping(); }); }, "1a00"},
      {"snmp failure OTHER and no log",
       [] {
         // Both fields are set explicitly, yet to their zero values, so the message cannot be told
         // from an empty one on the wire.
         return Make<v2::SnmpFailure>([](auto& m) {
           m.set_typ(v2::SnmpFailure::OTHER);
           m.set_log(false);
         });
       },
       ""},
      {"snmp no_result", [] { return Make<v2::SnmpResponse>([](auto& m) { m.mutable_no_result(); }); }, "1a00"},
      {"auth result UNKNOWN",
       [] { return Make<auth::v1::AuthRFC6287Result>([](auto& m) { m.set_result(auth::v1::AuthRFC6287Result::UNKNOWN); }); },
       ""},
      {"auth empty challenge", [] { return Make<auth::v1::AuthMsg>([](auto& m) { m.mutable_rfc6287_challenge(); }); },
       "0a00"},
      {"oid packed",
       [] {
         // Packed: one tag 0a, the length 04, then the four values without tags of their own.
         return Make<tundrel::common::v1::Oid>([](auto& m) {
           for (int v : {1, 3, 6, 1}) m.add_parts(v);
         });
       },
       "0a0401030601"},
      {"unknown packed",
       [] {
         return Make<tundrel::common::v1::Unknown>([](auto& m) {
           for (int v : {1, 3, 6, 1}) m.add_val(v);
         });
       },
       "0a0401030601"},
      {"negative part takes ten octets", [] { return Make<tundrel::common::v1::Oid>([](auto& m) { m.add_parts(-1); }); },
       "0a0affffffffffffffffff01"},
      {"cel null_val", [] { return Make<tundrel::common::v1::CELValue>([](auto& m) { m.set_null_val({}); }); }, "3800"},
      {"cel bool_val false", [] { return Make<tundrel::common::v1::CELValue>([](auto& m) { m.set_bool_val(false); }); },
       "0800"},
      {"cel holding nothing", [] { return Make<tundrel::common::v1::CELValue>([](auto&) {}); }, ""},
      {"snmp var path",
       [] {
         return Make<agentctrl::type::v1::SnmpVar>([](auto& m) {
           for (int v : {1, 3, 6, 1}) m.add_path(v);
         });
       },
       "0a0401030601"},
      {"walk settings max_repetitions present at 0",
       [] { return Make<agentctrl::type::v1::SnmpWalkSettings>([](auto& m) { m.mutable_max_repetitions(); }); }, "2a00"},
      {"var bind oid empty", [] { return Make<agentctrl::type::v1::SnmpVarBind>([](auto& m) { m.mutable_oid(); }); },
       "3a00"},
      {"structured error oath_failure",
       [] {
         // 52 is 82 = 10 * 8 + 2, so the member is field 10; its two octets 0803 put the number 3
         // in field 1.
         return Make<agentctrl::type::v1::StructuredError>([](auto& m) {
           m.mutable_oath_failure()->set_reason(agentctrl::type::v1::OAuthFailure::RESPONSE_NOT_JSON);
         });
       },
       "52020803"},
      {"structured error empty blob_failure",
       [] { return Make<agentctrl::type::v1::StructuredError>([](auto& m) { m.mutable_blob_failure(); }); }, "4a00"},
      {"firepower text id", [] { return Make<credentials::v1::CoreFirepowerCred>([](auto& m) { m.set_id("42"); }); },
       "0a023432"},
      {"api numeric id", [] { return Make<credentials::v1::CoreApiCred>([](auto& m) { m.set_id(42); }); }, "082a"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, as the loop body is the same for all of them.
    SCOPED_TRACE(c.name);
    MsgPtr m = c.build();
    std::string wire;
    // A failed ASSERT ends the whole test, so the cases after it are not run; the EXPECT below
    // lets the loop go on.
    ASSERT_TRUE(m->SerializeToString(&wire));
    EXPECT_EQ(Hex(wire), c.hex);
    // And back: the same message, written the same way again.
    MsgPtr back(m->New());
    // Parsed into a new message of the same dynamic type, which New gives without the loop knowing
    // the type.
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_EQ(back->SerializeAsString(), wire);
  }
}

// One decoding case: the octets are parsed into a fresh message of the prototype's type, check
// looks at the result, and the message is encoded again where written_back asks for it.
struct DecodeCase {
  const char* name;
  // Refers to the library's default instance, which is not owned here and serves only to create
  // messages of its type.
  const gp::Message* prototype;
  const char* hex;
  // Gets the base type; As wraps a check written for the concrete one.
  std::function<void(const gp::Message&)> check;
  bool written_back;  // re-encoding gives the input octets
};

// The cast is not checked at run time, so M has to be the type of the case's prototype.
template <class M>
std::function<void(const gp::Message&)> As(std::function<void(const M&)> f) {
  return [f](const gp::Message& m) { f(static_cast<const M&>(m)); };
}

// Fields the schema does not declare, or declares with another wire type, must survive decoding
// and encoding. The cases with written_back false start from octets the encoder would not produce
// itself, such as a oneof with two members, a repeated map key or fields in another order.
TEST(Schema, DecodesAndKeepsWhatItDoesNotDeclare) {
  const DecodeCase cases[] = {
      {"zero octets give an empty routed record", &v2::RoutedAgentMsg::default_instance(), "",
       As<v2::RoutedAgentMsg>([](const auto& m) {
         // The getters below may be called on absent messages: they return the default instance
         // and do not create the member, so the empty re-encoding still holds.
         EXPECT_FALSE(m.has_routing());
         EXPECT_FALSE(m.has_agent());
         EXPECT_EQ(m.routing().conn_id(), "");
         EXPECT_EQ(m.routing().request_id(), "");
         EXPECT_EQ(m.agent().msg_case(), v2::AgentMsg::MSG_NOT_SET);
       }),
       true},
      {"empty control case", &v2::AgentMsg::default_instance(), "c20100",
       As<v2::AgentMsg>([](const auto& m) {
         // The case is chosen by the presence of field 24 even though its content is empty, so the
         // control message has no case of its own.
         EXPECT_EQ(m.msg_case(), v2::AgentMsg::kControl);
         EXPECT_EQ(m.control().msg_case(), v2::ControlMsg::MSG_NOT_SET);
       }),
       true},
      {"ping of zeros is still the ping case", &v2::RoutedAgentMsg::default_instance(), "1205c201021a00",
       As<v2::RoutedAgentMsg>([](const auto& m) { EXPECT_EQ(m.agent().control().msg_case(), v2::ControlMsg::kPing); }),
       true},
      {"agent field 23 kept aside", &v2::AgentMsg::default_instance(), "b80105",
       As<v2::AgentMsg>([](const auto& m) { EXPECT_EQ(m.msg_case(), v2::AgentMsg::MSG_NOT_SET); }), true},
      {"agent field 1 kept aside", &v2::AgentMsg::default_instance(), "0801",
       As<v2::AgentMsg>([](const auto& m) { EXPECT_EQ(m.msg_case(), v2::AgentMsg::MSG_NOT_SET); }), true},
      {"routing field 1 kept aside", &v2::RoutingInfo::default_instance(), "0a0178120163",
       As<v2::RoutingInfo>([](const auto& m) {
         // The input is 0a0178, an undeclared field 1 with "x", followed by 120163, the declared
         // field 2 with "c". Encoding puts the declared field first, so the octets come back in
         // the other order.
         EXPECT_EQ(m.conn_id(), "c");
         EXPECT_EQ(m.request_id(), "");
         EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 1);
         // Written back after the declared fields.
         EXPECT_EQ(Hex(m.SerializeAsString()), "1201630a0178");
       }),
       false},
      {"declared field with another wire type kept aside", &v2::RoutingInfo::default_instance(), "1005",
       As<v2::RoutingInfo>([](const auto& m) { EXPECT_EQ(m.conn_id(), ""); }), true},
      {"json then control: control wins", &v2::AgentMsg::default_instance(), "da0100c20100",
       As<v2::AgentMsg>([](const auto& m) { EXPECT_EQ(m.msg_case(), v2::AgentMsg::kControl); }), false},
      {"control then json: json wins", &v2::AgentMsg::default_instance(), "c20100da0100",
       As<v2::AgentMsg>([](const auto& m) { EXPECT_EQ(m.msg_case(), v2::AgentMsg::kJson); }), false},
      {"http exception without type", &v2::HttpException::default_instance(), "",
       As<v2::HttpException>([](const auto& m) { EXPECT_EQ(m.type(), v2::HttpException::HTTP_CONNECTION); }), true},
      {"http exception type 3 retained", &v2::HttpException::default_instance(), "0803",
       As<v2::HttpException>([](const auto& m) {
         // Proto3 enums are open: 3 names no value of the type but is stored in the field, not
         // moved to the unknown fields.
         EXPECT_EQ(static_cast<int>(m.type()), 3);
         EXPECT_EQ(EnumName(m.type()), "3");
       }),
       true},
      {"headers: the last entry of a name wins", &v2::HttpRequest::default_instance(), "22060a016b12013122060a016b120132",
       As<v2::HttpRequest>([](const auto& m) {
         // Field 4 arrives twice with the key "k", first with "1" and then with "2". The map keeps
         // one entry, so the encoding is shorter than the input.
         ASSERT_EQ(m.headers().size(), 1u);
         EXPECT_EQ(m.headers().at("k"), "2");
       }),
       false},
      {"auth result 8 retained", &auth::v1::AuthRFC6287Result::default_instance(), "0808",
       As<auth::v1::AuthRFC6287Result>([](const auto& m) { EXPECT_EQ(EnumName(m.result()), "8"); }), true},
      {"snmp request oids twice merged", &v2::SnmpRequest::default_instance(), "0a0208010a020802",
       As<v2::SnmpRequest>([](const auto& m) {
         // A message field that arrives twice is merged, not replaced: path 1 from the first and
         // path 2 from the second are appended in order.
         ASSERT_EQ(m.oids().path_size(), 2);
         EXPECT_EQ(m.oids().path(0), 1);
         EXPECT_EQ(m.oids().path(1), 2);
       }),
       false},
      {"request complete field 1 kept aside", &v2::SnmpRequestComplete::default_instance(), "0801",
       As<v2::SnmpRequestComplete>([](const auto& m) { EXPECT_FALSE(m.has_packets()); }), true},
      {"security method: the last member wins", &v2::SnmpSecurityMethod::default_instance(), "0a0012020a00",
       As<v2::SnmpSecurityMethod>([](const auto& m) { EXPECT_EQ(m.method_case(), v2::SnmpSecurityMethod::kUser); }),
       false},
      {"oid unpacked accepted", &tundrel::common::v1::Oid::default_instance(), "0801080308060801",
       As<tundrel::common::v1::Oid>([](const auto& m) {
         // Here each value has its own tag 08. A parser takes this form for a packed field too,
         // but the encoder writes the packed one, so the octets differ.
         ASSERT_EQ(m.parts_size(), 4);
         EXPECT_EQ(m.parts(2), 6);
       }),
       false},
      {"endpoint command reserved field kept aside", &tundrel::common::v1::EndpointCommand::default_instance(), "1001",
       As<tundrel::common::v1::EndpointCommand>([](const auto& m) { EXPECT_EQ(m.work(), ""); }), true},
      {"key values or blob: the last member wins", &tundrel::common::v1::KeyValuesOrBlob::default_instance(), "0a001200",
       As<tundrel::common::v1::KeyValuesOrBlob>(
           [](const auto& m) { EXPECT_EQ(m.value_case(), tundrel::common::v1::KeyValuesOrBlob::kS3); }),
       false},
      {"walk settings reserved field kept aside", &agentctrl::type::v1::SnmpWalkSettings::default_instance(), "2001",
       As<agentctrl::type::v1::SnmpWalkSettings>([](const auto& m) { EXPECT_FALSE(m.has_max_repetitions()); }), true},
      {"structured error field 1 kept aside", &agentctrl::type::v1::StructuredError::default_instance(), "0801",
       As<agentctrl::type::v1::StructuredError>([](const auto& m) {
         EXPECT_EQ(m.structured_case(), agentctrl::type::v1::StructuredError::STRUCTURED_NOT_SET);
       }),
       true},
      {"snmp cred field 4 kept aside", &credentials::v1::CoreSnmpCred::default_instance(), "2001",
       As<credentials::v1::CoreSnmpCred>([](const auto& m) { EXPECT_EQ(m.tenant_id(), 0); }), true},
      {"firepower id as a varint is not the id", &credentials::v1::CoreFirepowerCred::default_instance(), "082a",
       As<credentials::v1::CoreFirepowerCred>([](const auto& m) { EXPECT_EQ(m.id(), ""); }), true},
      {"firepower field 3 is the timestamp", &credentials::v1::CoreFirepowerCred::default_instance(), "1a020801",
       As<credentials::v1::CoreFirepowerCred>([](const auto& m) { EXPECT_EQ(m.last_update().seconds(), 1); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prototype is shared and constant, so parsing goes into a new message made from it.
    MsgPtr m(c.prototype->New());
    const std::string wire = Unhex(c.hex);
    ASSERT_TRUE(m->ParseFromString(wire));
    c.check(*m);
    // Compared as hex so that a failure prints readable octets.
    if (c.written_back) {
      EXPECT_EQ(Hex(m->SerializeAsString()), c.hex);
    }
  }
}

// Each input breaks one rule of the format. The first announces five octets and has three; the
// second ends where a length is due; the next two have a tag with field number 0 and a tag with
// the undefined wire type 7; the last is well formed except for its text.
TEST(Schema, MalformedWireDataFailsToDecode) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"length past the end", "1205c20102"},
      {"record cut short", "12"},
      {"field number 0", "0001"},
      {"wire type 7", "0f00"},
      {"invalid UTF-8 in a string field", "0a03120 1ff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string hex;
    // Blanks are taken out before Unhex, which reads pairs by position. The last case becomes 0a
    // 03 12 01 ff: a routing message whose field 2 is the single octet ff, which occurs nowhere in
    // UTF-8.
    for (const char* p = c.hex; *p; ++p) {
      if (*p != ' ') hex += *p;
    }
    // Declared inside the loop so that nothing a failed parse leaves behind reaches the next case.
    v2::RoutedAgentMsg m;
    EXPECT_FALSE(m.ParseFromString(Unhex(hex)));
  }
}

TEST(Schema, OneofMemberReplacesTheOneBefore) {
  agentctrl::type::v1::SnmpVarBind bind;
  // Asking for the mutable member is enough to select it, even though nothing is put into it.
  bind.mutable_oid();
  EXPECT_EQ(bind.value_case(), agentctrl::type::v1::SnmpVarBind::kOid);
  bind.set_str("x");
  EXPECT_EQ(bind.value_case(), agentctrl::type::v1::SnmpVarBind::kStr);
  // Setting the text has cleared the other member; has_oid would still be true if the two were
  // separate fields.
  EXPECT_FALSE(bind.has_oid());
}

TEST(Schema, EnumNamesFallBackToTheNumber) {
  EXPECT_EQ(EnumName(v2::HttpException::HTTP_REQUEST_TIMEOUT), "HTTP_REQUEST_TIMEOUT");
  // The cast produces a number outside the declared values, as a peer with a newer schema could
  // send.
  EXPECT_EQ(EnumName(static_cast<tundrel::common::v1::Operation>(5)), "5");
  EXPECT_EQ(EnumName(static_cast<agentctrl::type::v1::HttpMethod>(99)), "99");
  // Uses the overload that takes a descriptor and a plain number; the template above it finds the
  // descriptor from the enum's type.
  EXPECT_EQ(EnumName(agentctrl::type::v1::WebSocketFailure::Reason_descriptor(), 3), "FAILED_TO_GENERATED_ROUTING_ID");
  EXPECT_EQ(EnumName(agentctrl::type::v1::SnmpRequestInvalid::BAD_CREDENTIALS_NO_USER), "BAD_CREDENTIALS_NO_USER");
  EXPECT_EQ(static_cast<int>(agentctrl::type::v1::SnmpRequestInvalid::BAD_CREDENTIALS_NO_USER), 25);

  // A number that names no value is held unchanged.
  agentctrl::type::v1::HttpOAuth oauth;
  // The setter stores the number as given, and the round trip shows that neither encoding nor
  // parsing replaces it with a declared value.
  oauth.set_encoding(static_cast<agentctrl::type::v1::OAuthEncoding>(99));
  agentctrl::type::v1::HttpOAuth back;
  ASSERT_TRUE(back.ParseFromString(oauth.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.encoding()), 99);
  EXPECT_EQ(EnumName(back.encoding()), "99");

  auto names = EnumNamesByNumber(v2::SnmpFailure::Type_descriptor());
  // The whole table is compared, so a value added to the enum has to be added here as well.
  EXPECT_EQ(names, (std::map<int, std::string>{{0, "OTHER"}, {1, "TIMEOUT"}}));
  auto numbers = EnumNumbersByName(tundrel::common::v1::Endpoint::EndpointType_descriptor());
  EXPECT_EQ(numbers, (std::map<std::string, int>{
                         {"TYPE_NOT_SET", 0}, {"TYPE_DEVICE", 1}, {"TYPE_POLLABLE_IP", 2}, {"TYPE_CLOUD_API", 3}}));
  // A nested enum is named through its message, although C++ calls the same type
  // HttpException_Type.
  EXPECT_EQ(v2::HttpException::Type_descriptor()->full_name(), "agent.v2.HttpException.Type");
}

TEST(Schema, TextFormIsOneLineWithUndeclaredFieldsAfterDeclaredOnes) {
  EXPECT_EQ(TextForm(nullptr), "<nil>");
  v2::RoutedAgentMsg m;
  // The three parts are the routing, an agent message with an empty canary pong, and b80105. The
  // length 05 ends before the last part, so field 23 with value 5 belongs to the outer record, not
  // to the agent message.
  ASSERT_TRUE(m.ParseFromString(Unhex("0a061201631a0172" "1205da01022200" "b80105")));
  const std::string text = TextForm(m);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("conn_id: \"c\""), std::string::npos) << text;
  const auto canary = text.find("canary_pong");
  const auto undeclared = text.find("23: 5");
  EXPECT_NE(canary, std::string::npos) << text;
  EXPECT_NE(undeclared, std::string::npos) << text;
  // Positions in the text stand for the order of printing: the declared field has to come before
  // the undeclared one.
  EXPECT_LT(canary, undeclared) << text;

  v2::HttpException e;
  e.set_type(static_cast<v2::HttpException::Type>(3));
  // An exact comparison, so it also fails if the blank that single-line mode leaves at the end is
  // not trimmed.
  EXPECT_EQ(TextForm(e), "type: 3");
}

// Goes through the paths in their published order and keeps those already passed, so that an
// import found missing from the set means that the table is out of order.
TEST(Schema, RegistersEveryFileAfterItsImports) {
  // An error converts to true when there is one, so ASSERT_FALSE means success here.
  ASSERT_FALSE(RegisterSchema());
  ASSERT_FALSE(RegisterSchema());  // idempotent
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  std::set<std::string> seen;
  ASSERT_EQ(SchemaFiles().size(), 14u);
  for (std::string_view path : SchemaFiles()) {
    const gp::FileDescriptor* file = pool->FindFileByName(std::string(path));
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO3) << path;
    EXPECT_EQ(file->service_count(), 0) << path;
    EXPECT_EQ(file->extension_count(), 0) << path;
    for (int i = 0; i < file->dependency_count(); ++i) {
      const std::string& dep = file->dependency(i)->name();
      // A search limited to position 0 is a prefix test. The library's own files, such as the one
      // for timestamps, are not in the table, so they cannot be expected in the set.
      if (dep.rfind("google/protobuf/", 0) == 0) continue;
      EXPECT_TRUE(seen.count(dep)) << path << " registered before its import " << dep;
    }
    // Added after its imports are checked, so a file cannot satisfy the check for itself.
    seen.emplace(path);
  }
  // SnmpFailure appears twice on purpose: the two packages each have one, and the full name has to
  // lead to the right file.
  const struct {
    const char* full_name;
    const char* file;
  } types[] = {
      {"agent.v2.RoutedAgentMsg", "agent/v2/agent.proto"},
      {"agent.v2.CanaryPing", "agent/v2/canary.proto"},
      {"agent.auth.v1.AuthMsg", "agent/auth/v1/auth.proto"},
      {"agentctrl.type.v1.SnmpFailure", "agent-control/type/v1/agent_control_error.proto"},
      {"agent.v2.SnmpFailure", "agent/v2/snmp.proto"},
      {"credentials.v1.CredentialRef", "credentials/v1/credentials.proto"},
      {"tundrel.common.v1.S3String", "tundrel/common/v1/s3_blob.proto"},
  };
  for (const auto& t : types) {
    // The lookup goes by name through the registry, not through the generated class, which proves
    // that the type is registered.
    const gp::Descriptor* d = pool->FindMessageTypeByName(t.full_name);
    ASSERT_NE(d, nullptr) << t.full_name;
    EXPECT_EQ(d->file()->name(), t.file);
  }
  EXPECT_NE(pool->FindEnumTypeByName("agentctrl.type.v1.SnmpRequestType"), nullptr);
}

TEST(Schema, ReservedNumbersAndOptionsAsDeclared) {
  const gp::Descriptor* cmd = tundrel::common::v1::EndpointCommand::descriptor();
  // Numbers reserved one by one are separate ranges even when adjacent, so 2 and 3 count as two.
  ASSERT_EQ(cmd->reserved_range_count(), 2);
  EXPECT_EQ(cmd->reserved_range(0)->start, 2);
  EXPECT_EQ(cmd->reserved_range(1)->start, 3);
  const gp::Descriptor* complete = v2::SnmpRequestComplete::descriptor();
  EXPECT_TRUE(complete->IsReservedNumber(1));
  EXPECT_TRUE(complete->IsReservedName("oids"));
  const gp::Descriptor* walk = agentctrl::type::v1::SnmpWalkSettings::descriptor();
  EXPECT_TRUE(walk->IsReservedNumber(4));
  EXPECT_EQ(walk->reserved_name_count(), 0);
  // Reads the option as written in the schema. Proto3 packs such a field by default as well, but
  // this stays false unless the option is stated.
  EXPECT_TRUE(tundrel::common::v1::Unknown::descriptor()->field(0)->options().packed());
  // The JSON name is derived from the field name, whose spelling is part of the format and must be
  // kept.
  EXPECT_EQ(agentctrl::type::v1::StructuredError::descriptor()->FindFieldByName("oath_failure")->json_name(),
            "oathFailure");
}

// The counterpart of Gzip in the code under test. It uses EXPECT rather than ASSERT because an
// ASSERT returns without a value and so cannot stand in a function that returns a string.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // The same 16 as on the writing side; with it zlib accepts gzip data only.
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  // One inflate call has to hold the whole output, so a descriptor of more than 1 MiB would fail
  // the check for the end of the stream.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// Checks both halves of a legacy descriptor: the path against fixed indexes, and the octets by
// unpacking them and reading the file name inside. Messages and enums are counted separately at
// each level, which is why UpdateReason is {0} in the same file where Endpoint, the first message,
// gives its enum {0, 0}. The indexes follow the order of declaration, so moving a type in a schema
// file breaks them.
TEST(Schema, LegacyDescriptorIsTheCompressedFileWithTheIndexPath) {
  const struct {
    // Computed while the table is built, so the files are already compressed when the loop starts.
    LegacyDescriptor got;
    const char* file;
    std::vector<int> path;
  } cases[] = {
      {LegacyDescriptorOf(v2::HttpException::Type_descriptor()), "agent/v2/http.proto", {2, 0}},
      {LegacyDescriptorOf(v2::SnmpFailure::Type_descriptor()), "agent/v2/snmp.proto", {6, 0}},
      {LegacyDescriptorOf(auth::v1::AuthRFC6287Result::AuthRFC6287Status_descriptor()), "agent/auth/v1/auth.proto",
       {2, 0}},
      {LegacyDescriptorOf(tundrel::common::v1::UpdateReason_descriptor()), "tundrel/common/v1/common.proto", {0}},
      {LegacyDescriptorOf(tundrel::common::v1::Operation_descriptor()), "tundrel/common/v1/common.proto", {1}},
      {LegacyDescriptorOf(tundrel::common::v1::Endpoint::EndpointType_descriptor()), "tundrel/common/v1/common.proto",
       {0, 0}},
      {LegacyDescriptorOf<v2::RoutedAgentMsg>(), "agent/v2/agent.proto", {1}},
      {LegacyDescriptorOf(v2::HttpRequest::descriptor()->nested_type(0)), "agent/v2/http.proto", {0, 0}},
      {LegacyDescriptorOf(agentctrl::type::v1::SnmpRequestType_descriptor()),
       "agent-control/type/v1/agent_control_type.proto", {7}},
      {LegacyDescriptorOf<agentctrl::type::v1::StructuredError>(), "agent-control/type/v1/agent_control_error.proto",
       {13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.got.path, c.path);
    // An ASSERT, as the pointer is dereferenced just below.
    ASSERT_NE(c.got.gzipped, nullptr);
    gp::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(Gunzip(*c.got.gzipped)));
    EXPECT_EQ(file.name(), c.file);
  }
  // One compressed form per file, reused.
  EXPECT_EQ(LegacyDescriptorOf<v2::HttpMsg>().gzipped, LegacyDescriptorOf<v2::HttpRequest>().gzipped);
}

// Eight threads ask for the same file at once. No other test in this file asks for the compressed
// form of the credentials file, so the threads meet an empty slot even when all the tests run in
// one process.
TEST(Schema, LegacyDescriptorComputedOnceUnderConcurrentFirstUse) {
  // Sized before the threads start: each writes its own element, so they need no lock as long as
  // the vector does not grow.
  std::vector<const std::string*> got(8);
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so the results
    // are complete before they are read.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < got.size(); ++i) {
      // The index is captured by value, since the loop variable changes while the threads run.
      tasks.emplace_back([&got, i] { got[i] = LegacyDescriptorOf<credentials::v1::CoreTempCred>().gzipped; });
    }
  }
  // Equal pointers, not just equal contents, show that one string was stored and shared.
  for (const std::string* p : got) EXPECT_EQ(p, got[0]);
}

TEST(Schema, Utf8IsCheckedInEveryStringField) {
  v2::RoutedAgentMsg ok;
  // c3 a9 is a complete two-octet character, so text outside ASCII passes.
  ok.mutable_routing()->set_conn_id("caf\xc3\xa9");
  ok.mutable_agent()->mutable_json()->mutable_request()->set_body("\xff\xfe");  // bytes: anything goes
  EXPECT_FALSE(CheckUtf8(ok));

  v2::RoutedAgentMsg bad_routing;
  // The setter takes any octets without complaint; the fault shows only when the message is
  // checked. The bad field is one level down, so the check has to descend into the routing.
  bad_routing.mutable_routing()->set_request_id("\xff");
  EXPECT_TRUE(base::Is(CheckUtf8(bad_routing), kErrInvalidUtf8));

  // c3 announces a second octet that does not follow. The bad text is a map value, three levels
  // down: request, header entry, value.
  v2::HttpMsg bad_header;
  (*bad_header.mutable_request()->mutable_headers())["name"] = "\xc3";
  EXPECT_TRUE(base::Is(CheckUtf8(bad_header), kErrInvalidUtf8));

  // The first element is valid, so the check has to go on through the list. The second has the
  // shape of a three-octet character but encodes U+D800, which UTF-8 does not allow.
  agentctrl::type::v1::HttpQueryStringAuth bad_list;
  bad_list.add_extra_params("ok");
  bad_list.add_extra_params("\xed\xa0\x80");  // a surrogate
  EXPECT_TRUE(base::Is(CheckUtf8(bad_list), kErrInvalidUtf8));
  EXPECT_EQ(kErrInvalidUtf8.Text(), "string field contains invalid UTF-8");
}

}  // namespace
}  // namespace agent::proto
