// The frame codec of the cloud link. A frame is one gzip stream whose content is a run of record
// entries, each the record's length as a varint followed by one RoutedAgentMsg in the wire format.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/v2/agent.pb.h"
#include "internal/websocket/wsproto/gzip.h"
#include "libs/base/error.h"

namespace agent::websocket::wsproto {

// Decompressed content above this size is refused ("failed to uncompress message: ...") instead of
// being held in memory; the largest frames the cloud and the local modules make are far smaller.
inline constexpr std::size_t kMaxContentSize = std::size_t{64} << 20;

// A frame holding more records than this is refused whole (kErrTooManyRecords): a frame of the
// largest content made of empty records would otherwise become tens of millions of records.
inline constexpr std::size_t kMaxRecords = 10000;

// "frame holds more than 10000 records"
extern const base::Error kErrTooManyRecords;

// The varint reader's errors, returned unwrapped: a length prefix or a record cut short by the
// end of the content, and a length prefix longer than 10 bytes or above 64 bits.
// kErrUnexpectedEOF is declared in gzip.h (the gzip reader reports the same condition).
extern const base::Error kErrVarintOverflow;

class Encoder {
 public:
  using WriterFactory = std::function<std::unique_ptr<GzipWriter>()>;

  // An encoder whose pool makes its compressors with factory (NewEncoder uses NewGzipWriter).
  explicit Encoder(WriterFactory factory);

  // The frame of records, in list order; an empty list gives a gzip stream with empty content.
  // Safe to call from several tasks at once: each call takes its own compressor from the pool.
  base::Result<std::string> EncodeRoutedAgentFrame(std::span<const v2::RoutedAgentMsg> records);

 private:
  class WriterPool {
   public:
    explicit WriterPool(WriterFactory factory) : factory_(std::move(factory)) {}
    std::unique_ptr<GzipWriter> Get();
    void Put(std::unique_ptr<GzipWriter> w);

   private:
    WriterFactory factory_;
    std::mutex mu_;
    std::vector<std::unique_ptr<GzipWriter>> free_;
  };

  WriterPool writerPool;
};

// A new encoder with an empty pool of compressors.
std::unique_ptr<Encoder> NewEncoder();

// What a decoder keeps of the fields a record's schema does not declare.
enum class UndeclaredFields {
  kKeep,  // every one, written back unchanged when the record is encoded again
  // Only those inside a record's routing, the one block of a received record that goes out again
  // (copied into answers). The others are skipped as the content is inflated, never held: a small
  // frame may inflate to tens of MiB of them.
  kKeepInRouting,
};

// Decodes frames one after another, keeping its inflate state and scratch room from one frame to
// the next. The content is split into records as it is inflated, so a frame refused for its
// record count costs only the content read up to that point. One task at a time.
class Decoder {
 public:
  explicit Decoder(UndeclaredFields undeclared = UndeclaredFields::kKeep);
  ~Decoder();
  // As DecodeRoutedAgentFrame; `contentSize`, when given, receives the decompressed size, and
  // `heldBytes` a bound of the bytes the records hold (never below the sum of their
  // SpaceUsedLong). With kKeepInRouting a frame fails or succeeds as with kKeep, and its records
  // are the same but for the undeclared fields outside their routing.
  base::Result<std::vector<v2::RoutedAgentMsg>> Decode(std::string_view frame, std::size_t* contentSize = nullptr,
                                                       std::size_t* heldBytes = nullptr);

 private:
  class Record;
  class Shapes;
  base::Result<std::vector<v2::RoutedAgentMsg>> DecodeLean(std::size_t* contentSize, std::size_t* heldBytes);

  UndeclaredFields undeclared_;
  std::unique_ptr<Shapes> shapes_;  // kKeepInRouting: the schema's types as the record scan uses them
  GzipReader reader_;
  std::string pending_;  // the start of a record whose end has not been inflated yet
  std::string scratch_;  // kKeepInRouting: a record's kept wire form
  std::string token_;    // kKeepInRouting: marks the place of a long field held apart
};

// The records of one frame in frame order, or an error and no record at all.
base::Result<std::vector<v2::RoutedAgentMsg>> DecodeRoutedAgentFrame(std::string_view frame);

}  // namespace agent::websocket::wsproto
