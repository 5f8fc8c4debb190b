/*
 * Checks the Base64 encoder and decoder with tables: known pairs go through both directions, and
 * irregular texts go to the decoder alone, which must either give the expected bytes or refuse
 * with the common error prefix.
 */
#include "libs/core/base64.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(StdBase64, EncodesTheRfcVectors) {
  // The last pair reaches both symbols of the alphabet: the sextets of FB FF are 62, 63 and 60,
  // hence "+/8".
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(EncodeStdBase64(plain), text);
    auto back = DecodeStdBase64(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, plain);
  }
}

TEST(StdBase64, DecodeRules) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  // Line breaks may split a group and even its two padding characters; a blank may not.
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", "foobar"},
      {"\nZ\rm\n8=", "fo"},
      {"Zg=\n=", "f"},
      {"Zh==", "f"},  // stray low bits are accepted
      {"Zg", nullptr},
      {"Zg=", nullptr},
      {"Z===", nullptr},
      {"=Zg=", nullptr},
      {"Zm8=Zm8=", nullptr},
      {"Zm9v-A==", nullptr},
      {"Zm9v_A==", nullptr},
      {"Zm9v A==", nullptr},
      {"Zg==\n x", nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecodeStdBase64(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
      // EXPECT_FALSE lets the test go on after a failure, so error() is read only when there is
      // one.
      if (!got) {
        EXPECT_TRUE(got.error().Text().starts_with("illegal base64 data at input byte ")) << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace core
