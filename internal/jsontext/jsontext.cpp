#include "internal/jsontext/jsontext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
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
  bool string(string_t& s) override { return Put(Value::String(std::move(s))); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Value::Object()); }
  bool key(string_t& k) override {
    keys.push_back(std::move(k));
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

 private:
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

base::Result<Value> Parse(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return base::Error::New(base::CutText(ex.what()));
  }
  if (!ok || !b.root) return b.err ? b.err : base::Error::New("invalid JSON");
  return std::move(*b.root);
}

namespace {

void AppendQuoted(std::string& out, std::string_view raw) {
  std::string valid;
  std::string_view s = raw;
  if (!base::IsValidUtf8(raw)) {
    valid = base::ToValidUtf8(raw);
    s = valid;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Iterative, so that deeply nested values cannot exhaust the stack.
void AppendValue(std::string& out, const Value& root) {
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
  std::string out;
  AppendValue(out, v);
  return out;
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
