// Errors as values: a text, an optional set of causes (wrapping and joining), identity for fixed
// errors, and an optional typed detail that callers can look up through any wrapping.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace base {

// [[nodiscard]]: an error that a caller drops unseen is a warning; where dropping one is meant,
// the site says so with a (void) cast and the reason.
class [[nodiscard]] Error {
 public:
  // The absent error ("nil"): converts to false.
  Error() = default;

  // A new error with its own identity. Fixed errors are package-level values made with New and
  // compared with Is.
  static Error New(std::string text);
  // A new error carrying a typed detail (for example a numeric code), found again with As<T>.
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    return Error(std::make_shared<const Node>(Node{std::move(text), {}, std::any(std::move(detail))}));
  }
  // A new error whose text is `text` and whose causes stay identifiable (wrapping, "%w").
  static Error Wrap(std::string text, std::vector<Error> causes);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty for the absent error.
  const std::string& Text() const;
  const std::vector<Error>& Causes() const;
  // The detail stored by WithDetail, when there is one.
  const std::any* Detail() const { return node_ ? &node_->detail : nullptr; }

  // Same identity (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or has target among its causes, at any depth.
bool Is(const Error& err, const Error& target);

// The first detail of type T in err or its causes (depth first), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const std::any* d = err.Detail(); d && d->has_value()) {
    if (const T* v = std::any_cast<T>(d)) return v;
  }
  for (const Error& c : err.Causes()) {
    if (const T* v = As<T>(c)) return v;
  }
  return nullptr;
}

// The texts of the present errors joined by line breaks, every one of them identifiable; the
// absent error when none is present.
Error Join(const std::vector<Error>& errs);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};

namespace base {

namespace detail {
// The error a Result holds when it was built from the absent error, a fault of the code that built
// it: debug builds stop on it; release builds carry this error, so that the caller still sees a
// failure and not a success without a value.
Error AbsentErrorInResult();

inline void CollectErrors(std::vector<Error>&) {}
template <class A, class... Rest>
void CollectErrors(std::vector<Error>& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  CollectErrors(out, rest...);
}
}  // namespace detail

// A new error with a formatted text and no cause (Error arguments print their text, like "%v").
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// A new error with a formatted text whose Error arguments stay identifiable causes (like "%w").
template <class... A>
Error Wrapf(fmt::format_string<A...> f, A&&... args) {
  std::vector<Error> causes;
  detail::CollectErrors(causes, args...);
  return Error::Wrap(fmt::format(f, std::forward<A>(args)...), std::move(causes));
}

// A value or an error, never neither: a Result built from the absent error holds the error
// "internal error: result built from an absent error" (and stops a debug build).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // NOLINTNEXTLINE(google-explicit-constructor)
  Result(Error err) : v_(err ? std::move(err) : detail::AbsentErrorInResult()) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; the absent error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
