// Feeds arbitrary bytes to the frame decoder twice: as a frame, and as the content of a frame (so
// that the record layer is reached without the fuzzer having to forge gzip checksums). Whatever
// decodes must encode again and decode to the same records. The link's decoder, which keeps
// undeclared fields only in routing, must fail where the full one fails, with the same error, and
// otherwise give its records less those fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>

#include "internal/websocket/wsproto/wsproto.h"

namespace wsproto = agent::websocket::wsproto;

namespace {

void CheckLean(std::string_view frame, const base::Result<std::vector<agent::v2::RoutedAgentMsg>>& full) {
  static auto* lean = new wsproto::Decoder(wsproto::UndeclaredFields::kKeepInRouting);
  auto got = lean->Decode(frame);
  if (got.ok() != full.ok()) __builtin_trap();
  if (!got.ok()) {
    if (got.error().Text() != full.error().Text()) __builtin_trap();
    return;
  }
  if (got->size() != full->size()) __builtin_trap();
  for (size_t i = 0; i < got->size(); ++i) {
    agent::v2::RoutedAgentMsg want = (*full)[i];
    const bool routed = want.has_routing();
    const agent::v2::RoutingInfo routing = want.routing();
    want.DiscardUnknownFields();
    if (routed) *want.mutable_routing() = routing;
    if (!google::protobuf::util::MessageDifferencer::Equals((*got)[i], want)) __builtin_trap();
  }
}

void CheckFrame(std::string_view frame) {
  static auto* encoder = wsproto::NewEncoder().release();
  auto records = wsproto::DecodeRoutedAgentFrame(frame);
  CheckLean(frame, records);
  if (!records.ok()) return;
  auto again_frame = encoder->EncodeRoutedAgentFrame(*records);
  if (!again_frame.ok()) __builtin_trap();
  auto again = wsproto::DecodeRoutedAgentFrame(*again_frame);
  if (!again.ok() || again->size() != records->size()) __builtin_trap();
  for (size_t i = 0; i < records->size(); ++i) {
    if (!google::protobuf::util::MessageDifferencer::Equals((*records)[i], (*again)[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser reports invalid UTF-8 on standard error as well as failing; keep the output readable.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckFrame(input);

  static auto* writer = wsproto::NewGzipWriter().release();
  std::string frame;
  writer->Reset(&frame);
  if (writer->Write(input) || writer->Close()) __builtin_trap();
  writer->Reset(nullptr);
  CheckFrame(frame);
  return 0;
}
