// Starts the cloud simulator (cloudsim, a Python test peer) for an end-to-end test and drives it
// through its control interface. The simulator serves HTTPS on 127.0.0.1 with a certificate of a
// test CA made at its start; the cloud's host names (under .localhost) reach it through the
// resolver, so the API address is the build setting's host with the simulator's port.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libs/base/error.h"
#include "tests/e2e/cloud/subprocess.h"

namespace agent::e2e {

class CloudSim {
 public:
  static base::Result<std::unique_ptr<CloudSim>> Start();
  ~CloudSim();

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  // The test CA; the programs find it through SSL_CERT_FILE.
  const std::string& ca_file() const { return ca_file_; }

  // The API host of the build settings ("kestle.prod.corvel.localhost"), or its cluster host
  // ("kestle.c1.prod.corvel.localhost").
  static std::string ApiHost(std::string_view cluster = "");
  // "https://<ApiHost(cluster)>:<port>"
  std::string ApiBase(std::string_view cluster = "") const;
  // The token endpoints.
  std::string TenantTokenURL(std::string_view tenant, std::string_view cluster = "") const;
  std::string AgentTokenURL(std::string_view tenant, std::string_view agent, std::string_view cluster = "") const;

  base::Error Reset();
  base::Error AddTenant(std::string_view id, std::string_view secret_base64);
  base::Error AddAgent(std::string_view tenant, std::string_view id, std::string_view secret_base64);
  // Appends scripted answers (see the simulator's state.Rule).
  base::Error AddRules(const nlohmann::json& rules);
  base::Error Settings(const nlohmann::json& settings);
  // Publishes a recovery document for a build (see the simulator's recovery.py).
  base::Error PublishRecovery(const nlohmann::json& spec);
  // Serves the file on disk at /endpoint/<path> of every package host (until the next Reset).
  base::Error PublishPackage(std::string_view path, std::string_view file);
  // "https://<host>:<port>/endpoint": a download base on the simulator.
  std::string PackageBase(std::string_view host) const;
  base::Result<nlohmann::json> Requests();
  base::Result<nlohmann::json> Tokens();

 private:
  CloudSim() = default;
  base::Result<nlohmann::json> Call(std::string method, std::string_view path, const nlohmann::json* body);

  std::unique_ptr<Subprocess> process_;
  std::string dir_;
  int port_ = 0;
  int control_port_ = 0;
  std::string ca_file_;
};

}  // namespace agent::e2e
