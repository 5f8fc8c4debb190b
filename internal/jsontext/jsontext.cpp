#include "internal/jsontext/jsontext.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/cut.h"
#include "libs/base/text.h"

namespace agent::jsontext {

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Int(int64_t n) { return NumberText(std::to_string(n)); }

Value Value::NumberText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::Object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).Find(key)); }

namespace {

// The shortest text of a finite double: fixed notation, or exponent notation (with at least one
// exponent digit) when its magnitude is below 1e-6 or from 1e21 on.
std::string FormatDouble(double d) {
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (sci) {
    size_t n = out.size();
    // e-07 becomes e-7.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
  }
  return out;
}

bool IsIntegerText(std::string_view s) { return s.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

// Builds values from the parser's events.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool b) override { return Put(Value::Bool(b)); }
  bool number_integer(number_integer_t n) override { return Put(Value::NumberText(std::to_string(n))); }
  bool number_unsigned(number_unsigned_t n) override { return Put(Value::NumberText(std::to_string(n))); }
  bool number_float(number_float_t d, const string_t& text) override {
    // Integers beyond 64 bits keep their digits; other numbers are written from their double.
    if (IsIntegerText(text)) return Put(Value::NumberText(text));
    if (!std::isfinite(d)) {
      err = base::Errorf("number {} is out of range", base::CutText(text));
      return false;
    }
    return Put(Value::NumberText(FormatDouble(d)));
  }
  bool string(string_t& s) override { return Put(Value::String(TakeLong(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::Object()); }
  bool key(string_t& k) override {
    keys.push_back(TakeLong(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Value::Array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    err = base::Error::New(base::CutText(ex.what()));  // it quotes the token it stopped at
    return false;
  }

  std::vector<Value> stack;  // open containers
  std::vector<std::string> keys;  // the pending key of each open object
  std::optional<Value> root;
  base::Error err;
  // Long string literals read apart, in text order, and how many of their stand-ins the lexer has
  // passed so far.
  std::vector<std::string>* longs = nullptr;
  const std::size_t* longsPassed = nullptr;

 private:
  // The string token itself, or, when the token was the stand-in of a long literal, that literal.
  std::string TakeLong(string_t& token) {
    if (longs != nullptr && taken < *longsPassed) return std::move((*longs)[taken++]);
    return std::move(token);
  }
  std::size_t taken = 0;
  bool Open(Value v) {
    if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
      err = base::Errorf("exceeded max depth of {}", kMaxDepth);
      return false;
    }
    stack.push_back(std::move(v));
    return true;
  }
  bool Close() {
    Value v = std::move(stack.back());
    stack.pop_back();
    if (v.kind_ == Value::Kind::kObject) {
      // Sorted by key; of equal keys the last one stays.
      std::stable_sort(v.members_.begin(), v.members_.end(),
                       [](const Value::Member& a, const Value::Member& b) { return a.first < b.first; });
      std::vector<Value::Member> unique;
      unique.reserve(v.members_.size());
      for (Value::Member& m : v.members_) {
        if (!unique.empty() && unique.back().first == m.first) {
          unique.back().second = std::move(m.second);
        } else {
          unique.push_back(std::move(m));
        }
      }
      v.members_ = std::move(unique);
    }
    return Put(std::move(v));
  }
  bool Put(Value v) {
    if (stack.empty()) {
      root = std::move(v);
      return true;
    }
    Value& top = stack.back();
    if (top.kind_ == Value::Kind::kArray) {
      top.items_.push_back(std::move(v));
    } else {
      top.members_.emplace_back(std::move(keys.back()), std::move(v));
      keys.pop_back();
    }
    return true;
  }
};

namespace {

// A string literal at least this long is read apart from the rest of the text.
constexpr std::size_t kLongLiteral = std::size_t{64} << 10;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The text of a string literal's content (between its quotes) in one allocation of at most its
// size, or nothing when the parser might not read it so: it is then left to the parser.
std::optional<std::string> DecodeLiteral(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t run = in.find('\\', i);
    if (run == std::string_view::npos) run = in.size();
    const std::string_view raw = in.substr(i, run - i);
    for (char c : raw) {
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    if (!base::IsValidUtf8(raw)) return std::nullopt;
    out.append(raw);
    i = run;
    if (i == in.size()) break;
    if (i + 1 >= in.size()) return std::nullopt;
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case '/': out.push_back('/'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: return std::nullopt;
    }
    auto hex4 = [&](std::size_t at) -> std::optional<uint32_t> {
      if (at + 4 > in.size()) return std::nullopt;
      uint32_t v = 0;
      for (std::size_t k = at; k < at + 4; ++k) {
        if (!IsHex(in[k])) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(in[k])) ? in[k] - '0' : (in[k] | 0x20) - 'a' + 10);
      }
      return v;
    };
    auto cp = hex4(i);
    if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return std::nullopt;
    i += 4;
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i] != '\\' || in[i + 1] != 'u') return std::nullopt;
      auto low = hex4(i + 2);
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      i += 6;
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    AppendCodePoint(out, *cp);
  }
  return out;
}

// The text with each long string literal replaced by the empty literal: the parser reads the
// pieces through this iterator, which counts the stand-ins it has passed.
class PieceIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  PieceIterator() = default;
  PieceIterator(const std::vector<std::string_view>* pieces, std::size_t* passed, std::size_t at)
      : pieces_(pieces), passed_(passed), piece_(at) {
    SkipEmpty();
  }

  const char& operator*() const { return (*pieces_)[piece_][offset_]; }
  PieceIterator& operator++() {
    if (++offset_ == (*pieces_)[piece_].size()) {
      // The stand-ins are the odd pieces.
      if (piece_ % 2 == 1) ++*passed_;
      offset_ = 0;
      ++piece_;
      SkipEmpty();
    }
    return *this;
  }
  PieceIterator operator++(int) {
    PieceIterator was = *this;
    ++*this;
    return was;
  }
  bool operator==(const PieceIterator& o) const { return piece_ == o.piece_ && offset_ == o.offset_; }
  bool operator!=(const PieceIterator& o) const { return !(*this == o); }

 private:
  // Text between two literals may be empty (in a text that is no JSON); a stand-in never is.
  void SkipEmpty() {
    while (piece_ < pieces_->size() && (*pieces_)[piece_].empty()) ++piece_;
  }

  const std::vector<std::string_view>* pieces_ = nullptr;
  std::size_t* passed_ = nullptr;
  std::size_t piece_ = 0;
  std::size_t offset_ = 0;
};

base::Result<Value> ParseWith(Builder& b, const std::function<bool()>& parse) {
  bool ok = false;
  try {
    ok = parse();
  } catch (const std::exception& ex) {
    return base::Error::New(base::CutText(ex.what()));
  }
  if (!ok || !b.root) return b.err ? b.err : base::Error::New("invalid JSON");
  return std::move(*b.root);
}

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  // Long string literals (a read answer's Base64 data, a large document) are read apart, each
  // into one allocation of its size: the parser would copy each of their bytes twice, growing its
  // buffers step by step. The rest of the text, with an empty literal in their place, goes to the
  // parser. When anything fails, the parser reads the whole text as it is, for its own error.
  std::vector<std::string_view> pieces;  // even: text between the long literals, odd: stand-ins
  std::vector<std::string> longs;
  std::size_t start = 0;
  bool usable = true;
  for (std::size_t at = text.find('"'); usable && at != std::string_view::npos; at = text.find('"', at)) {
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) break;
    if (end - at - 1 >= kLongLiteral) {
      auto literal = DecodeLiteral(text.substr(at + 1, end - at - 1));
      usable = literal.has_value();
      if (usable) {
        longs.push_back(std::move(*literal));
        pieces.push_back(text.substr(start, at - start));
        pieces.emplace_back("\"\"");
        start = end + 1;
      }
    }
    at = end + 1;
  }
  if (usable && !longs.empty()) {
    pieces.push_back(text.substr(start));
    std::size_t passed = 0;
    Builder b;
    b.longs = &longs;
    b.longsPassed = &passed;
    PieceIterator begin(&pieces, &passed, 0), end(&pieces, &passed, pieces.size());
    auto got = ParseWith(b, [&] { return nlohmann::json::sax_parse(begin, end, &b, nlohmann::json::input_format_t::json, true); });
    if (got.ok()) return got;
  }
  Builder b;
  return ParseWith(b, [&] { return nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true); });
}

namespace {

// Counts what the writers below would append: Encode sizes its text before writing it.
struct Counter {
  std::size_t n = 0;
  void push_back(char) { ++n; }
  void append(const char*, std::size_t k) { n += k; }
  Counter& operator+=(std::string_view t) {
    n += t.size();
    return *this;
  }
};

template <class Out>
void AppendQuoted(Out& out, std::string_view raw) {
  std::string valid;
  std::string_view s = raw;
  if (!base::IsValidUtf8(raw)) {
    valid = base::ToValidUtf8(raw);
    s = valid;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = true;
    return t;
  }();
  // Runs of bytes that need no escape are copied whole.
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kEscaped[c]) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// Iterative, so that deeply nested values cannot exhaust the stack.
template <class Out>
void AppendValue(Out& out, const Value& root) {
  struct Frame {
    const Value* v;
    size_t next;
  };
  std::vector<Frame> stack;
  auto emit = [&](const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull: out += "null"; return;
      case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
      case Value::Kind::kNumber: out += v.Text(); return;
      case Value::Kind::kString: AppendQuoted(out, v.Text()); return;
      case Value::Kind::kArray: out.push_back('['); break;
      case Value::Kind::kObject: out.push_back('{'); break;
    }
    stack.push_back(Frame{&v, 0});
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    bool isArray = f.v->kind() == Value::Kind::kArray;
    size_t count = isArray ? f.v->Items().size() : f.v->Members().size();
    if (f.next == count) {
      out.push_back(isArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    size_t i = f.next++;
    if (i > 0) out.push_back(',');
    if (isArray) {
      emit(f.v->Items()[i]);
    } else {
      const Value::Member& m = f.v->Members()[i];
      AppendQuoted(out, m.first);
      out.push_back(':');
      emit(m.second);
    }
  }
}

}  // namespace

std::string Encode(const Value& v) {
  // Sized first: a text of tens of MiB is written into one allocation of its size.
  Counter size;
  AppendValue(size, v);
  std::string out;
  out.reserve(size.n);
  AppendValue(out, v);
  return out;
}

std::string EncodeCut(const Value& v) {
  // The first bytes that CutText shows, and the size of the whole text.
  struct Head {
    std::string text;
    std::size_t n = 0;
    void push_back(char c) {
      if (text.size() <= base::kShownTextBytes) text.push_back(c);
      ++n;
    }
    void append(const char* p, std::size_t k) {
      text.append(p, std::min(k, base::kShownTextBytes + 1 - std::min(text.size(), base::kShownTextBytes + 1)));
      n += k;
    }
    Head& operator+=(std::string_view t) {
      append(t.data(), t.size());
      return *this;
    }
  } head;
  AppendValue(head, v);
  return base::CutText(head.text, base::kShownTextBytes, head.n);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

base::Result<int64_t> ToInt64(const Value& v) {
  if (!v.IsNumber()) return base::Error::New("value is not a number");
  const std::string& t = v.Text();
  if (!IsIntegerText(t)) return base::Errorf("number {} is not an integer", base::CutText(t));
  int64_t n = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), n);
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) {
    return base::Errorf("number {} is out of range", base::CutText(t));
  }
  return n;
}

}  // namespace agent::jsontext
