// A stream of bytes from outside (a program's output) kept to a bound: its start and its end.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Keeps the first `head` and the last `tail` bytes of what is appended; the bytes between them are
// counted and let go as they arrive, so a stream of any length costs at most head + 2 * tail bytes.
class HeadTail {
 public:
  HeadTail(std::size_t head, std::size_t tail) : headMax_(head), tailMax_(tail) {}

  void Append(std::string_view bytes);
  // Every byte appended, those let go included.
  std::size_t Size() const { return size_; }
  // The bytes let go between the head and the tail.
  std::size_t Cut() const { return size_ - head_.size() - TailView().size(); }
  // The whole stream when nothing was let go; otherwise the head, the line
  // "[... N bytes cut ...]" between two line feeds, and the tail.
  std::string Text() const;

 private:
  std::string_view TailView() const;

  std::size_t headMax_, tailMax_;
  std::size_t size_ = 0;
  std::string head_;
  std::string tail_;  // its last tailMax_ bytes are the tail
};

}  // namespace base
