#include "internal/jsontext/jsontext.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "libs/base/cut.h"

namespace agent::jsontext {
namespace {

std::string RoundTrip(const std::string& in) {
  auto v = Parse(in);
  EXPECT_TRUE(v.ok()) << in << ": " << v.error().Text();
  return v.ok() ? Encode(*v) : "";
}

TEST(JsonTextTest, ReEncodesParsedValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Sorted keys, no white space, <, > and & escaped.
      {R"({ "b" : 1, "a" : "x<y" })", R"({"a":"x\u003cy","b":1})"},
      {R"({"z":{"d":[1, 2,{"c":null,"b":true}]},"a":"&>"})", R"({"a":"\u0026\u003e","z":{"d":[1,2,{"b":true,"c":null}]}})"},
      // Of duplicate keys the last one counts.
      {R"({"k":1,"k":2})", R"({"k":2})"},
      // Integers are exact at any size.
      {"9007199254740993", "9007199254740993"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-0", "0"},
      // Other numbers: the shortest text of the same double.
      {"0.1", "0.1"},
      {"1.50", "1.5"},
      {"2.0", "2"},
      {"1e2", "100"},
      {"1E-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1e21", "1e+21"},
      {"123456789.125e3", "123456789125"},
      {"-2.5e-300", "-2.5e-300"},
      // Control characters and escapes in strings.
      {R"("a\"b\\c\n\t\r\u0001\u00e9\/")", "\"a\\\"b\\\\c\\n\\t\\r\\u0001\xc3\xa9/\""},
      {"[]", "[]"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundTrip(c.in), c.out) << c.in;
}

TEST(JsonTextTest, RefusesWhatIsNotOneJsonValue) {
  for (std::string bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "1e400", "'a'", "{\"a\" 1}", "\"\xff\""}) {
    EXPECT_FALSE(Parse(bad).ok()) << bad;
  }
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_FALSE(Parse(deep).ok());
  std::string fits(kMaxDepth, '[');
  fits += std::string(kMaxDepth, ']');
  EXPECT_EQ(RoundTrip(fits), fits);
}

TEST(JsonTextTest, BuiltObjectsKeepDeclarationOrder) {
  Value v = Value::Object({{"serviceName", Value::String("s")},
                           {"body", Value::Null()},
                           {"code", Value::Int(-5)},
                           {"list", Value::Array({Value::Bool(false), Value::NumberText("1.5")})}});
  EXPECT_EQ(Encode(v), R"({"serviceName":"s","body":null,"code":-5,"list":[false,1.5]})");
  // Text that is not UTF-8 is written with U+FFFD.
  EXPECT_EQ(Quote("a\xff<"), "\"a\xef\xbf\xbd\\u003c\"");
}

TEST(JsonTextTest, ToInt64TakesWholeNumbersInRange) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {{"200", true, 200},          {"-1", true, -1},          {"200.0", true, 200}, {"2e2", true, 200}, {"200.5", false, 0},
               {"9223372036854775808", false, 0}, {"\"200\"", false, 0}, {"null", false, 0}};
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    auto n = ToInt64(*v);
    EXPECT_EQ(n.ok(), c.ok) << c.in;
    if (c.ok && n.ok()) {
      EXPECT_EQ(*n, c.want);
    }
  }
}

// Texts holding string literals long enough to be read apart from the parser: each is read as the
// parser itself reads it (nlohmann's own parse is the reference), and a text the parser refuses
// fails with the parser's own error.
TEST(JsonTextTest, LongStringLiteralsReadAsTheParserReadsThem) {
  const std::string pad(70 << 10, 'p');
  const std::string cores[] = {
      "plain",
      R"(\" \\ \/ \b \f \n \r \t)",
      R"(\u0000\u00e9\u20AC\ud83d\ude00)",
      "caf\xc3\xa9 \xf0\x9f\x98\x80 <&>",
      R"(\ud83d)",           // a high surrogate alone
      R"(\ud83dx)",          // ... followed by another character
      R"(\ude00)",           // a low surrogate alone
      R"(\ud83d\u0041)",     // a high surrogate and no low one
      "\xff",                // not UTF-8
      "\xc0\xaf",            // an overlong form
      "\xed\xa0\x80",        // a surrogate in UTF-8
      "tab\there",           // a control character as it is
      R"(\x)",               // no such escape
      R"(\u12)",             // an escape cut short
      R"(\)",                // a backslash at the end
  };
  std::vector<std::string> texts;
  for (const std::string& core : cores) {
    const std::string literal = "\"" + pad + core + pad + "\"";
    texts.push_back("{\"a\":" + literal + ",\"b\":[1,\"short\",true]}");
    texts.push_back(literal);
    texts.push_back("[" + literal + "," + literal + "]");
    texts.push_back("{" + literal + ":null}");
  }
  const std::string literal = "\"" + pad + "\"";
  for (std::string text : {"\xef\xbb\xbf" + literal, literal + " x", "[" + literal, "[" + literal + ",]",
                           "{\"a\":" + literal + ",\"a\":1}", "\"" + pad, "[" + literal + literal + "]",
                           "{\"k\":\"v\"," + literal + "}"}) {
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::string shown = text.substr(0, 20) + "..." + text.substr(text.size() - 20);
    auto got = Parse(text);
    nlohmann::json want;
    std::string wantErr;
    try {
      want = nlohmann::json::parse(text);
    } catch (const std::exception& ex) {
      wantErr = base::CutText(ex.what());
    }
    ASSERT_EQ(got.ok(), wantErr.empty()) << shown << ": " << (got.ok() ? wantErr : got.error().Text());
    if (!got.ok()) {
      EXPECT_EQ(got.error().Text(), wantErr) << shown;
      continue;
    }
    // The same value: compared through the library's own text of each.
    EXPECT_EQ(nlohmann::json::parse(Encode(*got)), want) << shown;
  }
}

TEST(JsonTextTest, EncodeCutShowsWhatCutTextShowsOfTheWholeText) {
  const std::string e = "\xc3\xa9";
  for (const std::string& text : {std::string("short"), std::string(245, 'x'), std::string(246, 'x'),
                                  std::string(247, 'x'), std::string(245, 'x') + e + e, std::string(3 << 20, '<')}) {
    const Value v = Value::Object({{"k", Value::String(text)}, {"n", Value::Int(1)}});
    EXPECT_EQ(EncodeCut(v), base::CutText(Encode(v))) << text.size();
  }
}

}  // namespace
}  // namespace agent::jsontext
