#include "internal/websocket/wsproto/gzip.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include <zlib.h>

namespace agent::websocket::wsproto {

const base::Error kErrEOF = base::Error::New("EOF");
const base::Error kErrUnexpectedEOF = base::Error::New("unexpected EOF");
const base::Error kErrGzipHeader = base::Error::New("gzip: invalid header");
const base::Error kErrGzipChecksum = base::Error::New("gzip: invalid checksum");
const base::Error kErrContentTooLarge = base::Error::New("decompressed content exceeds the frame limit");

namespace {

// RFC 1952 header: magic, deflate, no flags, modification time 0, no extra flags, OS unknown.
constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
constexpr unsigned char kFlagHcrc = 1 << 1, kFlagExtra = 1 << 2, kFlagName = 1 << 3, kFlagComment = 1 << 4;
// zlib counts in 32-bit units; larger inputs are handed over in pieces.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

Bytef* Bytes(char* p) { return reinterpret_cast<Bytef*>(p); }
const Bytef* Bytes(const char* p) { return reinterpret_cast<const Bytef*>(p); }

void PutLe32(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetLe32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

base::Error ZlibError(const z_stream& zs, int rc) {
  if (zs.msg != nullptr) return base::Errorf("flate: {}", zs.msg);
  return base::Errorf("flate: zlib error {}", rc);
}

// Compresses into a scratch buffer of its own, kept from one frame to the next so that the pages of
// a fresh buffer are not paid for every frame, and hands the finished member over to the bound
// buffer at Close.
class ZlibWriter final : public GzipWriter {
 public:
  ZlibWriter() {
    ok_ = deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibWriter() override {
    if (ok_) deflateEnd(&zs_);
  }

  void Reset(std::string* out) override {
    out_ = out;
    crc_ = crc32(0, nullptr, 0);
    size_ = 0;
    used_ = 0;
    if (out_ == nullptr) {
      if (buf_.capacity() > kMaxRetained) std::string().swap(buf_);
      return;
    }
    if (ok_) deflateReset(&zs_);
    out_->clear();
    Grow(sizeof kHeader);
    std::memcpy(buf_.data(), kHeader, sizeof kHeader);
    used_ = sizeof kHeader;
  }

  base::Error Write(std::string_view data) override {
    if (!ok_) return base::Error::New("flate: compressor not initialised");
    if (out_ == nullptr) return base::Error::New("gzip: writer has no output buffer");
    crc_ = crc32_z(crc_, Bytes(data.data()), data.size());
    size_ += data.size();
    while (!data.empty()) {
      std::size_t n = std::min(data.size(), kMaxChunk);
      // Room for the whole piece and the stream's end, so that Close rarely has to grow the buffer.
      Grow(deflateBound(&zs_, n) + 16);
      zs_.next_in = const_cast<Bytef*>(Bytes(data.data()));
      zs_.avail_in = static_cast<uInt>(n);
      while (zs_.avail_in > 0) {
        if (auto err = Deflate(Z_NO_FLUSH); err) return err;
      }
      data.remove_prefix(n);
    }
    return {};
  }

  base::Error Close() override {
    if (!ok_) return base::Error::New("flate: compressor not initialised");
    if (out_ == nullptr) return base::Error::New("gzip: writer has no output buffer");
    zs_.next_in = nullptr;
    zs_.avail_in = 0;
    for (;;) {
      int rc = 0;
      if (auto err = Deflate(Z_FINISH, &rc); err) return err;
      if (rc == Z_STREAM_END) break;
    }
    Grow(8);
    PutLe32(buf_.data() + used_, crc_);
    PutLe32(buf_.data() + used_ + 4, static_cast<uint32_t>(size_));
    used_ += 8;
    out_->assign(buf_.data(), used_);
    return {};
  }

 private:
  // Scratch room above this is given back once a frame is done.
  static constexpr std::size_t kMaxRetained = std::size_t{1} << 20;

  void Grow(std::size_t extra) {
    if (buf_.size() - used_ < extra) buf_.resize(std::max(used_ + extra, buf_.size() + buf_.size() / 2));
  }

  base::Error Deflate(int flush, int* rc_out = nullptr) {
    if (buf_.size() == used_) Grow(std::max<std::size_t>(buf_.size(), 4096));
    zs_.next_out = Bytes(buf_.data() + used_);
    zs_.avail_out = static_cast<uInt>(std::min(buf_.size() - used_, kMaxChunk));
    uInt before = zs_.avail_out;
    int rc = deflate(&zs_, flush);
    used_ += before - zs_.avail_out;
    if (rc_out != nullptr) *rc_out = rc;
    if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) return ZlibError(zs_, rc);
    return {};
  }

  z_stream zs_{};
  bool ok_ = false;
  std::string* out_ = nullptr;
  std::string buf_;
  std::size_t used_ = 0;
  uLong crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace

std::unique_ptr<GzipWriter> NewGzipWriter() { return std::make_unique<ZlibWriter>(); }

struct GzipReader::State {
  z_stream zs{};
  bool ok = false;
};

GzipReader::GzipReader(std::size_t limit) : limit_(limit), state_(std::make_unique<State>()) {}

GzipReader::~GzipReader() {
  if (state_->ok) inflateEnd(&state_->zs);
}

base::Error GzipReader::Open(std::string_view frame) {
  in_ = frame;
  pos_ = 0;
  return ReadHeader();
}

// Reads one member header at pos_ (RFC 1952 section 2.3), leaving pos_ at the deflate data.
base::Error GzipReader::ReadHeader() {
  std::string_view rest = in_.substr(pos_);
  if (rest.empty()) return kErrEOF;
  if (rest.size() < 10) return kErrUnexpectedEOF;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  if (byte(0) != 0x1f || byte(1) != 0x8b || byte(2) != 0x08) return kErrGzipHeader;
  const unsigned char flags = byte(3);
  std::size_t n = 10;
  if (flags & kFlagExtra) {
    if (rest.size() < n + 2) return kErrUnexpectedEOF;
    std::size_t xlen = byte(n) | (std::size_t{byte(n + 1)} << 8);
    n += 2;
    if (rest.size() - n < xlen) return kErrUnexpectedEOF;
    n += xlen;
  }
  for (unsigned char flag : {kFlagName, kFlagComment}) {
    if ((flags & flag) == 0) continue;
    std::size_t end = rest.find('\0', n);
    if (end == std::string_view::npos) return kErrUnexpectedEOF;
    n = end + 1;
  }
  if (flags & kFlagHcrc) {
    if (rest.size() < n + 2) return kErrUnexpectedEOF;
    uint32_t want = byte(n) | (uint32_t{byte(n + 1)} << 8);
    uint32_t got = crc32(0, Bytes(rest.data()), static_cast<uInt>(n)) & 0xffff;
    if (want != got) return kErrGzipHeader;
    n += 2;
  }
  pos_ += n;
  return {};
}

base::Error GzipReader::ReadAll(const std::function<bool(std::string_view)>& sink) {
  State& st = *state_;
  if (!st.ok) {
    if (inflateInit2(&st.zs, -MAX_WBITS) != Z_OK) return base::Error::New("flate: decompressor not initialised");
    st.ok = true;
  } else {
    inflateReset(&st.zs);
  }
  // The content passes through a piece of scratch room at a time; a small frame needs little.
  constexpr std::size_t kPiece = std::size_t{64} << 10;
  std::size_t room = kPiece;
  if (in_.size() >= 18) room = std::min(room, std::max<std::size_t>(GetLe32(in_.data() + in_.size() - 4) + 1, 512));
  if (scratch_.size() < room) scratch_.resize(room);
  std::size_t total = 0;
  for (;;) {
    // One member: deflate data, then the trailer.
    uLong crc = crc32(0, nullptr, 0);
    uint32_t member_size = 0;
    for (;;) {
      std::size_t in_n = std::min(in_.size() - pos_, kMaxChunk);
      st.zs.next_in = const_cast<Bytef*>(Bytes(in_.data() + pos_));
      st.zs.avail_in = static_cast<uInt>(in_n);
      st.zs.next_out = Bytes(scratch_.data());
      st.zs.avail_out = static_cast<uInt>(scratch_.size());
      int rc = inflate(&st.zs, Z_NO_FLUSH);
      std::size_t produced = scratch_.size() - st.zs.avail_out;
      pos_ += in_n - st.zs.avail_in;
      if (produced > 0) {
        total += produced;
        if (total > limit_) return kErrContentTooLarge;
        crc = crc32_z(crc, Bytes(scratch_.data()), produced);
        member_size += static_cast<uint32_t>(produced);
        if (!sink(std::string_view(scratch_.data(), produced))) return {};
        // The trailer's length was low: full pieces from now on.
        if (st.zs.avail_out == 0 && scratch_.size() < kPiece) scratch_.resize(kPiece);
      }
      if (rc == Z_STREAM_END) break;
      if (rc == Z_OK) continue;
      if (rc == Z_BUF_ERROR) {
        // No progress: either the room or this piece of input is used up, or the input has ended.
        if (st.zs.avail_out == 0 || (st.zs.avail_in == 0 && pos_ < in_.size())) continue;
        if (pos_ == in_.size()) return kErrUnexpectedEOF;
      }
      return ZlibError(st.zs, rc);
    }
    if (in_.size() - pos_ < 8) return kErrUnexpectedEOF;
    uint32_t want_crc = GetLe32(in_.data() + pos_);
    uint32_t want_size = GetLe32(in_.data() + pos_ + 4);
    pos_ += 8;
    if (want_crc != static_cast<uint32_t>(crc) || want_size != member_size) return kErrGzipChecksum;
    // Another member may follow; the end of the input ends the content.
    if (auto err = ReadHeader(); err) {
      if (err.SameAs(kErrEOF)) break;
      return err;
    }
    inflateReset(&st.zs);
  }
  return {};
}

base::Error GzipReader::Close() {
  if (state_->ok) {
    state_->ok = false;
    if (inflateEnd(&state_->zs) != Z_OK) return base::Error::New("flate: decompressor state is corrupt");
  }
  return {};
}

}  // namespace agent::websocket::wsproto
