#include "internal/websocket/wsproto/wsproto.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "proto/schema.h"

// The sanitizers' allocator tells every allocation and release to hooks: what a test holds at most
// is measured with them, and only where they are.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WSPROTO_TEST_ALLOCATOR_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WSPROTO_TEST_ALLOCATOR_HOOKS 1
#endif
#endif
#ifdef WSPROTO_TEST_ALLOCATOR_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace agent::websocket::wsproto {
namespace {

#ifdef WSPROTO_TEST_ALLOCATOR_HOOKS
std::atomic<bool> counting{false};
std::atomic<int64_t> heldBytes{0};
std::atomic<int64_t> peakBytes{0};

void OnAllocate(const volatile void*, std::size_t size) {
  if (!counting.load()) return;
  const int64_t held = heldBytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  for (int64_t peak = peakBytes.load(); held > peak && !peakBytes.compare_exchange_weak(peak, held);) {
  }
}

void OnRelease(const volatile void* p) {
  if (counting.load()) heldBytes.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

// The most that fn held at once (allocated and not yet released), or nullopt where the allocator
// does not tell.
std::optional<std::size_t> PeakHeldBy(const std::function<void()>& fn) {
#ifdef WSPROTO_TEST_ALLOCATOR_HOOKS
  static std::once_flag installed;
  std::call_once(installed, [] { __sanitizer_install_malloc_and_free_hooks(&OnAllocate, &OnRelease); });
  heldBytes.store(0);
  peakBytes.store(0);
  counting.store(true);
  fn();
  counting.store(false);
  return static_cast<std::size_t>(peakBytes.load());
#else
  fn();
  return std::nullopt;
#endif
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// An independent gzip member made by zlib's own gzip wrapper.
std::string Gzip(std::string_view content, gz_header* header = nullptr, int level = Z_DEFAULT_COMPRESSION) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  if (header != nullptr) {
    EXPECT_EQ(deflateSetHeader(&zs, header), Z_OK);
  }
  std::string out(deflateBound(&zs, content.size()) + 256, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Gunzip(std::string_view frame) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(frame.data()));
  zs.avail_in = static_cast<uInt>(frame.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

v2::RoutedAgentMsg Ping(int64_t seq, int64_t lag) {
  v2::RoutedAgentMsg m;
  auto* p = m.mutable_agent()->mutable_control()->mutable_ping();
  p->set_sequence(seq);
  p->set_sequence_lag(lag);
  return m;
}

v2::RoutedAgentMsg CanaryPong() {
  v2::RoutedAgentMsg m;
  m.mutable_routing()->set_conn_id("c");
  m.mutable_routing()->set_request_id("r");
  m.mutable_agent()->mutable_json()->mutable_canary_pong()->set_sequence(7);
  return m;
}

std::string Wire(const v2::RoutedAgentMsg& m) { return m.SerializeAsString(); }

TEST(Encode, FrameIsOneGzipMemberWithAnEmptyHeaderAndLengthPrefixedRecords) {
  auto enc = NewEncoder();
  const std::vector<v2::RoutedAgentMsg> records = {Ping(3, 1), CanaryPong()};
  auto frame = enc->EncodeRoutedAgentFrame(records);
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  // Magic, deflate, no flags, modification time 0, no extra flags, OS unknown.
  EXPECT_EQ(frame->substr(0, 10), Unhex("1f8b08000000000000ff"));
  EXPECT_EQ(Gunzip(*frame), Unhex("0b" "1209c201061a0408031001" "11" "0a061201631a01721207da010422020807"));

  // Deflate at the default level: the body is what zlib makes of the same content at level 6.
  const std::string content = Gunzip(*frame);
  const std::string reference = Gzip(content);
  EXPECT_EQ(frame->substr(10), reference.substr(10));
}

TEST(Encode, EmptyListGivesAnEmptyContentThatDecodesToNoRecord) {
  auto frame = NewEncoder()->EncodeRoutedAgentFrame({});
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(Gunzip(*frame), "");
  auto records = DecodeRoutedAgentFrame(*frame);
  ASSERT_TRUE(records.ok()) << records.error().Text();
  EXPECT_TRUE(records->empty());
}

TEST(Encode, InvalidUtf8IsTheSerialisersOwnErrorUnchanged) {
  v2::RoutedAgentMsg bad;
  bad.mutable_routing()->set_conn_id("\xff");
  const std::vector<v2::RoutedAgentMsg> records = {Ping(1, 0), bad};
  auto frame = NewEncoder()->EncodeRoutedAgentFrame(records);
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().Text(), "string field contains invalid UTF-8");
  EXPECT_TRUE(base::Is(frame.error(), proto::kErrInvalidUtf8));
}

TEST(RoundTrip, RecordsComeBackInOrderWithUndeclaredFieldsKept) {
  v2::RoutedAgentMsg unknown;
  ASSERT_TRUE(unknown.ParseFromString(Unhex("0a060a0178120163" "1203b80105")));  // routing field 1, agent field 23
  v2::RoutedAgentMsg request;
  request.mutable_routing()->set_request_id("req-1");
  request.mutable_agent()->mutable_json()->mutable_request()->set_body(R"({"serviceName":"x","payload":{}})");
  const std::vector<v2::RoutedAgentMsg> records = {request, v2::RoutedAgentMsg(), unknown, Ping(0, 0)};

  auto frame = NewEncoder()->EncodeRoutedAgentFrame(records);
  ASSERT_TRUE(frame.ok());
  auto back = DecodeRoutedAgentFrame(*frame);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  ASSERT_EQ(back->size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(Wire((*back)[i]), Wire(records[i])) << i;
  EXPECT_EQ((*back)[2].routing().conn_id(), "c");
  EXPECT_EQ((*back)[2].agent().msg_case(), v2::AgentMsg::MSG_NOT_SET);
  EXPECT_EQ((*back)[2].routing().GetReflection()->GetUnknownFields((*back)[2].routing()).field_count(), 1);
  EXPECT_EQ((*back)[3].agent().control().msg_case(), v2::ControlMsg::kPing);
}

TEST(Decode, ReadsFramesOfOtherWriters) {
  const std::string ping = Wire(Ping(3, 1));
  const std::string pong = Wire(CanaryPong());
  const std::string first = std::string(1, char(ping.size())) + ping;
  const std::string second = std::string(1, char(pong.size())) + pong;

  // A content of the single byte 0: one record with neither routing nor agent.
  auto one = DecodeRoutedAgentFrame(Gzip(std::string(1, '\0')));
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_FALSE((*one)[0].has_routing());
  EXPECT_FALSE((*one)[0].has_agent());

  // Two members one after the other are one content.
  auto two = DecodeRoutedAgentFrame(Gzip(first) + Gzip(second));
  ASSERT_TRUE(two.ok()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(Wire((*two)[0]), ping);
  EXPECT_EQ(Wire((*two)[1]), pong);

  // A record split across two members still reads as one.
  const std::string both = first + second;
  auto split = DecodeRoutedAgentFrame(Gzip(both.substr(0, 5)) + Gzip(both.substr(5)));
  ASSERT_TRUE(split.ok()) << split.error().Text();
  EXPECT_EQ(split->size(), 2u);

  // Header fields other writers set: extra field, name, comment, header CRC.
  std::string extra = "ab";
  std::string name = "frame.bin";
  std::string comment = "hello";
  gz_header h{};
  h.extra = reinterpret_cast<Bytef*>(extra.data());
  h.extra_len = static_cast<uInt>(extra.size());
  h.name = reinterpret_cast<Bytef*>(name.data());
  h.comment = reinterpret_cast<Bytef*>(comment.data());
  h.hcrc = 1;
  h.time = 1700000000;
  std::string full = Gzip(first, &h);
  auto named = DecodeRoutedAgentFrame(full);
  ASSERT_TRUE(named.ok()) << named.error().Text();
  EXPECT_EQ(named->size(), 1u);
  // The same frame with its header CRC spoiled.
  const size_t hcrc_at = 10 + 2 + extra.size() + name.size() + 1 + comment.size() + 1;
  full[hcrc_at] = static_cast<char>(full[hcrc_at] ^ 0x01);
  auto spoiled = DecodeRoutedAgentFrame(full);
  ASSERT_FALSE(spoiled.ok());
  EXPECT_EQ(spoiled.error().Text(), "failed to open gzip reader: gzip: invalid header");
}

TEST(Decode, FailuresGiveTheirTexts) {
  const std::string good = Gzip(std::string(1, '\x0b') + Wire(Ping(3, 1)));
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0xff);
  std::string bad_size = good;
  bad_size[bad_size.size() - 1] = static_cast<char>(bad_size[bad_size.size() - 1] ^ 0x01);

  const struct {
    const char* name;
    std::string frame;
    const char* text;
    const base::Error* cause;
  } cases[] = {
      {"zero-length message", "", "failed to open gzip reader: EOF", &kErrEOF},
      {"not gzip", "{\"hello\":1}", "failed to open gzip reader: gzip: invalid header", &kErrGzipHeader},
      {"header cut short", Unhex("1f8b0800"), "failed to open gzip reader: unexpected EOF", &kErrUnexpectedEOF},
      {"not deflate", Unhex("1f8b0900000000000003") + "xxxx", "failed to open gzip reader: gzip: invalid header",
       &kErrGzipHeader},
      {"corrupt deflate data", Unhex("1f8b0800000000000003ff"), "failed to uncompress message: flate: invalid block type",
       nullptr},
      {"deflate data cut short", good.substr(0, 14), "failed to uncompress message: unexpected EOF",
       &kErrUnexpectedEOF},
      {"trailer cut short", good.substr(0, good.size() - 3), "failed to uncompress message: unexpected EOF",
       &kErrUnexpectedEOF},
      {"CRC mismatch", bad_crc, "failed to uncompress message: gzip: invalid checksum", &kErrGzipChecksum},
      {"length mismatch", bad_size, "failed to uncompress message: gzip: invalid checksum", &kErrGzipChecksum},
      {"bytes after a member that are no gzip header", good + "garbage!!!",
       "failed to uncompress message: gzip: invalid header", &kErrGzipHeader},
      {"a further header cut short", good + Unhex("1f8b08"), "failed to uncompress message: unexpected EOF",
       &kErrUnexpectedEOF},
      {"length prefix cut short", Gzip(Unhex("80")), "unexpected EOF", &kErrUnexpectedEOF},
      {"last length promises more than remains", Gzip(std::string(1, '\x0b') + Wire(Ping(3, 1)) + Unhex("050a")),
       "unexpected EOF", &kErrUnexpectedEOF},
      {"huge length", Gzip(Unhex("ffffffffffffffffff01")), "unexpected EOF", &kErrUnexpectedEOF},
      {"tenth byte above 1", Gzip(Unhex("ffffffffffffffffff02")), "variable length integer overflow",
       &kErrVarintOverflow},
      {"eleven-byte varint", Gzip(Unhex("ffffffffffffffffffff00")), "variable length integer overflow",
       &kErrVarintOverflow},
      {"record is no RoutedAgentMsg", Gzip(Unhex("02ffff")),
       "failed to decode message: proto: cannot parse invalid wire-format data", nullptr},
      {"record with invalid UTF-8", Gzip(Unhex("050a031201ff")),
       "failed to decode message: proto: cannot parse invalid wire-format data", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRoutedAgentFrame(c.frame);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.text);
    if (c.cause != nullptr) {
      EXPECT_TRUE(base::Is(got.error(), *c.cause));
    }
  }
  // The truncation and overflow errors come unwrapped.
  EXPECT_TRUE(DecodeRoutedAgentFrame(Gzip(Unhex("80"))).error().SameAs(kErrUnexpectedEOF));
  EXPECT_TRUE(DecodeRoutedAgentFrame(Gzip(Unhex("ffffffffffffffffff02"))).error().SameAs(kErrVarintOverflow));
}

// What a received frame holds is the peer's choice, so decoding it writes nothing to standard
// error, whatever is wrong with it (once the schema is registered, as the program does first).
TEST(Decode, LogsNothing) {
  ASSERT_FALSE(proto::RegisterSchema());
  for (const std::string& frame : {Gzip(Unhex("050a031201ff")), Gzip(Unhex("02ffff")), std::string("not gzip")}) {
    testing::internal::CaptureStderr();
    auto got = DecodeRoutedAgentFrame(frame);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(logged, "");
  }
}

// A content of exactly `size` bytes: one JSON request whose body fills it.
std::string ContentOfSize(size_t size) {
  v2::RoutedAgentMsg m;
  auto* body = m.mutable_agent()->mutable_json()->mutable_request()->mutable_body();
  body->assign(size - 16, '{');
  for (;;) {
    std::string rec = Wire(m);
    std::string prefix;
    for (uint64_t v = rec.size(); ; v >>= 7) {
      if (v < 0x80) {
        prefix += static_cast<char>(v);
        break;
      }
      prefix += static_cast<char>((v & 0x7f) | 0x80);
    }
    const size_t total = prefix.size() + rec.size();
    if (total == size) return prefix + rec;
    body->resize(body->size() + size - total);
  }
}

TEST(Decode, ContentAboveTheLimitIsRefused) {
  const std::string at_limit = ContentOfSize(kMaxContentSize);
  ASSERT_EQ(at_limit.size(), kMaxContentSize);
  auto ok = DecodeRoutedAgentFrame(Gzip(at_limit, nullptr, Z_BEST_SPEED));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 1u);

  auto over = DecodeRoutedAgentFrame(Gzip(ContentOfSize(kMaxContentSize + 1), nullptr, Z_BEST_SPEED));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "failed to uncompress message: decompressed content exceeds the frame limit");
  EXPECT_TRUE(base::Is(over.error(), kErrContentTooLarge));

  // The bound holds over several members too, and against a trailer that understates the length.
  const std::string half = ContentOfSize(kMaxContentSize / 2 + 1);
  std::string lying = Gzip(half, nullptr, Z_BEST_SPEED);
  lying.replace(lying.size() - 4, 4, std::string(4, '\0'));
  auto members = DecodeRoutedAgentFrame(Gzip(half, nullptr, Z_BEST_SPEED) + lying);
  ASSERT_FALSE(members.ok());
  EXPECT_TRUE(base::Is(members.error(), kErrContentTooLarge));
}

// Empty records are legal, one byte each: a frame's record count is bounded on its own, and the
// frame is refused once the count is passed, without its whole content being inflated.
TEST(Decode, RecordCountIsBounded) {
  auto at_limit = DecodeRoutedAgentFrame(Gzip(std::string(kMaxRecords, '\0')));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Text();
  EXPECT_EQ(at_limit->size(), kMaxRecords);

  for (size_t zeros : {kMaxRecords + 1, kMaxContentSize}) {
    SCOPED_TRACE(zeros);
    auto over = DecodeRoutedAgentFrame(Gzip(std::string(zeros, '\0'), nullptr, Z_BEST_SPEED));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Text(), "frame holds more than 10000 records");
    EXPECT_TRUE(over.error().SameAs(kErrTooManyRecords));
  }
}

// One decoder serves frame after frame: a fault leaves nothing behind for the next frame, records
// that straddle the pieces the content is inflated in come back whole, and the content's size is
// told.
TEST(Decode, DecoderIsReusedFromFrameToFrame) {
  Decoder decoder;
  const std::string big = ContentOfSize(300000);
  const std::string good = Gzip(std::string(1, '\x0b') + Wire(Ping(3, 1)) + big);
  const std::string cut = Gzip(std::string(1, '\x0b') + Wire(Ping(3, 1)) + big.substr(0, 200000));
  for (int round = 0; round < 2; ++round) {
    size_t size = 0;
    auto got = decoder.Decode(good, &size);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].agent().control().ping().sequence(), 3);
    const std::string& body = (*got)[1].agent().json().request().body();
    EXPECT_GT(body.size(), 299900u);
    EXPECT_EQ(body.find_first_not_of('{'), std::string::npos);
    EXPECT_EQ(size, 12u + 300000u);
    auto bad = decoder.Decode(cut);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().SameAs(kErrUnexpectedEOF));
    EXPECT_FALSE(decoder.Decode(Gzip(std::string(kMaxRecords + 1, '\0'))).ok());
  }
}

// A compressor that can be told to fail, around the real one.
struct Faults {
  std::atomic<int> made{0};
  std::atomic<bool> fail_write{false};
  std::atomic<bool> fail_close{false};
};

class FaultyWriter final : public GzipWriter {
 public:
  explicit FaultyWriter(Faults& f) : faults_(f), real_(NewGzipWriter()) {}
  void Reset(std::string* out) override {
    out_ = out;
    real_->Reset(out);
  }
  base::Error Write(std::string_view data) override {
    if (faults_.fail_write.exchange(false)) {
      out_->append("partial output of a failed write");
      return base::Error::New("boom");
    }
    return real_->Write(data);
  }
  base::Error Close() override {
    if (faults_.fail_close.exchange(false)) return base::Error::New("bang");
    return real_->Close();
  }

 private:
  Faults& faults_;
  std::unique_ptr<GzipWriter> real_;
  std::string* out_ = nullptr;
};

TEST(Encode, CompressorGoesBackToThePoolOnEveryPathAndStartsAfresh) {
  Faults faults;
  Encoder enc([&faults] {
    ++faults.made;
    return std::make_unique<FaultyWriter>(faults);
  });
  const std::vector<v2::RoutedAgentMsg> records = {Ping(3, 1), CanaryPong()};
  auto want = NewEncoder()->EncodeRoutedAgentFrame(records);
  ASSERT_TRUE(want.ok());

  faults.fail_write = true;
  auto failed = enc.EncodeRoutedAgentFrame(records);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "failed to compress message: boom");

  auto after_write = enc.EncodeRoutedAgentFrame(records);
  ASSERT_TRUE(after_write.ok());
  EXPECT_EQ(*after_write, *want);  // nothing of the failed frame left in the buffer

  faults.fail_close = true;
  auto closed = enc.EncodeRoutedAgentFrame(records);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text(), "failed to close gzip writer: bang");

  auto after_close = enc.EncodeRoutedAgentFrame(records);
  ASSERT_TRUE(after_close.ok());
  EXPECT_EQ(*after_close, *want);
  EXPECT_EQ(faults.made.load(), 1);  // one compressor served every call
}

TEST(Encode, OneEncoderServesSeveralTasksAtOnce) {
  auto enc = NewEncoder();
  std::atomic<int> bad{0};
  {
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          const std::vector<v2::RoutedAgentMsg> records = {Ping(t, i), CanaryPong()};
          auto frame = enc->EncodeRoutedAgentFrame(records);
          if (!frame.ok()) {
            ++bad;
            continue;
          }
          auto back = DecodeRoutedAgentFrame(*frame);
          if (!back.ok() || back->size() != 2 || (*back)[0].agent().control().ping().sequence() != t ||
              (*back)[0].agent().control().ping().sequence_lag() != i) {
            ++bad;
          }
        }
      });
    }
  }
  EXPECT_EQ(bad.load(), 0);
}


// The record's bytes with their length prefix, as the content of a frame holds them.
std::string Framed(const std::string& record) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.WriteVarint64(record.size());
  coded.WriteString(record);
  coded.Trim();
  return out;
}

// A record's bytes with map entries in key order, for comparing records.
std::string Deterministic(const v2::RoutedAgentMsg& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.ByteSizeLong();
  m.SerializeWithCachedSizes(&coded);
  coded.Trim();
  return out;
}

// Random records in the wire format, led by the schema: declared fields (now and then with a wire
// type of their own, or more than once: oneofs switched, messages merged), undeclared fields of
// every wire type (groups nested in groups), long strings and bytes, and now and then a fault.
// Without `undeclared`, declared fields only (a fault and a wire type of a field's own now and then).
class WireMaker {
 public:
  explicit WireMaker(uint32_t seed, bool undeclared = true) : rng_(seed), undeclared_(undeclared) {}

  std::string Message(const google::protobuf::Descriptor* type, int depth) {
    std::string out;
    for (int n = Below(depth > 3 ? 2 : 6); n > 0; --n) {
      if (type != nullptr && type->field_count() > 0 && (!undeclared_ || Below(4) != 0)) {
        out += Declared(*type->field(Below(type->field_count())), depth);
      } else {
        out += Undeclared(depth);
      }
    }
    return out;
  }

  uint32_t Below(uint32_t n) { return n == 0 ? 0 : rng_() % n; }

 private:
  static std::string Varint(uint64_t v) {
    std::string out;
    for (; v >= 0x80; v >>= 7) out += static_cast<char>((v & 0x7f) | 0x80);
    return out + static_cast<char>(v);
  }
  static std::string Tag(uint32_t number, int wireType) { return Varint(uint64_t{number} << 3 | wireType); }
  static std::string Delimited(uint32_t number, const std::string& payload) {
    return Tag(number, 2) + Varint(payload.size()) + payload;
  }

  std::string Text() {
    switch (Below(6)) {
      case 0: return std::string(64 << 10 | Below(100), 'L');  // long: held apart by the lean decoder
      case 1: return "\xff\xfe";                               // not UTF-8
      case 2: return "";
      default: return "text-" + std::to_string(Below(1000));
    }
  }

  std::string Declared(const google::protobuf::FieldDescriptor& f, int depth) {
    const auto number = static_cast<uint32_t>(f.number());
    if (Below(12) == 0) return Tag(number, 0) + Varint(Below(300));  // a wire type of its own, perhaps
    switch (f.cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
        return Delimited(number, Message(f.message_type(), depth + 1));
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        return Delimited(number, Text());
      case google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE:
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
      case google::protobuf::FieldDescriptor::CPPTYPE_UINT64:
        if (f.type() == google::protobuf::FieldDescriptor::TYPE_DOUBLE ||
            f.type() == google::protobuf::FieldDescriptor::TYPE_FIXED64 ||
            f.type() == google::protobuf::FieldDescriptor::TYPE_SFIXED64) {
          return Tag(number, 1) + std::string(8, static_cast<char>(Below(256)));
        }
        return Tag(number, 0) + Varint(rng_());
      default:
        if (f.type() == google::protobuf::FieldDescriptor::TYPE_FLOAT ||
            f.type() == google::protobuf::FieldDescriptor::TYPE_FIXED32 ||
            f.type() == google::protobuf::FieldDescriptor::TYPE_SFIXED32) {
          return Tag(number, 5) + std::string(4, static_cast<char>(Below(256)));
        }
        if (f.is_packable() && Below(3) == 0) return Delimited(number, Varint(Below(5)) + Varint(Below(1000)));
        return Tag(number, 0) + Varint(Below(1000));
    }
  }

  std::string Undeclared(int depth) {
    const uint32_t number = 90 + Below(20);
    switch (Below(depth > 6 ? 5 : 7)) {
      case 0: return Tag(number, 0) + Varint(rng_());
      case 1: return Tag(number, 1) + std::string(8, 'x');
      case 2: return Tag(number, 5) + std::string(4, 'y');
      case 3: return Delimited(number, Below(4) == 0 ? std::string(70 << 10, 'u') : Message(nullptr, depth + 1));
      case 4: {
        // A fault now and then: a field number 0, a wire type that does not exist, an end of a
        // group that was never opened.
        switch (Below(40)) {
          case 0: return Tag(0, 0) + Varint(1);
          case 1: return Tag(number, 6);
          case 2: return Tag(number, 4);
          default: return Tag(number, 0) + Varint(1);
        }
      }
      default: return Tag(number, 3) + Message(nullptr, depth + 1) + Tag(Below(30) == 0 ? number + 1 : number, 4);
    }
  }

  std::mt19937 rng_;
  bool undeclared_;
};

// The sum of what the records hold, as protobuf counts it.
std::size_t SpaceUsed(const std::vector<v2::RoutedAgentMsg>& records) {
  std::size_t sum = 0;
  for (const v2::RoutedAgentMsg& r : records) sum += r.SpaceUsedLong();
  return sum;
}

// What kKeepInRouting must give: the full decode's records without the undeclared fields outside
// their routing.
std::string Expected(v2::RoutedAgentMsg record) {
  const bool hasRouting = record.has_routing();
  const v2::RoutingInfo routing = record.routing();
  record.DiscardUnknownFields();
  if (hasRouting) *record.mutable_routing() = routing;
  return Deterministic(record);
}

// With undeclared fields about, and with declared fields only (the short records of which the
// parser reads straight from the content after a scan); now and then the content is cut between
// two gzip members, so that the reader hands it on in two pieces and a record is cut by the end of
// the first. The decoder's bound of held bytes is never below what the records hold.
// `leastFailed`: the frames that fail, met often enough.
void DecodesAsTheFullDecoderLessUndeclaredFields(bool undeclared, int leastFailed) {
  Decoder full;
  Decoder lean(UndeclaredFields::kKeepInRouting);
  int decoded = 0, failed = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    WireMaker maker(seed, undeclared);
    std::string content;
    for (int n = 1 + static_cast<int>(maker.Below(3)); n > 0; --n) {
      std::string record = maker.Message(v2::RoutedAgentMsg::descriptor(), 0);
      content += Framed(record);
    }
    if (maker.Below(20) == 0) content.resize(maker.Below(static_cast<uint32_t>(content.size()) + 1));  // cut short
    std::string frame = Gzip(content, nullptr, Z_BEST_SPEED);
    if (content.size() > 1 && maker.Below(2) == 0) {
      const std::size_t cut = 1 + maker.Below(static_cast<uint32_t>(content.size() - 1));
      frame = Gzip(content.substr(0, cut), nullptr, Z_BEST_SPEED) + Gzip(content.substr(cut), nullptr, Z_BEST_SPEED);
    }
    auto want = full.Decode(frame);
    std::size_t held = 0;
    auto got = lean.Decode(frame, nullptr, &held);
    ASSERT_EQ(got.ok(), want.ok()) << "seed " << seed << ": " << (want.ok() ? got.error().Text() : want.error().Text());
    if (!want.ok()) {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << "seed " << seed;
      ++failed;
      continue;
    }
    ++decoded;
    ASSERT_EQ(got->size(), want->size()) << "seed " << seed;
    EXPECT_GE(held, SpaceUsed(*got)) << "seed " << seed;
    for (size_t i = 0; i < got->size(); ++i) {
      ASSERT_EQ(Deterministic((*got)[i]), Expected((*want)[i])) << "seed " << seed << ", record " << i;
      std::string routingFull, routingLean;
      ASSERT_TRUE((*want)[i].routing().SerializeToString(&routingFull));
      ASSERT_TRUE((*got)[i].routing().SerializeToString(&routingLean));
      EXPECT_EQ(routingLean, routingFull) << "seed " << seed;
    }
  }
  // Both kinds of frame were met often.
  EXPECT_GT(decoded, 300);
  EXPECT_GT(failed, leastFailed);
}

TEST(Decoder, KeepingUndeclaredFieldsOnlyInRoutingDecodesAsTheFullDecoderLessThoseFields) {
  ASSERT_FALSE(proto::RegisterSchema());
  DecodesAsTheFullDecoderLessUndeclaredFields(true, 300);
  DecodesAsTheFullDecoderLessUndeclaredFields(false, 30);
}

// A short record whose bytes are spent where a record holds the most for them: the bound of held
// bytes still covers what the record holds.
TEST(Decoder, TheBoundOfHeldBytesCoversTheDearestShortRecords) {
  ASSERT_FALSE(proto::RegisterSchema());
  // `part` serialized as many times as fits in a record below 64 KiB: repeated fields grow, maps
  // take more keys, singular messages merge, strings are set again.
  auto repeated = [](const std::function<v2::RoutedAgentMsg(int)>& part) {
    std::string record;
    for (int i = 0;; ++i) {
      std::string next = part(i).SerializeAsString();
      if (record.size() + next.size() >= (60u << 10)) return record;
      record += next;
    }
  };
  auto oid = [](v2::RoutedAgentMsg& m) {
    return m.mutable_agent()->mutable_snmp()->mutable_basic_snmp_response()->mutable_result()->add_oids();
  };
  struct Case {
    const char* name;
    std::string record;
  };
  v2::RoutedAgentMsg packed;
  for (auto* oidValue = oid(packed)->mutable_oid(); oidValue->path_size() < 60000;) oidValue->add_path(1);
  v2::RoutedAgentMsg headers;
  for (int i = 0; i < 6000; ++i) (*headers.mutable_agent()->mutable_http()->mutable_request()->mutable_headers())[std::to_string(i)] = "";
  const Case cases[] = {
      {"empty elements of a repeated field", repeated([&](int) {
         v2::RoutedAgentMsg m;
         oid(m);
         return m;
       })},
      {"one-byte numbers, packed", packed.SerializeAsString()},
      {"one-byte numbers in lists of one", repeated([&](int) {
         v2::RoutedAgentMsg m;
         oid(m)->mutable_oid()->add_path(1);
         return m;
       })},
      {"map entries of empty values", headers.SerializeAsString()},
      {"a singular message merged again and again", repeated([](int i) {
         v2::RoutedAgentMsg m;
         m.mutable_agent()->mutable_control()->mutable_pong()->set_sequence(i);
         return m;
       })},
      {"a string set again, longer each time", repeated([](int i) {
         v2::RoutedAgentMsg m;
         m.mutable_routing()->set_request_id(std::string(static_cast<std::size_t>(i), 'r'));
         return m;
       })},
      {"short strings in a repeated field", repeated([&](int i) {
         v2::RoutedAgentMsg m;
         oid(m)->set_str(std::string(static_cast<std::size_t>(i % 20), 's'));
         return m;
       })},
  };
  for (const Case& c : cases) {
    ASSERT_LT(c.record.size(), 64u << 10) << c.name;
    const std::string frame = Gzip(Framed(c.record));
    Decoder lean(UndeclaredFields::kKeepInRouting);
    std::size_t held = 0;
    auto got = lean.Decode(frame, nullptr, &held);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    auto want = DecodeRoutedAgentFrame(frame);
    ASSERT_TRUE(want.ok()) << c.name;
    EXPECT_EQ(Deterministic((*got)[0]), Deterministic((*want)[0])) << c.name;
    EXPECT_GE(held, SpaceUsed(*got)) << c.name;
  }
}

// A frame of a few KiB whose record inflates to 48 MiB of undeclared fields: what the lean
// decoder keeps of it is small.
TEST(Decoder, KeepingUndeclaredFieldsOnlyInRoutingHoldsNoneOfTheOthers) {
  ASSERT_FALSE(proto::RegisterSchema());
  auto delimited = [](int number, const std::string& payload) {
    std::string out;
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.WriteTag(static_cast<uint32_t>(number) << 3 | 2);
    coded.WriteVarint64(payload.size());
    coded.WriteString(payload);
    coded.Trim();
    return out;
  };
  std::string undeclared = delimited(99, std::string(48 << 20, '\0'));
  std::string routing = delimited(2, "conn") + delimited(99, "kept");
  std::string record = delimited(1, routing) + delimited(2, delimited(25, delimited(1, delimited(1, "https://x/") + undeclared)));
  undeclared.clear();
  const std::string frame = Gzip(Framed(record));
  record.clear();
  ASSERT_LT(frame.size(), 100u << 10);

  Decoder lean(UndeclaredFields::kKeepInRouting);
  auto got = lean.Decode(frame);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const v2::RoutedAgentMsg& m = (*got)[0];
  EXPECT_EQ(m.agent().http().request().url(), "https://x/");
  EXPECT_LT(m.SpaceUsedLong(), 64 << 10);
  EXPECT_EQ(m.routing().conn_id(), "conn");
  EXPECT_EQ(m.routing().GetReflection()->GetUnknownFields(m.routing()).field_count(), 1);
  EXPECT_EQ(m.agent().http().request().GetReflection()->GetUnknownFields(m.agent().http().request()).field_count(), 0);

  // The full decoder keeps them, as the schema's rules say.
  auto kept = DecodeRoutedAgentFrame(frame);
  ASSERT_TRUE(kept.ok());
  EXPECT_GT((*kept)[0].SpaceUsedLong(), 48u << 20);
}

// A long declared field reaches the record whole, and only where the wire format puts it: the last
// of two values wins, a oneof switched away drops it.
TEST(Decoder, KeepingUndeclaredFieldsOnlyInRoutingPutsLongFieldsWhereTheyBelong) {
  ASSERT_FALSE(proto::RegisterSchema());
  const std::string big(3 << 20, 'b');
  struct Case {
    const char* name;
    std::vector<v2::RoutedAgentMsg> parts;  // serialized one after the other into one record
  };
  auto body = [](const std::string& b) {
    v2::RoutedAgentMsg m;
    m.mutable_agent()->mutable_json()->mutable_request()->set_body(b);
    return m;
  };
  v2::RoutedAgentMsg ping;
  ping.mutable_agent()->mutable_json()->mutable_canary_ping()->set_sequence(7);
  const Case cases[] = {
      {"alone", {body(big)}},
      {"then a short one", {body(big), body("short")}},
      {"after a short one", {body("short"), body(big)}},
      {"then the oneof switched", {body(big), ping}},
      {"twice", {body(big), body(big + "2")}},
  };
  for (const Case& c : cases) {
    std::string record;
    for (const auto& part : c.parts) record += part.SerializeAsString();
    const std::string frame = Gzip(Framed(record));
    auto want = DecodeRoutedAgentFrame(frame);
    Decoder lean(UndeclaredFields::kKeepInRouting);
    auto got = lean.Decode(frame);
    ASSERT_TRUE(want.ok() && got.ok()) << c.name;
    EXPECT_EQ(Deterministic((*got)[0]), Deterministic((*want)[0])) << c.name;
  }
}

// A long declared field is held once while a record is decoded, whether it sits in a singular
// field or an element of a repeated field: the decode holds little more than the field itself.
// In a map's value it is left to the parser (reflection reaches a map's entries only through a
// copy): the kept form, the parser's entry and the map's value, no more.
TEST(Decoder, KeepingUndeclaredFieldsOnlyInRoutingHoldsALongFieldOnce) {
  ASSERT_FALSE(proto::RegisterSchema());
  constexpr std::size_t kLong = std::size_t{8} << 20;
  struct Case {
    const char* name;
    std::function<void(v2::RoutedAgentMsg&, const std::string&)> put;
    std::function<const std::string&(const v2::RoutedAgentMsg&)> get;
    std::size_t copies;  // of the field held at once
  };
  const Case cases[] = {
      {"singular",
       [](v2::RoutedAgentMsg& m, const std::string& v) { m.mutable_agent()->mutable_json()->mutable_request()->set_body(v); },
       [](const v2::RoutedAgentMsg& m) -> const std::string& { return m.agent().json().request().body(); }, 1},
      {"in an element of a repeated field",
       [](v2::RoutedAgentMsg& m, const std::string& v) {
         auto* list = m.mutable_agent()->mutable_snmp()->mutable_basic_snmp_response()->mutable_result();
         list->add_oids()->set_i(1);
         list->add_oids()->set_bytes(v);
       },
       [](const v2::RoutedAgentMsg& m) -> const std::string& {
         return m.agent().snmp().basic_snmp_response().result().oids(1).bytes();
       },
       1},
      {"a map's value",
       [](v2::RoutedAgentMsg& m, const std::string& v) {
         auto& headers = *m.mutable_agent()->mutable_http()->mutable_request()->mutable_headers();
         headers["a"] = "short";
         headers["b"] = v;
       },
       [](const v2::RoutedAgentMsg& m) -> const std::string& { return m.agent().http().request().headers().at("b"); },
       3},
  };
  for (const Case& c : cases) {
    std::string frame;
    {
      std::string value(kLong, '\0');
      for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 23);
      v2::RoutedAgentMsg m;
      m.mutable_routing()->set_conn_id("conn");
      c.put(m, value);
      frame = Gzip(Framed(m.SerializeAsString()), nullptr, Z_BEST_SPEED);
    }
    Decoder lean(UndeclaredFields::kKeepInRouting);
    base::Result<std::vector<v2::RoutedAgentMsg>> got = base::Error::New("not decoded");
    const std::optional<std::size_t> held = PeakHeldBy([&] { got = lean.Decode(frame); });
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    ASSERT_EQ(got->size(), 1u) << c.name;
    if (held) {
      EXPECT_LT(*held, c.copies * kLong + kLong / 2) << c.name << ": held " << *held << " bytes at most for a field of " << kLong;
    }
    auto want = DecodeRoutedAgentFrame(frame);
    ASSERT_TRUE(want.ok()) << c.name;
    EXPECT_EQ(c.get((*got)[0]).size(), kLong) << c.name;
    EXPECT_EQ(Deterministic((*got)[0]), Deterministic((*want)[0])) << c.name;
  }
  if (!PeakHeldBy([] {})) GTEST_SKIP() << "what is held is measured only under a sanitizer's allocator";
}
}  // namespace
}  // namespace agent::websocket::wsproto
