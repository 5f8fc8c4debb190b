#include "libs/base/headtail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// What is kept of a stream, whatever the sizes of the pieces it arrives in.
TEST(HeadTail, KeepsTheStartAndTheEndAndCountsTheCut) {
  struct Case {
    std::string stream;
    std::string want;
  } cases[] = {
      {"", ""},
      {"abcdef", "abcdef"},                                   // within the bound: whole
      {"abcdefg", "abcdefg"},                                  // head and tail meet
      {"abcdefgh", "abcd\n[... 1 bytes cut ...]\nfgh"},
      {"0123456789xyz", "0123\n[... 6 bytes cut ...]\nxyz"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1u, 2u, 3u, 5u, 64u}) {
      SCOPED_TRACE(c.stream + " in pieces of " + std::to_string(piece));
      HeadTail kept(4, 3);
      for (size_t at = 0; at < c.stream.size(); at += piece) kept.Append(std::string_view(c.stream).substr(at, piece));
      EXPECT_EQ(kept.Text(), c.want);
      EXPECT_EQ(kept.Size(), c.stream.size());
    }
  }
}

// A long stream costs the bound, not its length: the kept text of 64 MiB in 64 KiB reads.
TEST(HeadTail, ALongStreamKeepsOnlyTheBound) {
  HeadTail kept(65536, 65536);
  std::string piece(65536, 'm');
  piece.front() = '<';
  piece.back() = '>';
  for (int i = 0; i < 1024; ++i) kept.Append(piece);
  EXPECT_EQ(kept.Size(), size_t{64} << 20);
  EXPECT_EQ(kept.Cut(), (size_t{64} << 20) - 2 * 65536);
  EXPECT_TRUE(kept.Text() == piece + "\n[... 66977792 bytes cut ...]\n" + piece) << kept.Text().size() << " bytes";
}

}  // namespace
}  // namespace base
