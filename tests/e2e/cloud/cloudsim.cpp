/*
 * Runs the simulator as a Python child process and talks to it over two ports that the child
 * chooses and reports. Start launches it with a fresh state directory and reads one line of JSON
 * holding both ports and the CA file. The URL builders only format strings from the API port,
 * while the methods that change or read the simulator's state go through Call, which sends JSON to
 * the control port. The object owns process and directory, and its destructor ends both.
 */
#include "tests/e2e/cloud/cloudsim.h"

#include <agent/build_settings.h>

#include <fmt/format.h>

#include "internal/webclient/webclient.h"

namespace agent::e2e {

namespace {

// The host of the API build setting, without scheme, port or path.
std::string BuildSettingApiHost() {
  // The scheme must go first: the colon and slashes in "://" would otherwise end the host at the
  // later cuts. A part that is absent gives npos, which leaves the text whole.
  std::string_view a = agent::build_settings::kAgentApiHost;
  if (size_t at = a.find("://"); at != std::string_view::npos) a.remove_prefix(at + 3);
  a = a.substr(0, a.find('/'));
  a = a.substr(0, a.find(':'));
  return std::string(a);
}

}  // namespace

base::Result<std::unique_ptr<CloudSim>> CloudSim::Start() {
  // Owned from the first step, so each early return below runs the destructor and cleans up
  // whatever was already made.
  std::unique_ptr<CloudSim> sim(new CloudSim());
  auto dir = MakeTempDir("cloudsim");
  if (!dir.ok()) return dir.error();
  sim->dir_ = *dir;
  auto p = Subprocess::Start({"/usr/bin/python3", "-B", "-m", "cloudsim", "--state-dir", sim->dir_}, CLOUDSIM_DIR,
                             true, true);
  if (!p.ok()) return p.error();
  sim->process_ = std::move(*p);
  // Blocks until the child reports, for 30 seconds at most; the ports are unknown before that.
  auto line = sim->process_->ReadLine(std::chrono::seconds(30));
  if (!line.ok()) return base::Wrapf("the cloud simulator did not start: {}", line.error());
  // Malformed JSON, a missing key and a wrong type all throw; they become one error that quotes
  // the line.
  try {
    nlohmann::json ready = nlohmann::json::parse(*line);
    sim->port_ = ready.at("port").get<int>();
    sim->control_port_ = ready.at("control_port").get<int>();
    sim->ca_file_ = ready.at("ca_file").get<std::string>();
  } catch (const std::exception& e) {
    return base::Errorf("the cloud simulator said {:?}: {}", *line, e.what());
  }
  return sim;
}

CloudSim::~CloudSim() {
  // Null when Start failed before the launch. The process stops first because it works in the
  // directory removed next.
  if (process_) process_->Stop();
  RemoveTree(dir_);
}

std::string CloudSim::ApiHost(std::string_view cluster) {
  std::string host = BuildSettingApiHost();
  if (cluster.empty()) return host;
  size_t dot = host.find('.');
  // The second substr keeps its leading dot: for "kestle.prod.corvel.localhost" and "c1", dot is
  // 6, giving "kestle" + "." + "c1" + ".prod.corvel.localhost".
  return host.substr(0, dot) + "." + std::string(cluster) + host.substr(dot);
}

std::string CloudSim::ApiBase(std::string_view cluster) const {
  return fmt::format("https://{}:{}", ApiHost(cluster), port_);
}

std::string CloudSim::TenantTokenURL(std::string_view tenant, std::string_view cluster) const {
  return fmt::format("{}/v2/end-user/tenants/{}/jwt", ApiBase(cluster), tenant);
}

std::string CloudSim::AgentTokenURL(std::string_view tenant, std::string_view agent, std::string_view cluster) const {
  return fmt::format("{}/v2/end-user/tenants/{}/end-user-agents/{}/jwt", ApiBase(cluster), tenant, agent);
}

base::Error CloudSim::PublishPackage(std::string_view path, std::string_view file) {
  // Sends the file's name, not its bytes.
  nlohmann::json body = {{"path", path}, {"file", file}};
  return Call("POST", "/packages", &body).error();
}

std::string CloudSim::PackageBase(std::string_view host) const {
  return fmt::format("https://{}:{}/endpoint", host, port_);
}

// A null body sends an empty request without a content type. A 200 whose body isn't JSON is still
// an error, even for callers that drop the reply.
base::Result<nlohmann::json> CloudSim::Call(std::string method, std::string_view path, const nlohmann::json* body) {
  auto req = webclient::NewRequest(std::move(method), fmt::format("http://127.0.0.1:{}{}", control_port_, path),
                                   body ? body->dump() : std::string());
  if (!req.ok()) return req.error();
  if (body) req->header.Set("Content-Type", "application/json");
  auto resp = webclient::Client(webclient::Options{std::chrono::seconds(10), nullptr})
                  .Do(base::Context::Background(), std::move(*req));
  if (!resp.ok()) return resp.error();
  if (base::Error err = resp->ReadBody()) return base::Wrapf("control {}: {}", path, err);
  if (resp->status_code != 200) return base::Errorf("control {}: status {}: {}", path, resp->status_code, resp->body);
  try {
    return nlohmann::json::parse(resp->body);
  } catch (const std::exception& e) {
    return base::Errorf("control {}: {}", path, e.what());
  }
}

base::Error CloudSim::Reset() { return Call("POST", "/reset", nullptr).error(); }

base::Error CloudSim::AddTenant(std::string_view id, std::string_view secret_base64) {
  nlohmann::json body = {{"id", id}, {"secret", secret_base64}};
  return Call("POST", "/tenants", &body).error();
}

base::Error CloudSim::AddAgent(std::string_view tenant, std::string_view id, std::string_view secret_base64) {
  nlohmann::json body = {{"tenant", tenant}, {"id", id}, {"secret", secret_base64}};
  return Call("POST", "/agents", &body).error();
}

base::Error CloudSim::AddRules(const nlohmann::json& rules) {
  // The single key-value pair makes this an object with the key "rules", not an array.
  nlohmann::json body = {{"rules", rules}};
  return Call("POST", "/rules", &body).error();
}

base::Error CloudSim::Settings(const nlohmann::json& settings) { return Call("POST", "/settings", &settings).error(); }

base::Error CloudSim::PublishRecovery(const nlohmann::json& spec) { return Call("POST", "/recovery", &spec).error(); }

base::Result<nlohmann::json> CloudSim::Requests() { return Call("GET", "/requests", nullptr); }

base::Result<nlohmann::json> CloudSim::Tokens() { return Call("GET", "/tokens", nullptr); }

}  // namespace agent::e2e
