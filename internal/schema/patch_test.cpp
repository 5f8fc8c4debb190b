#include "internal/schema/patch.h"

#include <gtest/gtest.h>

namespace agent::schema {
namespace {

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
  PatchPatchesElem no_value{"remove", "/x", PathVars{"a", 1}, std::nullopt};
  EXPECT_EQ(ToJson(no_value).dump(), "{\"operation\":\"remove\",\"path\":\"/x\",\"pathVars\":[\"a\",1]}");
  EXPECT_EQ(ToJson(CollectionsAPIPatchWrapper{}).dump(), "{\"data\":null}");
}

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
  auto back = DecodePatch(std::string_view(ToJson(p).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(ToJson(*back), ToJson(p));
}

}  // namespace
}  // namespace agent::schema
