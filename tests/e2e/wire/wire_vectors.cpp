// Test helper for the cross-check with Python:
//   wire_vectors encode DIR   writes DIR/<vector>.frame, one frame per vector, and DIR/all.frame
//                             holding every vector in order
//   wire_vectors decode FILE  prints "record <hex>" per record (each record encoded again), or
//                             "error <text>" when the frame does not decode
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/websocket/wsproto/wsproto.h"
#include "proto/schema.h"

namespace {

using agent::v2::RoutedAgentMsg;

// The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15; a signed char
// could give a negative one. The byte 0xb8 becomes digits[11] and digits[8], "b8".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads two digits at a time, so "0a06" gives the bytes 0x0a and 0x06. A single digit left at the
// end is ignored. Writing the bound as i + 1 < size keeps empty input from wrapping around, as
// size() - 1 would.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The names become file names in Encode, so they must be unique, and the order here is the order
// of the records in all.frame. Changing either changes what the other side of the cross-check has
// to expect.
std::vector<std::pair<std::string, RoutedAgentMsg>> Vectors() {
  std::vector<std::pair<std::string, RoutedAgentMsg>> v;
  // Each vector starts from a fresh message, so nothing set by one can leak into the next.
  auto add = [&v](const char* name, const std::function<void(RoutedAgentMsg&)>& fill) {
    RoutedAgentMsg m;
    fill(m);
    v.emplace_back(name, std::move(m));
  };
  add("empty", [](RoutedAgentMsg&) {});
  add("ping", [](RoutedAgentMsg& m) {
    auto* p = m.mutable_agent()->mutable_control()->mutable_ping();
    p->set_sequence(3);
    p->set_sequence_lag(1);
  });
  // Calling a mutable_ accessor is enough to make a sub-message present, even with no field set.
  // This vector therefore carries an empty ping, while control_empty below carries a control
  // without one; the two must stay distinct on the wire.
  add("ping_zero", [](RoutedAgentMsg& m) { m.mutable_agent()->mutable_control()->mutable_ping(); });
  add("control_empty", [](RoutedAgentMsg& m) { m.mutable_agent()->mutable_control(); });
  add("canary_pong", [](RoutedAgentMsg& m) {
    m.mutable_routing()->set_conn_id("c");
    m.mutable_routing()->set_request_id("r");
    m.mutable_agent()->mutable_json()->mutable_canary_pong()->set_sequence(7);
  });
  add("json_request", [](RoutedAgentMsg& m) {
    m.mutable_routing()->set_conn_id("conn-1");
    m.mutable_routing()->set_request_id("req-1");
    m.mutable_agent()->mutable_json()->mutable_request()->set_body(R"({"serviceName":"sondrel","payload":{"n":1}})");
  });
  add("http_canary_ping", [](RoutedAgentMsg& m) { m.mutable_agent()->mutable_http()->mutable_canary_ping(); });
  add("http_exception_type3", [](RoutedAgentMsg& m) {
    m.mutable_agent()->mutable_http()->mutable_http_exception()->set_type(
        static_cast<agent::v2::HttpException::Type>(3));
  });
  add("http_request", [](RoutedAgentMsg& m) {
    auto* r = m.mutable_agent()->mutable_http()->mutable_request();
    r->set_url("https://x");
    r->set_method(agentctrl::type::v1::HTTP_METHOD_GET);
    r->mutable_headers()->insert({std::string("a"), std::string("1")});
    r->set_validate_ssl(true);
  });
  add("snmp_no_result",
      [](RoutedAgentMsg& m) { m.mutable_agent()->mutable_snmp()->mutable_basic_snmp_response()->mutable_no_result(); });
  add("auth_challenge_empty", [](RoutedAgentMsg& m) { m.mutable_agent()->mutable_auth()->mutable_rfc6287_challenge(); });
  // Generated setters exist only for declared fields, so this message is parsed from raw bytes.
  // The undeclared fields are then held as unknown fields and written out again when the message
  // is serialized.
  add("unknown_fields", [](RoutedAgentMsg& m) {
    // routing with an undeclared field 1, agent with an undeclared field 23
    m.ParseFromString(Unhex("0a060a0178120163" "1203b80105"));
  });
  return v;
}

// Binary mode keeps line-break bytes inside a frame from being translated on platforms that do so.
bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

// One encoder writes all the frames, so its reuse from frame to frame is exercised too. The first
// failure ends the run with status 1 and leaves the files written so far.
int Encode(const std::string& dir) {
  auto enc = agent::websocket::wsproto::NewEncoder();
  std::vector<RoutedAgentMsg> all;
  for (const auto& [name, msg] : Vectors()) {
    // The braces pass a pointer and a count, making a list of one record.
    auto frame = enc->EncodeRoutedAgentFrame({&msg, 1});
    if (!frame.ok() || !WriteFile(dir + "/" + name + ".frame", *frame)) {
      std::cerr << "cannot encode " << name << "\n";
      return 1;
    }
    all.push_back(msg);
  }
  auto frame = enc->EncodeRoutedAgentFrame(all);
  if (!frame.ok() || !WriteFile(dir + "/all.frame", *frame)) return 1;
  // A frame holding no records at all goes to none.frame. It differs from the "empty" vector,
  // which is one record with nothing set.
  auto none = enc->EncodeRoutedAgentFrame({});
  if (!none.ok() || !WriteFile(dir + "/none.frame", *none)) return 1;
  return 0;
}

// A frame that does not decode is a valid result for the cross-check: the error goes to standard
// output and the status stays 0. Status 1 means that the file could not be opened. A frame without
// records prints nothing.
int Decode(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return 1;
  std::string frame((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto records = agent::websocket::wsproto::DecodeRoutedAgentFrame(frame);
  if (!records.ok()) {
    std::cout << "error " << records.error().Text() << "\n";
    return 0;
  }
  for (const RoutedAgentMsg& r : *records) std::cout << "record " << Hex(r.SerializeAsString()) << "\n";
  return 0;
}

}  // namespace

// The schema is registered before any message is built or parsed. A failure there gives status 1,
// wrong arguments give 2.
int main(int argc, char** argv) {
  if (auto err = agent::proto::RegisterSchema()) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  if (argc == 3 && std::string(argv[1]) == "encode") return Encode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "decode") return Decode(argv[2]);
  std::cerr << "usage: wire_vectors encode DIR | decode FILE\n";
  return 2;
}
