#include "internal/websocket/wsproto/wsproto.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>

#include <google/protobuf/message.h>
#include <google/protobuf/wire_format.h>

#include "libs/base/text.h"
#include "proto/schema.h"

namespace agent::websocket::wsproto {

const base::Error kErrVarintOverflow = base::Error::New("variable length integer overflow");
const base::Error kErrTooManyRecords = base::Error::New("frame holds more than 10000 records");

namespace {

const base::Error kErrMessageTooLarge = base::Error::New("proto: message exceeds 2 GiB");
const base::Error kErrInvalidWireFormat = base::Error::New("proto: cannot parse invalid wire-format data");

std::size_t VarintSize(uint64_t v) {
  std::size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

uint8_t* PutVarint(uint8_t* out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *out++ = static_cast<uint8_t>((v & 0x7f) | 0x80);
  *out++ = static_cast<uint8_t>(v);
  return out;
}

// Reads a varint at pos, the way the protocol-buffer wire reader does: at most 10 bytes, the 10th
// of which may only add the 64th bit.
base::Error ConsumeVarint(std::string_view in, std::size_t& pos, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos + i >= in.size()) return kErrUnexpectedEOF;
    auto b = static_cast<unsigned char>(in[pos + i]);
    if (i == 9) {
      if (b > 1) return kErrVarintOverflow;
      value |= uint64_t{b} << 63;
      pos += 10;
      return {};
    }
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      pos += i + 1;
      return {};
    }
  }
  return kErrVarintOverflow;  // not reached
}

}  // namespace

std::unique_ptr<GzipWriter> Encoder::WriterPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto w = std::move(free_.back());
      free_.pop_back();
      return w;
    }
  }
  return factory_();
}

void Encoder::WriterPool::Put(std::unique_ptr<GzipWriter> w) {
  std::lock_guard lock(mu_);
  free_.push_back(std::move(w));
}

Encoder::Encoder(WriterFactory factory) : writerPool(std::move(factory)) {}

std::unique_ptr<Encoder> NewEncoder() { return std::make_unique<Encoder>(&NewGzipWriter); }

base::Result<std::string> Encoder::EncodeRoutedAgentFrame(std::span<const v2::RoutedAgentMsg> records) {
  // Sizes first, so that the content is allocated once.
  std::size_t total = 0;
  for (const v2::RoutedAgentMsg& record : records) {
    if (auto err = proto::CheckUtf8(record)) return err;
    const std::size_t size = record.ByteSizeLong();
    if (size > static_cast<std::size_t>(INT_MAX)) return kErrMessageTooLarge;
    total += VarintSize(size) + size;
  }
  std::string content(total, '\0');
  auto* at = reinterpret_cast<uint8_t*>(content.data());
  for (const v2::RoutedAgentMsg& record : records) {
    const std::size_t size = static_cast<std::size_t>(record.GetCachedSize());
    at = PutVarint(at, size);
    at = record.SerializeWithCachedSizesToArray(at);
  }

  // The compressor goes back to the pool on every path, bound to no buffer of ours.
  struct Lease {
    WriterPool& pool;
    std::unique_ptr<GzipWriter> w;
    ~Lease() {
      w->Reset(nullptr);
      pool.Put(std::move(w));
    }
  } lease{writerPool, writerPool.Get()};

  std::string frame;
  lease.w->Reset(&frame);
  if (auto err = lease.w->Write(content)) return base::Wrapf("failed to compress message: {}", err);
  if (auto err = lease.w->Close()) return base::Wrapf("failed to close gzip writer: {}", err);
  return frame;
}

namespace {

namespace gp = google::protobuf;

// The nesting of messages and groups in a record that the protocol-buffer parser takes.
constexpr std::size_t kMaxNesting = 100;
// A declared string or bytes field at least this long is held apart from the record's wire form.
constexpr uint64_t kLongField = uint64_t{64} << 10;

// The wire types a declared field may arrive with and still be read as that field.
bool TakesWireType(const gp::FieldDescriptor& f, int wireType) {
  using gp::internal::WireFormat;
  using gp::internal::WireFormatLite;
  if (f.is_packable() && wireType == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) return true;
  return static_cast<int>(WireFormat::WireTypeForFieldType(f.type())) == wireType;
}

// A length as the parser reads it: at most 5 bytes, below 2 GiB less its slop.
bool LengthFits(std::string_view bytes, uint64_t value) {
  return bytes.size() <= 5 && (bytes.size() < 5 || static_cast<unsigned char>(bytes[4]) < 8) &&
         value <= static_cast<uint64_t>(INT_MAX - 16);
}

void PutPaddedLength(std::string& out, std::size_t at, uint64_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (7 * i) & 0x7f) | 0x80);
  out[at + 4] = static_cast<char>(value >> 28);
}

// A decode's outcome: the gzip layer's fault first, then the record count, the record layer's
// fault and a frame cut short.
base::Result<std::vector<v2::RoutedAgentMsg>> Outcome(const base::Error& gzipErr, bool tooMany,
                                                      const base::Error& recordErr, bool cutShort, std::size_t total,
                                                      std::size_t* contentSize,
                                                      std::vector<v2::RoutedAgentMsg> records) {
  if (gzipErr) return base::Wrapf("failed to uncompress message: {}", gzipErr);
  if (tooMany) return kErrTooManyRecords;
  if (recordErr) return recordErr;
  if (cutShort) return kErrUnexpectedEOF;
  if (contentSize != nullptr) *contentSize = total;
  return records;
}

}  // namespace

// One record of a kKeepInRouting decode, read as its bytes are inflated: the wire form it keeps
// holds the declared fields as they came, the routing block whole, and for each long declared
// string or bytes field outside a map a unique mark, its bytes being gathered apart in a buffer of
// their exact size. The enclosing messages' lengths are written as 5-byte varints, filled in as
// each message ends. The real parser then reads the kept form (so every rule of the wire format
// applies as it does to the whole record) and the long fields whose marks are still in the
// message, in a singular field or an element of a repeated one, are moved in. (Reflection reaches
// a map's entries only through a copy of them: a long field inside a map is left to the parser.) The
// wire-format faults the parser finds in the fields that are skipped (a cut, a wrong end of group,
// a field number 0, a wire type that does not exist, nesting beyond its bound) are found here.
class Decoder::Record {
 public:
  Record(uint64_t size, std::string& out, const std::string& token) : size_(size), out_(out), token_(token) {
    out_.clear();
    levels_.push_back(Level{v2::RoutedAgentMsg::descriptor(), size, 0, 0});
  }

  uint64_t Left() const { return size_ - pos_; }

  // Takes the record's bytes at the start of data (at most Left()). After a wire-format fault the
  // rest of the record is only counted: as for a record read whole, the fault counts once the
  // record has ended (a frame that ends first is cut short).
  void Feed(std::string_view data) {
    if (faulty_) {
      pos_ += data.size();
      return;
    }
    faulty_ = !Sift(data);
  }

  // The record once all of it was fed; false when it is malformed.
  bool Finish(v2::RoutedAgentMsg& record) {
    if (faulty_ || state_ != State::kTag || !head_.empty() || levels_.size() != 1) return false;
    if (!record.ParsePartialFromArray(out_.data(), static_cast<int>(out_.size()))) return false;
    if (!longs_.empty()) PutBack(record);
    return true;
  }

 private:
  enum class State { kTag, kVarint, kFixed, kLength, kBytes };
  enum class Sink { kOut, kLong, kNone };
  struct Level {
    const gp::Descriptor* type;  // nullptr: inside a group, which no schema declares
    uint64_t end;                // where the message ends in the record (a group: its parent's end)
    std::size_t lengthAt;        // where its padded length goes in out_
    uint32_t group;              // a group's field number
    const gp::FieldDescriptor* field = nullptr;  // the field that holds it
    bool inMap = false;          // an entry of a map, or inside one
  };
  struct Long {
    const gp::FieldDescriptor* field;
    std::string mark;
    std::string value;
  };

  // The long field whose mark text is, or nullptr.
  std::string* Marked(const std::string& text) {
    if (text.size() <= token_.size() || text.compare(0, token_.size(), token_) != 0) return nullptr;
    std::size_t i = 0;
    for (std::size_t at = token_.size(); at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9' || i >= longs_.size()) return nullptr;
      i = i * 10 + static_cast<std::size_t>(text[at] - '0');
    }
    return i < longs_.size() && longs_[i].mark == text ? &longs_[i].value : nullptr;
  }

  bool OnPath(const gp::FieldDescriptor* f) const { return std::find(onPath_.begin(), onPath_.end(), f) != onPath_.end(); }

  // Moves the long fields into msg and the messages inside it, in place of their marks.
  void PutBack(gp::Message& msg) {
    const gp::Reflection& r = *msg.GetReflection();
    std::string scratch;
    for (const gp::FieldDescriptor* f : onPath_) {
      if (f->containing_type() != msg.GetDescriptor()) continue;
      if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE) {
        if (!f->is_repeated()) {
          if (r.HasField(msg, f)) PutBack(*r.MutableMessage(&msg, f));
          continue;
        }
        for (int i = 0, n = r.FieldSize(msg, f); i < n; ++i) PutBack(*r.MutableRepeatedMessage(&msg, f, i));
      } else if (!f->is_repeated()) {
        if (std::string* value = Marked(r.GetStringReference(msg, f, &scratch))) r.SetString(&msg, f, std::move(*value));
      } else {
        for (int i = 0, n = r.FieldSize(msg, f); i < n; ++i) {
          if (std::string* value = Marked(r.GetRepeatedStringReference(msg, f, i, &scratch))) {
            r.SetRepeatedString(&msg, f, i, std::move(*value));
          }
        }
      }
    }
  }

  // Feed's work: false on a wire-format fault, the rest of data counted as taken.
  bool Sift(std::string_view data) {
    while (!data.empty()) {
      if (state_ == State::kBytes) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(data.size(), bytesLeft_));
        if (sink_ == Sink::kOut) out_.append(data.data(), n);
        if (sink_ == Sink::kLong) longs_.back().value.append(data.data(), n);
        data.remove_prefix(n);
        pos_ += n;
        bytesLeft_ -= n;
        if (bytesLeft_ == 0 && !EndField()) {
          pos_ += data.size();
          return false;
        }
        continue;
      }
      // A tag, a varint, a length or a fixed-size value: gathered whole in head_.
      head_.push_back(data.front());
      data.remove_prefix(1);
      ++pos_;
      if (!TakeHead()) {
        pos_ += data.size();
        return false;
      }
    }
    return true;
  }

  bool TakeHead() {
    if (pos_ > levels_.back().end) return false;  // a field runs past its message's end
    const auto last = static_cast<unsigned char>(head_.back());
    const bool more = last >= 0x80;
    switch (state_) {
      case State::kTag:
        if (more) return head_.size() < 5;
        return TakeTag();
      case State::kVarint:
        if (more) return head_.size() < 10;
        if (keep_) out_.append(head_);
        head_.clear();
        return EndField();
      case State::kFixed:
        if (head_.size() < fixedSize_) return true;
        if (keep_) out_.append(head_);
        head_.clear();
        return EndField();
      case State::kLength:
        if (more) return head_.size() < 5;
        return TakeLength();
      case State::kBytes:
        break;
    }
    return false;
  }

  bool TakeTag() {
    uint32_t tag = 0;
    for (std::size_t i = 0; i < head_.size(); ++i) tag |= uint32_t{static_cast<unsigned char>(head_[i]) & 0x7fu} << (7 * i);
    const uint32_t number = tag >> 3;
    const int wireType = static_cast<int>(tag & 7);
    if (number == 0) return false;
    Level& top = levels_.back();
    using gp::internal::WireFormatLite;
    if (wireType == WireFormatLite::WIRETYPE_END_GROUP) {
      if (top.type != nullptr || top.group != number) return false;
      head_.clear();
      levels_.pop_back();
      return EndField();
    }
    field_ = top.type != nullptr ? top.type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
    keep_ = field_ != nullptr && TakesWireType(*field_, wireType);
    tagBytes_ = head_;
    head_.clear();
    switch (wireType) {
      case WireFormatLite::WIRETYPE_VARINT:
        if (keep_) out_.append(tagBytes_);
        state_ = State::kVarint;
        return true;
      case WireFormatLite::WIRETYPE_FIXED64:
      case WireFormatLite::WIRETYPE_FIXED32:
        if (keep_) out_.append(tagBytes_);
        fixedSize_ = wireType == WireFormatLite::WIRETYPE_FIXED64 ? 8 : 4;
        state_ = State::kFixed;
        return true;
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
        state_ = State::kLength;
        return true;
      case WireFormatLite::WIRETYPE_START_GROUP:
        if (levels_.size() > kMaxNesting) return false;
        levels_.push_back(Level{nullptr, top.end, 0, number});
        return true;
      default:
        return false;
    }
  }

  bool TakeLength() {
    uint64_t length = 0;
    for (std::size_t i = 0; i < head_.size(); ++i) length |= uint64_t{static_cast<unsigned char>(head_[i]) & 0x7fu} << (7 * i);
    if (!LengthFits(head_, length) || length > levels_.back().end - pos_) return false;
    const Level& top = levels_.back();
    sink_ = Sink::kNone;
    if (keep_ && field_->type() == gp::FieldDescriptor::TYPE_MESSAGE && !(levels_.size() == 1 && field_->number() == 1)) {
      // A declared message: its own fields are sifted in turn.
      if (levels_.size() > kMaxNesting) return false;
      out_.append(tagBytes_);
      const std::size_t at = out_.size();
      out_.append(5, '\0');
      levels_.push_back(Level{field_->message_type(), pos_ + length, at, 0, field_, top.inMap || field_->is_map()});
      head_.clear();
      state_ = State::kTag;
      return EndMessages();
    }
    if (keep_) {
      const bool text = field_->type() == gp::FieldDescriptor::TYPE_STRING || field_->type() == gp::FieldDescriptor::TYPE_BYTES;
      if (text && length >= kLongField && !top.inMap) {
        Long l;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
          if (!OnPath(levels_[i].field)) onPath_.push_back(levels_[i].field);
        }
        if (!OnPath(field_)) onPath_.push_back(field_);
        l.field = field_;
        l.mark = token_ + std::to_string(longs_.size());
        l.value.reserve(static_cast<std::size_t>(std::min<uint64_t>(length, kMaxContentSize)));
        out_.append(tagBytes_);
        out_.push_back(static_cast<char>(l.mark.size()));
        out_.append(l.mark);
        longs_.push_back(std::move(l));
        sink_ = Sink::kLong;
      } else {
        // Packed numbers, a short text, or the routing block whole.
        out_.append(tagBytes_);
        out_.append(head_);
        sink_ = Sink::kOut;
      }
    }
    head_.clear();
    bytesLeft_ = length;
    state_ = State::kBytes;
    return length > 0 || EndField();
  }

  bool EndField() {
    if (sink_ == Sink::kLong && longs_.back().field->type() == gp::FieldDescriptor::TYPE_STRING &&
        !base::IsValidUtf8(longs_.back().value)) {
      return false;
    }
    sink_ = Sink::kNone;
    state_ = State::kTag;
    return EndMessages();
  }

  // Closes the messages that end here; false when a field ran past its message's end.
  bool EndMessages() {
    while (levels_.size() > 1) {
      Level& top = levels_.back();
      if (pos_ > top.end) return false;
      if (top.type == nullptr || pos_ < top.end) return true;
      PutPaddedLength(out_, top.lengthAt, out_.size() - top.lengthAt - 5);
      levels_.pop_back();
    }
    return pos_ <= size_;
  }

  uint64_t size_;
  uint64_t pos_ = 0;
  std::string& out_;
  const std::string& token_;
  std::vector<Level> levels_;
  std::vector<Long> longs_;
  std::vector<const gp::FieldDescriptor*> onPath_;  // the fields that lead to a long field, and its own
  State state_ = State::kTag;
  Sink sink_ = Sink::kNone;
  std::string head_;
  std::string tagBytes_;
  std::size_t fixedSize_ = 0;
  uint64_t bytesLeft_ = 0;
  const gp::FieldDescriptor* field_ = nullptr;
  bool keep_ = false;
  bool faulty_ = false;
};

namespace {

// What the bound of held bytes adds for a field on the wire beyond its message's own size: a
// repeated field's room (an array that grows by doubling, from four slots, and its header) for each
// element, a string's object and its bytes twice (its room may have doubled as it grew), a map
// entry's node and buckets, and a packed list's bytes sixteen times (a number of one byte becomes
// one of eight, in an array that may have doubled).
constexpr std::size_t kRepeatedSlack = 48;
constexpr std::size_t kStringSlack = 64;
constexpr std::size_t kMapSlack = 128;

// Reads a varint of at most `most` bytes at p; false when it is longer, or runs past end.
bool ScanVarint(const char*& p, const char* end, int most, uint64_t& value) {
  value = 0;
  for (int i = 0; i < most && p < end; ++i) {
    const auto b = static_cast<unsigned char>(*p++);
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return i < 9 || b <= 1;
  }
  return false;
}

}  // namespace

// The schema's types as the scan of a short record meets them: each type's fields by number, and
// what an empty message of the type takes. A type is looked up once, as the scan first enters a
// field of it; the schema's types are few, and so is what this keeps.
class Decoder::Shapes {
 public:
  struct Type;
  struct Field {
    const gp::FieldDescriptor* field = nullptr;
    Type* type = nullptr;  // a message field's type, once entered
  };
  struct Type {
    const gp::Descriptor* descriptor = nullptr;
    std::size_t size = 0;       // SpaceUsedLong of an empty message of the type
    std::vector<Field> fields;  // by number; empty when the type's numbers are too far apart
  };

  Type& Root() { return *root_; }

  // The type, or nullptr when the program has no generated class for it.
  Type* Of(const gp::Descriptor* d) {
    std::unique_ptr<Type>& t = types_[d];
    if (t) return t.get();
    const gp::Message* prototype = gp::MessageFactory::generated_factory()->GetPrototype(d);
    if (prototype == nullptr) return nullptr;
    t = std::make_unique<Type>();
    t->descriptor = d;
    t->size = prototype->SpaceUsedLong();
    int top = 0;
    for (int i = 0; i < d->field_count(); ++i) top = std::max(top, d->field(i)->number());
    if (top < kDirectNumbers) {
      t->fields.resize(static_cast<std::size_t>(top) + 1);
      for (int i = 0; i < d->field_count(); ++i) t->fields[static_cast<std::size_t>(d->field(i)->number())].field = d->field(i);
    }
    return t.get();
  }

  // The declared field of the number, or nullptr; far numbers are looked up every time.
  Field* FieldOf(Type& t, uint32_t number, Field& far) {
    if (!t.fields.empty()) return number < t.fields.size() && t.fields[number].field != nullptr ? &t.fields[number] : nullptr;
    far = Field{t.descriptor->FindFieldByNumber(static_cast<int>(number)), nullptr};
    return far.field != nullptr ? &far : nullptr;
  }

  // Whether the message in [p, end) holds only declared fields, each with a wire type its field
  // takes, and is well made at every depth (each message ends where its length says, no group, no
  // long string). Then the parser's record of these bytes is the one the record sift would give, as
  // there is nothing to skip, and `held` grows by a bound of what the parsed fields hold (their
  // message's own size aside). False leaves the record to the sift.
  bool Scan(Type& type, const char* p, const char* end, std::size_t depth, std::size_t& held) {
    using gp::internal::WireFormatLite;
    while (p < end) {
      uint64_t tag = 0;
      if (!ScanVarint(p, end, 5, tag) || tag > UINT32_MAX || (tag >> 3) == 0) return false;
      Field far;
      Field* f = FieldOf(type, static_cast<uint32_t>(tag >> 3), far);
      const int wireType = static_cast<int>(tag & 7);
      if (f == nullptr || !TakesWireType(*f->field, wireType)) return false;
      // A value outside a closed enum would go to the undeclared fields.
      if (f->field->enum_type() != nullptr && f->field->file()->syntax() != gp::FileDescriptor::SYNTAX_PROTO3) return false;
      if (f->field->is_repeated()) held += kRepeatedSlack;
      uint64_t value = 0;
      switch (wireType) {
        case WireFormatLite::WIRETYPE_VARINT:
          if (!ScanVarint(p, end, 10, value)) return false;
          continue;
        case WireFormatLite::WIRETYPE_FIXED64:
        case WireFormatLite::WIRETYPE_FIXED32: {
          const std::size_t n = wireType == WireFormatLite::WIRETYPE_FIXED64 ? 8 : 4;
          if (static_cast<std::size_t>(end - p) < n) return false;
          p += n;
          continue;
        }
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
          break;
        default:
          return false;
      }
      const char* at = p;
      if (!ScanVarint(p, end, 5, value) || !LengthFits(std::string_view(at, static_cast<std::size_t>(p - at)), value) ||
          value > static_cast<uint64_t>(end - p)) {
        return false;
      }
      const auto length = static_cast<std::size_t>(value);
      const gp::FieldDescriptor& field = *f->field;
      if (field.type() == gp::FieldDescriptor::TYPE_MESSAGE) {
        if (depth >= kMaxNesting) return false;
        if (f->type == nullptr && (f->type = Of(field.message_type())) == nullptr) return false;
        held += f->type->size;
        // A map's entry is parsed into a message of its own and then put into the map's node.
        if (field.is_map()) held += f->type->size + kMapSlack;
        if (!Scan(*f->type, p, p + length, depth + 1, held)) return false;
      } else if (field.type() == gp::FieldDescriptor::TYPE_STRING || field.type() == gp::FieldDescriptor::TYPE_BYTES) {
        if (length >= kLongField) return false;
        held += kStringSlack + 2 * length;
      } else {
        held += 16 * length;  // packed numbers
      }
      p += length;
    }
    return true;
  }

 private:
  static constexpr int kDirectNumbers = 512;
  std::unordered_map<const gp::Descriptor*, std::unique_ptr<Type>> types_;
  Type* root_ = Of(v2::RoutedAgentMsg::descriptor());
};

Decoder::Decoder(UndeclaredFields undeclared) : undeclared_(undeclared), reader_(kMaxContentSize) {
  if (undeclared_ == UndeclaredFields::kKeepInRouting) {
    shapes_ = std::make_unique<Shapes>();
    // A mark no peer can foresee, so that no field of theirs passes for one.
    std::random_device rd;
    token_ = fmt::format("{:08x}{:08x}{:08x}{:08x}#", rd(), rd(), rd(), rd());
  }
}

Decoder::~Decoder() = default;

base::Result<std::vector<v2::RoutedAgentMsg>> Decoder::DecodeLean(std::size_t* contentSize, std::size_t* heldBytes) {
  std::vector<v2::RoutedAgentMsg> records;
  base::Error recordErr;
  bool tooMany = false;
  std::size_t total = 0;
  std::size_t held = 0;
  std::string prefix;  // a length prefix cut by the end of a piece
  std::optional<Record> record;
  // A short record (below kLongField) is taken whole: when the scan finds nothing in it to skip,
  // the parser reads its bytes as they are (what the sift would give, at a fraction of the cost);
  // else the sift reads them. One cut by the end of a piece is gathered in pending_ first.
  std::optional<std::size_t> gathering;
  pending_.clear();
  auto whole = [&](std::string_view bytes) {
    if (records.size() == kMaxRecords) {
      tooMany = true;
      return;
    }
    v2::RoutedAgentMsg& m = records.emplace_back();
    std::size_t bound = shapes_->Root().size;
    bool parsed = false;
    if (shapes_->Scan(shapes_->Root(), bytes.data(), bytes.data() + bytes.size(), 1, bound)) {
      parsed = m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
    } else {
      Record sifted(bytes.size(), scratch_, token_);
      sifted.Feed(bytes);
      parsed = sifted.Finish(m);
      bound = m.SpaceUsedLong();
    }
    if (!parsed) recordErr = base::Wrapf("failed to decode message: {}", kErrInvalidWireFormat);
    held += bound;
  };
  auto sink = [&](std::string_view piece) {
    total += piece.size();
    while (!recordErr && !tooMany && !piece.empty()) {
      if (gathering) {
        const std::size_t n = std::min(piece.size(), *gathering - pending_.size());
        pending_.append(piece.data(), n);
        piece.remove_prefix(n);
        if (pending_.size() < *gathering) continue;
        gathering.reset();
        whole(pending_);
        pending_.clear();
        continue;
      }
      if (!record) {
        prefix.push_back(piece.front());
        piece.remove_prefix(1);
        std::size_t at = 0;
        uint64_t size = 0;
        if (auto err = ConsumeVarint(prefix, at, size)) {
          if (!err.SameAs(kErrUnexpectedEOF)) recordErr = err;
          continue;
        }
        prefix.clear();
        if (size < kLongField) {
          const auto n = static_cast<std::size_t>(size);
          if (piece.size() >= n) {
            whole(piece.substr(0, n));
            piece.remove_prefix(n);
          } else {
            gathering = n;
          }
          continue;
        }
        record.emplace(size, scratch_, token_);
      }
      const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(piece.size(), record->Left()));
      record->Feed(piece.substr(0, n));
      piece.remove_prefix(n);
      if (record->Left() > 0) continue;
      if (records.size() == kMaxRecords) {
        tooMany = true;
        break;
      }
      v2::RoutedAgentMsg& m = records.emplace_back();
      if (record->Finish(m)) {
        held += m.SpaceUsedLong();
      } else {
        recordErr = base::Wrapf("failed to decode message: {}", kErrInvalidWireFormat);
      }
      record.reset();
    }
    return !tooMany;
  };
  base::Error gzipErr = reader_.ReadAll(sink);
  const bool cutShort = record.has_value() || !prefix.empty() || gathering.has_value();
  record.reset();
  // The room kept for the next frame is bounded: a large record's is given back.
  if (scratch_.capacity() > (std::size_t{1} << 20)) std::string().swap(scratch_);
  if (heldBytes != nullptr) *heldBytes = held;
  return Outcome(gzipErr, tooMany, recordErr, cutShort, total, contentSize, std::move(records));
}

base::Result<std::vector<v2::RoutedAgentMsg>> Decoder::Decode(std::string_view frame, std::size_t* contentSize,
                                                              std::size_t* heldBytes) {
  if (undeclared_ == UndeclaredFields::kKeepInRouting) {
    if (auto err = reader_.Open(frame)) return base::Wrapf("failed to open gzip reader: {}", err);
    return DecodeLean(contentSize, heldBytes);
  }
  std::vector<v2::RoutedAgentMsg> records;
  base::Error recordErr;  // the first fault of the record layer; the gzip layer's faults go first
  bool tooMany = false;
  std::size_t total = 0;
  pending_.clear();
  // Takes every whole record at the start of data; returns how many bytes it used.
  auto split = [&](std::string_view data) -> std::size_t {
    std::size_t pos = 0;
    while (pos < data.size()) {
      std::size_t at = pos;
      uint64_t size = 0;
      if (auto err = ConsumeVarint(data, at, size)) {
        if (err.SameAs(kErrUnexpectedEOF)) break;  // the rest of the prefix is still to come
        recordErr = err;
        return data.size();
      }
      if (size > data.size() - at) break;
      if (records.size() == kMaxRecords) {
        tooMany = true;
        return data.size();
      }
      v2::RoutedAgentMsg& record = records.emplace_back();
      if (!record.ParsePartialFromArray(data.data() + at, static_cast<int>(size))) {
        recordErr = base::Wrapf("failed to decode message: {}", kErrInvalidWireFormat);
        return data.size();
      }
      pos = at + size;
    }
    return pos;
  };
  auto sink = [&](std::string_view piece) {
    total += piece.size();
    if (recordErr) return true;  // read on: a fault of the gzip layer still takes precedence
    if (pending_.empty()) {
      std::size_t used = split(piece);
      if (!recordErr && !tooMany) pending_.assign(piece.substr(used));
    } else {
      pending_.append(piece);
      std::size_t used = split(pending_);
      if (!recordErr && !tooMany) pending_.erase(0, used);
    }
    return !tooMany;
  };
  if (auto err = reader_.Open(frame)) return base::Wrapf("failed to open gzip reader: {}", err);
  base::Error gzipErr = reader_.ReadAll(sink);
  const bool cutShort = !pending_.empty();
  // The room kept for the next frame is bounded: a large record's is given back.
  if (pending_.capacity() > (std::size_t{1} << 20)) std::string().swap(pending_);
  if (heldBytes != nullptr) {
    *heldBytes = 0;
    for (const v2::RoutedAgentMsg& record : records) *heldBytes += record.SpaceUsedLong();
  }
  return Outcome(gzipErr, tooMany, recordErr, cutShort, total, contentSize, std::move(records));
}

base::Result<std::vector<v2::RoutedAgentMsg>> DecodeRoutedAgentFrame(std::string_view frame) {
  Decoder decoder;
  return decoder.Decode(frame);
}

}  // namespace agent::websocket::wsproto
