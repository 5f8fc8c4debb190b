#include "libs/base/headtail.h"

#include <algorithm>

#include <fmt/format.h>

namespace base {

void HeadTail::Append(std::string_view bytes) {
  size_ += bytes.size();
  const std::size_t toHead = std::min(headMax_ - head_.size(), bytes.size());
  head_.append(bytes.substr(0, toHead));
  bytes.remove_prefix(toHead);
  if (bytes.size() >= tailMax_) {
    tail_.assign(bytes.substr(bytes.size() - tailMax_));
    return;
  }
  tail_.append(bytes);
  // Dropping the older bytes once the buffer holds two tails moves each byte at most once.
  if (tail_.size() > 2 * tailMax_) tail_.erase(0, tail_.size() - tailMax_);
}

std::string_view HeadTail::TailView() const {
  std::string_view t = tail_;
  return t.substr(t.size() - std::min(t.size(), tailMax_));
}

std::string HeadTail::Text() const {
  if (Cut() == 0) return head_ + std::string(TailView());
  return fmt::format("{}\n[... {} bytes cut ...]\n{}", head_, Cut(), TailView());
}

}  // namespace base
