// The process logger: JSON lines with the keys level, time, msg, service and then the call's
// fields, in that order. Production mode logs from info up and keeps, per second, only the first
// two entries of each level and message; development mode logs from debug up, unsampled.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/error.h"

namespace agent::fxlog {

enum class Level : int8_t { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

// One key-value field, its value already encoded as JSON.
class Field {
 public:
  Field(std::string_view key, std::string_view value);
  Field(std::string_view key, const char* value) : Field(key, std::string_view(value ? value : "")) {}
  Field(std::string_view key, const std::string& value) : Field(key, std::string_view(value)) {}
  Field(std::string_view key, bool value);
  Field(std::string_view key, int value) : Field(key, static_cast<long long>(value)) {}
  Field(std::string_view key, long value) : Field(key, static_cast<long long>(value)) {}
  Field(std::string_view key, long long value);
  Field(std::string_view key, unsigned value) : Field(key, static_cast<unsigned long long>(value)) {}
  Field(std::string_view key, unsigned long value) : Field(key, static_cast<unsigned long long>(value)) {}
  Field(std::string_view key, unsigned long long value);
  Field(std::string_view key, double value);
  // Durations are written as seconds with a fraction.
  Field(std::string_view key, base::Duration value);
  // An error is written as its text; the absent error as null.
  Field(std::string_view key, const base::Error& value);
  // A value that is already JSON.
  static Field Raw(std::string_view key, std::string json);

  const std::string& key() const { return key_; }
  const std::string& json() const { return json_; }

 private:
  Field() = default;
  std::string key_;
  std::string json_;
};

// Where lines go. Write gets one whole line, line break included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Error Write(std::string_view line) = 0;
  virtual void Sync() {}
};

// Standard output, written through at once.
std::shared_ptr<Sink> StdoutSink();
// Standard error (the program's standard-error file once it is redirected), written through.
std::shared_ptr<Sink> StderrSink();

// Collects lines in memory (tests).
class MemorySink final : public Sink {
 public:
  base::Error Write(std::string_view line) override;
  std::vector<std::string> Lines();
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Options {
  Level level = Level::kInfo;
  bool sampling = true;
  std::string service;
  std::vector<std::shared_ptr<Sink>> sinks;
  base::Clock* clock = nullptr;  // the system clock when null
  // A line that a sink refuses is reported as "<time> write error: <cause>" to every sink; when
  // no other sink took that report, it goes here as well (StderrSink when null).
  std::shared_ptr<Sink> last_resort = nullptr;
};

class Logger {
 public:
  // A logger that writes nothing (the process logger until one is installed).
  Logger();
  explicit Logger(Options options);

  bool Enabled(Level level) const;
  // True when an entry of `level` and `msg` logged now would be written: the level is enabled and
  // sampling has not used up this second's entries of that message. It counts nothing, so a
  // caller can build costly fields only for entries that are kept.
  bool WouldWrite(Level level, std::string_view msg) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kDebug, msg, fields); }
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kInfo, msg, fields); }
  void Warn(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kWarn, msg, fields); }
  void Error(std::string_view msg, std::initializer_list<Field> fields = {}) const { Log(Level::kError, msg, fields); }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kError)) Log(Level::kError, fmt::format(f, std::forward<A>(a)...));
  }

  // A logger that adds `fields` to every entry, before the call's own fields.
  Logger With(std::initializer_list<Field> fields) const;

  // Flushes every sink.
  void Sync() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::string context_;  // encoded fields of With, each starting with a comma
};

// The process-wide logger.
Logger L();
void ReplaceGlobal(Logger logger);

// Encodes `s` as the inside of a JSON string (no quotes), replacing invalid UTF-8 with U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace agent::fxlog
