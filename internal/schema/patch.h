// The patch document: the JSON form in which both programs report facts about the agent to the
// cloud, a list of operations on paths of the cloud's record of the agent, sent as {"data": patch}.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"

namespace agent::schema {

// "add" or "remove".
using PatchPatchesElemOperation = std::string;
extern const std::vector<std::string> enumValues_PatchPatchesElemOperation;

using Path = std::string;
using PathVars = std::vector<nlohmann::json>;

struct PatchPatchesElem {
  std::optional<PatchPatchesElemOperation> Operation;  // left out when absent
  schema::Path Path;
  std::optional<schema::PathVars> PathVars;  // null when absent, [] when empty
  std::optional<nlohmann::json> Value;  // left out only when absent
};

struct Patch {
  std::vector<PatchPatchesElem> Patches;
  std::string SchemaVersion;
  std::string ScopeID;
  std::string SubjectID;
};

struct CollectionsAPIPatchWrapper {
  std::optional<Patch> Data;  // null when absent
};

// The JSON forms, keys in the order above. Text that is not valid UTF-8 (in the fields and in the
// keys and texts of the JSON values) is written with each invalid byte replaced by U+FFFD.
nlohmann::ordered_json ToJson(const PatchPatchesElem& e);
nlohmann::ordered_json ToJson(const Patch& p);
nlohmann::ordered_json ToJson(const CollectionsAPIPatchWrapper& w);
// {"data": patch} as text, the form in which a patch is sent.
std::string Wrap(const Patch& p);

// Decoding, with the checks any reader of a valid document makes.
base::Result<PatchPatchesElemOperation> DecodeOperation(const nlohmann::json& j);
base::Result<PatchPatchesElem> DecodePatchPatchesElem(const nlohmann::json& j);
base::Result<Patch> DecodePatch(const nlohmann::json& j);
base::Result<Patch> DecodePatch(std::string_view text);

}  // namespace agent::schema
