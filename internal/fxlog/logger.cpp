/*
 * Turns a log call into one JSON line and hands it to the logger's sinks. Field constructors
 * encode their values at once, so Log has only to check the level, ask the sampling counter, join
 * the encoded pieces, cut an overlong line and write it. When a sink fails, Core tells the sinks
 * and, if need be, the last resort. Copies of a logger, those from With included, share one Core
 * with its counters and sinks and differ in their context text. The process-wide logger sits
 * behind a mutex and is handed out as a copy.
 */
#include "internal/fxlog/logger.h"

#include <array>
#include <cstdio>

#include "internal/fxlog/bounded.h"
#include "libs/base/text.h"

namespace agent::fxlog {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Copies plain ASCII in runs and handles the rest one byte or one UTF-8 sequence at a time. The
// caller adds the quotes, which lets Log and With encode straight into a longer line.
void AppendJsonString(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      size_t j = i + 1;
      while (j < s.size()) {
        auto d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, 0 for a byte that can't start one. A bad sequence
    // costs one byte, not n, so good text after it survives: E2 82 at the end of the input is too
    // short for n = 3 and becomes two replacement characters.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n != 0 && i + n <= s.size() && base::IsValidUtf8(s.substr(i, n))) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendJsonString(out, s);
  out += '"';
  return out;
}

// JSON has no literal for NaN or the infinities; written bare they would make the whole line
// unparsable, so they become strings.
std::string FloatJson(double v) {
  if (std::isnan(v)) return "\"NaN\"";
  if (std::isinf(v)) return v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  return fmt::format("{}", v);
}

}  // namespace

Field::Field(std::string_view key, std::string_view value) : key_(key), json_(Quoted(value)) {}
Field::Field(std::string_view key, bool value) : key_(key), json_(value ? "true" : "false") {}
Field::Field(std::string_view key, long long value) : key_(key), json_(std::to_string(value)) {}
Field::Field(std::string_view key, unsigned long long value) : key_(key), json_(std::to_string(value)) {}
Field::Field(std::string_view key, double value) : key_(key), json_(FloatJson(value)) {}
Field::Field(std::string_view key, base::Duration value)
    : key_(key), json_(FloatJson(static_cast<double>(value.count()) / 1e9)) {}
Field::Field(std::string_view key, const base::Error& value)
    : key_(key), json_(value ? Quoted(value.Text()) : "null") {}

Field Cut(std::string_view key, std::string_view value) { return Field(key, base::CutText(value)); }

// The text goes into the line unescaped, so it must be one complete JSON value; anything else
// breaks the line and misleads CutLine, which tracks strings and brackets.
Field Field::Raw(std::string_view key, std::string json) {
  Field f;
  f.key_ = std::string(key);
  f.json_ = std::move(json);
  return f;
}

// Returns a line that fits unchanged and otherwise cuts it inside a string value, so that the
// result still parses. With max 200, a 322-byte line with one object open has a 35-byte mark,
// closing quote included; cut at byte 163 it comes to 163 + 35 + 1 closer + 1 line break = 200.
std::string CutLine(std::string_view line, std::size_t max) {
  if (line.size() <= max) return std::string(line);
  const std::string mark = fmt::format("... (cut from a line of {} bytes)\"", line.size());
  // One pass over the line as JSON, remembering the last place inside a string value where it can
  // be cut (not inside an escape or a UTF-8 sequence) with the closers of what is open there.
  std::string open;  // '}' and ']' of the objects and arrays open, innermost last
  std::size_t cut = 0;
  std::string closers, cutClosers;  // those of the string being read, and those at the cut
  bool inString = false, isKey = false, expectKey = false, cutInString = false;
  int escape = 0;  // bytes of an escape still to come
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (inString) {
      if (escape > 0) {
        if (escape == 1 && c == 'u') escape = 5;
        --escape;
        continue;
      }
      if (c == '\\') {
        escape = 1;
      } else if (c == '"') {
        inString = false;
        continue;
      }
      // A cut in a key would leave it without a value, and one before a UTF-8 continuation byte
      // would split a character.
      if (isKey || (c & 0xC0) == 0x80) continue;
      // Cutting before byte i leaves line[0, i), the mark, the closers and the line break.
      if (i + mark.size() + open.size() + 1 > max) break;
      if (!cutInString) cutClosers = closers;
      cutInString = true;
      cut = i;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        isKey = expectKey;
        expectKey = false;
        cutInString = false;
        // Closers run innermost first: in an array inside the top object, open is }] and the
        // closers are ]}.
        if (!isKey) closers.assign(open.rbegin(), open.rend());
        break;
      case '{': open += '}'; expectKey = true; break;
      case '[': open += ']'; break;
      case '}': case ']': if (!open.empty()) open.pop_back(); break;
      case ',': expectKey = !open.empty() && open.back() == '}'; break;
      default: break;
    }
    if (i + mark.size() + open.size() + 1 > max) break;
  }
  // No string value offered a cut that fits, as with text that is not JSON, so the start of the
  // line is kept as it is.
  if (cut == 0) return std::string(line.substr(0, max > 0 ? max - 1 : 0)) + "\n";
  return std::string(line.substr(0, cut)) + mark + cutClosers + "\n";
}

namespace {

// Holds the lock over write and flush so that lines of several threads don't mix. Stream and name
// are borrowed: both must outlive the sink, which doesn't close the stream.
class StdioSink final : public Sink {
 public:
  StdioSink(std::FILE* stream, const char* name) : stream_(stream), name_(name) {}
  base::Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() || std::fflush(stream_) != 0) {
      return base::Errorf("write {}: failed", name_);
    }
    return {};
  }
  void Sync() override {
    std::lock_guard lock(mu_);
    std::fflush(stream_);
  }

 private:
  std::mutex mu_;
  std::FILE* stream_;
  const char* name_;
};

}  // namespace

std::shared_ptr<Sink> StdoutSink() {
  static auto sink = std::make_shared<StdioSink>(stdout, "/dev/stdout");
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static auto sink = std::make_shared<StdioSink>(stderr, "/dev/stderr");
  return sink;
}

base::Error MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> MemorySink::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

// Per-second sampling by level and message, as a table of counters indexed by a hash of the
// message: the first two entries of a second are written, the rest of that second dropped.
namespace {

constexpr size_t kSampleSlots = 4096;
constexpr uint64_t kSampleFirst = 2;
constexpr int64_t kSampleTickNs = 1000000000;

// A window opens with its first entry, not on the clock's full second: an entry at 10.4 s sets
// reset_at to 11.4 s, and the next one at or after that time starts again at 1.
struct SampleCounter {
  std::atomic<int64_t> reset_at{0};
  std::atomic<uint64_t> count{0};

  // The count as IncCheckReset would see it at `now`, without counting.
  uint64_t Peek(int64_t now) const {
    if (reset_at.load(std::memory_order_acquire) <= now) return 0;
    return count.load(std::memory_order_relaxed);
  }

  uint64_t IncCheckReset(int64_t now) {
    int64_t reset_after = reset_at.load(std::memory_order_acquire);
    if (reset_after > now) return count.fetch_add(1, std::memory_order_relaxed) + 1;
    count.store(1, std::memory_order_relaxed);
    // When several threads find the window over, one moves reset_at; for the others the exchange
    // fails, and they count themselves into the new window.
    if (!reset_at.compare_exchange_strong(reset_after, now + kSampleTickNs)) {
      return count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return 1;
  }
};

uint32_t Fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
  }
  return "info";
}

}  // namespace

// State shared by the copies of a logger. The counters are atomics, which can't be copied, so Core
// is held by shared pointer.
struct Logger::Core {
  Level level = Level::kInfo;
  bool sampling = true;
  std::string service_json;  // ,"service":"..."
  std::vector<std::shared_ptr<Sink>> sinks;
  std::shared_ptr<Sink> last_resort;
  base::Clock* clock = nullptr;
  std::array<std::array<SampleCounter, kSampleSlots>, 4> counters;

  base::TimePoint Now() const {
    if (clock) return clock->Now();
    return std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now());
  }

  // The error output is the same sinks, the one that failed included (a line refused for its
  // length leaves room for the short report). A service logs to its file alone: when no other
  // sink took the report, the last resort (its standard-error file) gets it too.
  void ReportWriteError(const Sink& failed, base::TimePoint now, const base::Error& err) const {
    std::string report = base::FormatRFC3339Millis(now) + " write error: " + err.Text() + "\n";
    bool elsewhere = false;
    for (const auto& sink : sinks) {
      if (!sink->Write(report) && sink.get() != &failed) elsewhere = true;
    }
    if (!elsewhere) (void)last_resort->Write(report);
  }
};

Logger::Logger() = default;

Logger::Logger(Options o) : core_(std::make_shared<Core>()) {
  core_->level = o.level;
  core_->sampling = o.sampling;
  core_->service_json = ",\"service\":" + Quoted(o.service);
  core_->sinks = std::move(o.sinks);
  core_->last_resort = o.last_resort ? std::move(o.last_resort) : StderrSink();
  core_->clock = o.clock;
}

// A default-built logger has no Core; being false for it, this check is what lets Log and
// WouldWrite use core_ after it.
bool Logger::Enabled(Level level) const { return core_ && level >= core_->level; }

bool Logger::WouldWrite(Level level, std::string_view msg) const {
  if (!Enabled(level)) return false;
  Core& c = *core_;
  if (!c.sampling) return true;
  // Level values start at -1, so debug takes row 0 and error row 3. Row and slot must be computed
  // as in Log, or the answer would be about another counter.
  const auto& counter = c.counters[static_cast<size_t>(static_cast<int>(level) + 1)][Fnv32a(msg) % kSampleSlots];
  return counter.Peek(c.Now().time_since_epoch().count()) < kSampleFirst;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  Core& c = *core_;
  base::TimePoint now = c.Now();
  // Sampling comes before the line is built, so a dropped entry costs a hash and a count but no
  // formatting.
  if (c.sampling) {
    auto& counter = c.counters[static_cast<size_t>(static_cast<int>(level) + 1)][Fnv32a(msg) % kSampleSlots];
    if (counter.IncCheckReset(now.time_since_epoch().count()) > kSampleFirst) return;
  }
  std::string line;
  line.reserve(96 + msg.size() + context_.size() + fields.size() * 24);
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"time\":\"";
  line += base::FormatRFC3339Millis(now);
  line += "\",\"msg\":\"";
  AppendJsonString(line, msg);
  line += '"';
  line += c.service_json;
  line += context_;
  for (const Field& f : fields) {
    line += ",\"";
    AppendJsonString(line, f.key());
    line += "\":";
    line += f.json();
  }
  line += "}\n";
  if (line.size() > kMaxLineBytes) line = CutLine(line, kMaxLineBytes);
  for (const auto& sink : c.sinks) {
    if (base::Error err = sink->Write(line)) c.ReportWriteError(*sink, now, err);
  }
}

// Encodes the fields once, in the form Log appends as is. Parent and child draw on the same
// sampling counters, and a key given again in the call appears twice in the line.
Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger l = *this;
  for (const Field& f : fields) {
    l.context_ += ",\"";
    AppendJsonString(l.context_, f.key());
    l.context_ += "\":";
    l.context_ += f.json();
  }
  return l;
}

void Logger::Sync() const {
  if (!core_) return;
  for (const auto& sink : core_->sinks) sink->Sync();
}

namespace {
std::mutex global_mu;
Logger& GlobalLogger() {
  static Logger* logger = new Logger();
  return *logger;
}
}  // namespace

// Returns a copy, so a logger taken before ReplaceGlobal goes on writing to the sinks it had.
Logger L() {
  std::lock_guard lock(global_mu);
  return GlobalLogger();
}

void ReplaceGlobal(Logger logger) {
  std::lock_guard lock(global_mu);
  GlobalLogger() = std::move(logger);
}

}  // namespace agent::fxlog
