// The gzip layer of the frame codec: a reusable compressor that writes one gzip member with an empty
// header, and a reader that inflates every member of a frame into one bounded content.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace agent::websocket::wsproto {

// A gzip compressor bound to one output buffer at a time.
class GzipWriter {
 public:
  virtual ~GzipWriter() = default;
  // Binds the compressor to out (cleared) and resets all of its state; nullptr unbinds it.
  virtual void Reset(std::string* out) = 0;
  // Compresses data into the bound buffer.
  virtual base::Error Write(std::string_view data) = 0;
  // Flushes the deflate data and writes the trailer (CRC-32 and length modulo 2^32).
  virtual base::Error Close() = 0;
};

// A compressor of the default level (deflate level 6) whose header has no name, no comment, no
// extra field and modification time 0.
std::unique_ptr<GzipWriter> NewGzipWriter();

// The ends of the input, as the gzip reader reports them: "EOF" when the input is empty where a
// member would start, "unexpected EOF" when it ends inside a header, a member or a trailer.
extern const base::Error kErrEOF;
extern const base::Error kErrUnexpectedEOF;
// A header that is not a gzip header, and a trailer whose CRC-32 or length does not match.
extern const base::Error kErrGzipHeader;
extern const base::Error kErrGzipChecksum;
// Decompressed content above the reader's limit.
extern const base::Error kErrContentTooLarge;

// Reads a whole frame: every gzip member one after another as one continuous content.
class GzipReader {
 public:
  explicit GzipReader(std::size_t limit);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads and checks the first member's header.
  base::Error Open(std::string_view frame);
  // Inflates every member, checking each trailer, and hands the content to sink piece by piece as
  // it comes (a piece is valid during the call only); fails with kErrContentTooLarge as soon as the
  // content would grow past the limit. When sink returns false the reading stops there, with no
  // error. The reader may be opened again on another frame afterwards; its inflate state is kept.
  base::Error ReadAll(const std::function<bool(std::string_view)>& sink);
  base::Error Close();

 private:
  base::Error ReadHeader();

  std::size_t limit_;
  std::string_view in_;
  std::size_t pos_ = 0;
  struct State;
  std::unique_ptr<State> state_;
  std::string scratch_;
};

}  // namespace agent::websocket::wsproto
