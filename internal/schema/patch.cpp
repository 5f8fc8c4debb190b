#include "internal/schema/patch.h"

namespace agent::schema {

const std::vector<std::string> enumValues_PatchPatchesElemOperation = {"add", "remove"};

nlohmann::ordered_json ToJson(const PatchPatchesElem& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (e.Operation) j["operation"] = *e.Operation;
  j["path"] = e.Path;
  if (e.PathVars) {
    j["pathVars"] = nlohmann::ordered_json::array();
    for (const auto& v : *e.PathVars) j["pathVars"].push_back(nlohmann::ordered_json(v));
  } else {
    j["pathVars"] = nullptr;
  }
  if (e.Value) j["value"] = nlohmann::ordered_json(*e.Value);
  return j;
}

nlohmann::ordered_json ToJson(const Patch& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["patches"] = nlohmann::ordered_json::array();
  for (const auto& e : p.Patches) j["patches"].push_back(ToJson(e));
  j["schemaVersion"] = p.SchemaVersion;
  j["scopeID"] = p.ScopeID;
  j["subjectID"] = p.SubjectID;
  return j;
}

nlohmann::ordered_json ToJson(const CollectionsAPIPatchWrapper& w) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["data"] = w.Data ? ToJson(*w.Data) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string Wrap(const Patch& p) { return ToJson(CollectionsAPIPatchWrapper{p}).dump(); }

namespace {

// Go's quoted literal notation for a text.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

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
  return base::Errorf("invalid value (expected one of {}): {}", list, Quote(v));
}

base::Result<PatchPatchesElem> DecodePatchPatchesElem(const nlohmann::json& j) {
  if (!j.is_object()) return TypeError(Kind(j), "patches", "schema.PatchPatchesElem");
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
  if (p.Patches.empty()) return base::Errorf("field {} length: must be >= {}", "patches", 1);
  return p;
}

base::Result<Patch> DecodePatch(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
  return DecodePatch(j);
}

}  // namespace agent::schema
