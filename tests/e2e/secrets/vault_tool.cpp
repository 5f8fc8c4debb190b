// A small front end to the file vault for tests written in other languages.
//
//   secrets_vault_tool set  PATH KEY_BASE64   < {"KEY": "value", ...}   (one SetMultiple)
//   secrets_vault_tool dump PATH KEY_BASE64   > {"KEY": "value", ...}
//
// The vault file is created when missing. Errors go to standard error, with exit status 1.
#include <iostream>
#include <iterator>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/vault/filevault/filevault.h"

namespace filevault = agent::vault::filevault;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: secrets_vault_tool set|dump PATH KEY_BASE64\n";
    return 2;
  }
  std::string cmd = argv[1];
  agent::vault::FileConfig config{.EncryptionKeyBase64 = argv[3], .CreateIfNotPresent = true};
  auto vault = filevault::NewFileVault(config, agent::fxlog::Logger(), argv[2], "");
  if (!vault) {
    std::cerr << vault.error().Text() << "\n";
    return 1;
  }
  if (cmd == "set") {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::vector<agent::vault::VaultEntry> entries;
    nlohmann::json doc = nlohmann::json::parse(input);
    for (auto& [k, v] : doc.items()) entries.push_back({k, v.get<std::string>()});
    if (base::Error err = (*vault)->SetMultiple(entries)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "dump") {
    auto wrapper = filevault::NewMigrationWrapper(config, agent::fxlog::Logger(), argv[2]);
    if (!wrapper) {
      std::cerr << wrapper.error().Text() << "\n";
      return 1;
    }
    nlohmann::json out = nlohmann::json::object();
    for (const auto& e : (*wrapper)->GetVaultEntries()) out[e.Key] = e.Val;
    std::cout << out.dump() << "\n";
    return 0;
  }
  std::cerr << "unknown command " << cmd << "\n";
  return 2;
}
