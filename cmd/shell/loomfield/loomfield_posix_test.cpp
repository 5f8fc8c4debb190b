#include "cmd/shell/loomfield/loomfield.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell::loomfield {
namespace {

class StaticIdentity final : public kestle::Tarnway {
 public:
  base::Error Authenticate(const base::Context&, bool) override { return {}; }
  kestle::EndUser EndUser() const override { return {"agent-1", "secret"}; }
  std::pair<std::string, base::Error> EndUserSecret() const override { return {"secret", {}}; }
  std::string GetCorvelHostWithCluster(const std::string& host) const override { return host; }
  std::string GetCorvelURLWithCluster(const std::string& url) const override { return url; }
  std::shared_ptr<kestle::JWT> JWT() const override { return std::make_shared<kestle::JWT>(); }
  kestle::Tenant Tenant() const override { return {"tenant-1", ""}; }
};

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The restart of the log agent that the start hook begins is a task of the hook: its stop ends
// the restart's pause and returns once the restart has ended. A `net` of the test's own stands in
// for the service control tool and notes each verb it is given.
TEST(LoomfieldHook, StopReturnsOnceTheRestartItBeganHasEnded) {
  const auto dir = std::filesystem::temp_directory_path() / ("shell-loomfield-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "bin");
  Config cfg{"config.yaml", "conf", "TENANT_LABEL", "ENDPOINT_LABEL"};
  std::filesystem::create_directories(dir / "common" / "Loomfield" / "conf");
  std::ofstream(dir / "common" / "Loomfield" / "conf" / "config.yaml") << "tenant: TENANT_LABEL\n";
  const auto verbs = dir / "verbs";
  std::ofstream(dir / "bin" / "net") << "#!/bin/sh\necho \"$1\" >> '" << verbs.string() << "'\n";
  std::filesystem::permissions(dir / "bin" / "net", std::filesystem::perms::owner_all);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ((dir / "bin").string() + ":" + path).c_str(), 1);

  auto sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger(agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr});
  wirekit::fx::App app;
  Module(base::Context::Background(), app, (dir / "common").string(), logger, std::make_shared<StaticIdentity>(), cfg);
  ASSERT_FALSE(app.Start(base::Context::Background()));
  EXPECT_EQ(ReadAll(dir / "common" / "Loomfield" / "conf" / "config.yaml"), "tenant: tenant-1\n");
  for (int i = 0; i < 1000 && ReadAll(verbs).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(ReadAll(verbs), "stop\n");  // the restart now pauses for the service to stop
  ASSERT_FALSE(app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10))));
  bool ended = ReadAll(verbs) == "stop\nstart\n";
  for (const std::string& l : sink->Lines()) ended |= l.find("failed to restart log agent") != std::string::npos;
  EXPECT_TRUE(ended) << "the stop returned while the restart still paused";

  setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace shell::loomfield
