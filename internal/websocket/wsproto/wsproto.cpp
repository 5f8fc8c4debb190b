#include "internal/websocket/wsproto/wsproto.h"

#include <climits>
#include <cstdint>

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

Decoder::Decoder() : reader_(kMaxContentSize) {}

base::Result<std::vector<v2::RoutedAgentMsg>> Decoder::Decode(std::string_view frame, std::size_t* contentSize) {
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
  if (gzipErr) return base::Wrapf("failed to uncompress message: {}", gzipErr);
  if (tooMany) return kErrTooManyRecords;
  if (recordErr) return recordErr;
  if (cutShort) return kErrUnexpectedEOF;
  if (contentSize != nullptr) *contentSize = total;
  return records;
}

base::Result<std::vector<v2::RoutedAgentMsg>> DecodeRoutedAgentFrame(std::string_view frame) {
  Decoder decoder;
  return decoder.Decode(frame);
}

}  // namespace agent::websocket::wsproto
