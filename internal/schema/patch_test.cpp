/*
 * Pins the exact JSON text of patches in both directions: Wrap and ToJson for writing, DecodePatch
 * and DecodeOperation for reading, with failures compared by their full error text. The expected
 * strings are written out by hand, so a change in key order, in null against a left-out key, or in
 * the wording of an error shows up here. The last test joins both halves by decoding what was
 * encoded and encoding it again.
 */
#include "internal/schema/patch.h"

#include <gtest/gtest.h>

namespace agent::schema {
namespace {

// An empty PathVars gives [] while an absent one gives null. The values false and 0 are still
// written, because absence alone drops the value key.
TEST(Patch, EncodesKeysInOrderAndKeepsFalseValues) {
  Patch p{{PatchPatchesElem{"add", "/hidden", PathVars{}, false},
           PatchPatchesElem{std::nullopt, "/modules/{name}", std::nullopt, 0}},
          "1.6.0",
          "CORVEL_TENANT_ID",
          "CORVEL_TARNWAY_ID"};
  EXPECT_EQ(Wrap(p),
            "{\"data\":{\"patches\":[{\"operation\":\"add\",\"path\":\"/hidden\",\"pathVars\":[],\"value\":false},"
            "{\"path\":\"/modules/{name}\",\"pathVars\":null,\"value\":0}],\"schemaVersion\":\"1.6.0\","
            "\"scopeID\":\"CORVEL_TENANT_ID\",\"subjectID\":\"CORVEL_TARNWAY_ID\"}}");
  // With Value absent the key disappears altogether, unlike pathVars, which would stay as null.
  PatchPatchesElem no_value{"remove", "/x", PathVars{"a", 1}, std::nullopt};
  EXPECT_EQ(ToJson(no_value).dump(), "{\"operation\":\"remove\",\"path\":\"/x\",\"pathVars\":[\"a\",1]}");
  EXPECT_EQ(ToJson(CollectionsAPIPatchWrapper{}).dump(), "{\"data\":null}");
}

// Each invalid byte becomes its own U+FFFD: the cut-off sequence e2 82 before "z" yields two of
// them, not one. Path, path variables, nested keys, nested texts and scope ID are all covered.
TEST(Patch, TextThatIsNotUtf8IsRepairedNotThrown) {
  // "f\xfcr" is "für" in the OEM code page, as OS facts bring it.
  Patch p{{PatchPatchesElem{"add", "/os/f\xfcr", PathVars{"f\xfcr", 1},
                            nlohmann::json{{"caption", "Ger\xe4t"}, {"k\xfc", {"a\xe2\x82z", true}}}}},
          "1.6.0",
          "s\xff",
          "t"};
  std::string text;
  ASSERT_NO_THROW(text = Wrap(p));
  EXPECT_EQ(text,
            "{\"data\":{\"patches\":[{\"operation\":\"add\",\"path\":\"/os/f\uFFFDr\",\"pathVars\":[\"f\uFFFDr\",1],"
            "\"value\":{\"caption\":\"Ger\uFFFDt\",\"k\uFFFD\":[\"a\uFFFD\uFFFDz\",true]}}],\"schemaVersion\":\"1.6.0\","
            "\"scopeID\":\"s\uFFFD\",\"subjectID\":\"t\"}}");
  // A plain dump() throws on invalid UTF-8, so this passes because ToJson has already replaced the
  // bytes in the tree it returns.
  EXPECT_NO_THROW(ToJson(p).dump());
  // The same repair in the decoding error's quoted value.
  auto op = DecodeOperation(nlohmann::json("f\xfcr"));
  ASSERT_FALSE(op);
  EXPECT_EQ(op.error().Text(), "invalid value (expected one of []interface {}{\"add\", \"remove\"}): \"f\uFFFDr\"");
}

// The first text decodes, even without an operation. The others each depart from that valid shape
// in one respect, so the error can be pinned to it: a null list counts as missing, an empty one
// breaks the length rule, and "Add" fails because operations are case-sensitive.
TEST(Patch, DecodingChecks) {
  struct Case {
    const char* text;
    const char* error;  // empty: decodes
  } cases[] = {
      {R"({"patches":[{"path":"/a","pathVars":[]}],"schemaVersion":"1","scopeID":"s","subjectID":"t"})", ""},
      {R"({"patches":[],"schemaVersion":"1","scopeID":"s","subjectID":"t"})", "field patches length: must be >= 1"},
      {R"({"patches":null,"schemaVersion":"1","scopeID":"s","subjectID":"t"})", "field patches in Patch: required"},
      {R"({"patches":[{"path":"/a","pathVars":[]}],"scopeID":"s","subjectID":"t"})",
       "field schemaVersion in Patch: required"},
      {R"({"patches":[{"path":"/a","pathVars":[]}],"schemaVersion":"1","subjectID":"t"})",
       "field scopeID in Patch: required"},
      {R"({"patches":[{"path":"/a","pathVars":[]}],"schemaVersion":"1","scopeID":"s"})",
       "field subjectID in Patch: required"},
      {R"({"patches":[{"path":"/a"}],"schemaVersion":"1","scopeID":"s","subjectID":"t"})",
       "field pathVars in PatchPatchesElem: required"},
      {R"({"patches":[{"pathVars":[]}],"schemaVersion":"1","scopeID":"s","subjectID":"t"})",
       "field path in PatchPatchesElem: required"},
      {R"({"patches":[{"operation":"replace","path":"/a","pathVars":[]}],"schemaVersion":"1","scopeID":"s","subjectID":"t"})",
       R"(invalid value (expected one of []interface {}{"add", "remove"}): "replace")"},
      {R"({"patches":[{"operation":"Add","path":"/a","pathVars":[]}],"schemaVersion":"1","scopeID":"s","subjectID":"t"})",
       R"(invalid value (expected one of []interface {}{"add", "remove"}): "Add")"},
  };
  for (const auto& c : cases) {
    auto p = DecodePatch(std::string_view(c.text));
    if (*c.error == 0) {
      EXPECT_TRUE(p) << c.text << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_EQ(p.error().Text(), c.error);
    }
  }
  EXPECT_FALSE(DecodePatch(std::string_view("{not json")));
}

TEST(Patch, RoundTrip) {
  Patch p{{PatchPatchesElem{"add", "/modules/{name}/state", PathVars{"Sondrel"}, nlohmann::json{{"state", "running"}}}},
          "1.6.0",
          "a",
          "b"};
  // The explicit string_view picks the text overload, since a string would convert to a JSON value
  // as well. The dumped temporary lives until the call has returned.
  auto back = DecodePatch(std::string_view(ToJson(p).dump()));
  ASSERT_TRUE(back);
  // Patch declares no equality operator, so the two sides are compared in their JSON form.
  EXPECT_EQ(ToJson(*back), ToJson(p));
}

}  // namespace
}  // namespace agent::schema
