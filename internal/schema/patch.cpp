/*
 * Writes patches as JSON and reads them back with the checks of their schema. The ToJson functions
 * nest, wrapper over patch over element, and Wrap dumps the result; each text passes through Utf8
 * or Repaired on the way. Decoding goes from text to patch to elements to operation, stops at the
 * first error and returns it in place of a partly filled value.
 */
#include "internal/schema/patch.h"

#include "libs/base/text.h"

namespace agent::schema {

// Both the check in DecodeOperation and its error text are built from this list, and values are
// compared by exact case.
const std::vector<std::string> enumValues_PatchPatchesElemOperation = {"add", "remove"};

namespace {

// The writers' values come from outside (OS facts in the OEM code page, among others), and the
// JSON writer throws on text that is not UTF-8: every text goes in repaired, each invalid byte
// replaced with U+FFFD as the log lines do, so the facts are still reported.
std::string Utf8(const std::string& s) { return base::ToValidUtf8(s); }

nlohmann::ordered_json Repaired(const nlohmann::json& v) {
  if (v.is_string()) return Utf8(v.get_ref<const std::string&>());
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(Repaired(item));
    return out;
  }
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Keys are repaired too. Two that differ only in invalid bytes, a FF and a FE, become the same
    // key, and the later item replaces the earlier.
    for (const auto& [key, item] : v.items()) out[Utf8(key)] = Repaired(item);
    return out;
  }
  return nlohmann::ordered_json(v);
}

}  // namespace

// Keys come out in the order they are set here. An unset Operation or Value is left out, while an
// unset PathVars is written as null and an empty one as [].
nlohmann::ordered_json ToJson(const PatchPatchesElem& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (e.Operation) j["operation"] = Utf8(*e.Operation);
  j["path"] = Utf8(e.Path);
  if (e.PathVars) {
    j["pathVars"] = nlohmann::ordered_json::array();
    for (const auto& v : *e.PathVars) j["pathVars"].push_back(Repaired(v));
  } else {
    j["pathVars"] = nullptr;
  }
  if (e.Value) j["value"] = Repaired(*e.Value);
  return j;
}

nlohmann::ordered_json ToJson(const Patch& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["patches"] = nlohmann::ordered_json::array();
  for (const auto& e : p.Patches) j["patches"].push_back(ToJson(e));
  j["schemaVersion"] = Utf8(p.SchemaVersion);
  j["scopeID"] = Utf8(p.ScopeID);
  j["subjectID"] = Utf8(p.SubjectID);
  return j;
}

nlohmann::ordered_json ToJson(const CollectionsAPIPatchWrapper& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Both arms must have one type, hence the explicit JSON null.
  j["data"] = w.Data ? ToJson(*w.Data) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string Wrap(const Patch& p) { return ToJson(CollectionsAPIPatchWrapper{p}).dump(); }

namespace {

// Go's quoted literal notation for a text.
std::string Quote(const std::string& s) { return nlohmann::json(Utf8(s)).dump(); }

base::Error TypeError(const char* what, const char* field, const char* want) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, field, field, want);
}

const char* Kind(const nlohmann::json& j) {
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  return "string";
}

bool Missing(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null();
}

// Absent and null read as empty text, so a required key has to pass Missing first. A present but
// empty string is accepted.
base::Result<std::string> Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return TypeError(Kind(*it), key, "string");
  return it->get<std::string>();
}

}  // namespace

base::Result<PatchPatchesElemOperation> DecodeOperation(const nlohmann::json& j) {
  if (!j.is_string()) return TypeError(Kind(j), "operation", "string");
  std::string v = j.get<std::string>();
  for (const auto& allowed : enumValues_PatchPatchesElemOperation) {
    if (v == allowed) return v;
  }
  std::string list = "[]interface {}{";
  for (size_t i = 0; i < enumValues_PatchPatchesElemOperation.size(); ++i) {
    if (i) list += ", ";
    list += Quote(enumValues_PatchPatchesElemOperation[i]);
  }
  list += "}";
  // For replace the text reads: invalid value (expected one of []interface {}{"add", "remove"}):
  // "replace".
  return base::Errorf("invalid value (expected one of {}): {}", list, Quote(v));
}

base::Result<PatchPatchesElem> DecodePatchPatchesElem(const nlohmann::json& j) {
  if (!j.is_object()) return TypeError(Kind(j), "patches", "schema.PatchPatchesElem");
  // Required keys are looked for before types are checked, so j.at below cannot throw, and an
  // element with no path and a bad operation reports the path.
  if (Missing(j, "path")) return base::Error::New("field path in PatchPatchesElem: required");
  if (Missing(j, "pathVars")) return base::Error::New("field pathVars in PatchPatchesElem: required");
  PatchPatchesElem e;
  if (auto it = j.find("operation"); it != j.end() && !it->is_null()) {
    auto op = DecodeOperation(*it);
    if (!op) return op.error();
    e.Operation = *op;
  }
  auto path = Text(j, "path");
  if (!path) return path.error();
  e.Path = *path;
  const auto& vars = j.at("pathVars");
  if (!vars.is_array()) return TypeError(Kind(vars), "pathVars", "schema.PathVars");
  e.PathVars = PathVars(vars.begin(), vars.end());
  // A null counts as no value, so the two cannot be told apart afterwards.
  if (auto it = j.find("value"); it != j.end() && !it->is_null()) e.Value = *it;
  return e;
}

base::Result<Patch> DecodePatch(const nlohmann::json& j) {
  if (!j.is_object()) return TypeError(Kind(j), "Patch", "schema.Patch");
  for (const char* key : {"patches", "schemaVersion", "scopeID", "subjectID"}) {
    if (Missing(j, key)) return base::Errorf("field {} in Patch: required", key);
  }
  Patch p;
  const auto& patches = j.at("patches");
  if (!patches.is_array()) return TypeError(Kind(patches), "patches", "[]schema.PatchPatchesElem");
  for (const auto& e : patches) {
    auto elem = DecodePatchPatchesElem(e);
    if (!elem) return elem.error();
    p.Patches.push_back(std::move(*elem));
  }
  for (auto [key, out] : {std::pair{"schemaVersion", &p.SchemaVersion}, std::pair{"scopeID", &p.ScopeID},
                          std::pair{"subjectID", &p.SubjectID}}) {
    auto t = Text(j, key);
    if (!t) return t.error();
    *out = *t;
  }
  // Checked last: empty patches together with a scopeID of 5 reports the scopeID's type, not the
  // length. A null or absent patches has already failed as required.
  if (p.Patches.empty()) return base::Errorf("field {} length: must be >= {}", "patches", 1);
  return p;
}

base::Result<Patch> DecodePatch(std::string_view text) {
  nlohmann::json j;
  // Only the parser needs the guard; the decoder checks a type before it reads a value and reports
  // errors by return.
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
  return DecodePatch(j);
}

}  // namespace agent::schema
