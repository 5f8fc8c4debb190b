// JSON texts as the cloud and the modules exchange them: compact (no white space between tokens),
// object members of parsed values in sorted key order, the characters <, > and & inside strings
// written as \u003c, \u003e and \u0026. A parsed value keeps every number exactly: integers of any
// size keep their digits, other numbers are written in the shortest text that gives back the same
// double-precision value (fixed notation, or exponent notation below 1e-6 and from 1e21 on).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace agent::jsontext {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Member = std::pair<std::string, Value>;

  Value() = default;  // null
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value String(std::string s);
  static Value Int(int64_t n);
  // A number from its JSON text, which must be a valid JSON number (not checked here).
  static Value NumberText(std::string text);
  static Value Array(std::vector<Value> items = {});
  // Members in the given order (built values keep their declaration order).
  static Value Object(std::vector<Member> members = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool AsBool() const { return b_; }
  // The text of a string, or the JSON text of a number.
  const std::string& Text() const { return text_; }
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }
  // The member of an object under `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);

 private:
  friend class Builder;
  Kind kind_ = Kind::kNull;
  bool b_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Nesting deeper than this is refused by Parse (no peer nests its documents anywhere near it;
// the bound keeps the recursive release of a value within a small thread stack).
inline constexpr int kMaxDepth = 1000;

// Parses one JSON text (surrounding white space allowed). Object members come out sorted by key;
// of duplicate keys the last one counts. Numbers out of the double-precision range are refused.
base::Result<Value> Parse(std::string_view text);

// The compact text of a value.
std::string Encode(const Value& v);
// base::CutText(Encode(v)), for a log line, without writing the whole text.
std::string EncodeCut(const Value& v);
// A JSON string literal of `s`, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string Quote(std::string_view s);

// The value of a number that is a whole number within the signed 64-bit range (200, 200.0 and 2e2
// alike); an error for any other number or kind of value.
base::Result<int64_t> ToInt64(const Value& v);

}  // namespace agent::jsontext
