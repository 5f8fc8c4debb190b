#include "libs/base/cut.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CutText, ShowsTheStartAndTheLength) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string text;
    std::size_t shown;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (5 bytes)"},
      {"abc" + e, 5, "abc" + e},                 // exactly the bound, a sequence at its end
      {"abc" + e + "x", 4, "abc... (6 bytes)"},  // the bound splits a sequence: it is left out
      {"ab" + e + "xyz", 4, "ab" + e + "... (7 bytes)"},
      {std::string(3, '\x80') + "tail", 2, std::string(2, '\x80') + "... (7 bytes)"},  // not UTF-8: cut at the bound
      {std::string(1 << 20, 'z'), kShownTextBytes, std::string(kShownTextBytes, 'z') + "... (1048576 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutText(c.text, c.shown), c.want) << c.text.substr(0, 16);
  }
}

}  // namespace
}  // namespace base
