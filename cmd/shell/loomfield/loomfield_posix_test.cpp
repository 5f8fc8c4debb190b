#include "cmd/shell/loomfield/loomfield.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/loomfield/loomfield_testing.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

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
// the restart's pause and returns once the restart has ended.
TEST(LoomfieldHook, StopReturnsOnceTheRestartItBeganHasEnded) {
  const auto dir = std::filesystem::temp_directory_path() / ("shell-loomfield-" + std::to_string(getpid()));
  agent::loomfield::testing::FakeNetTool net(dir / "bin");
  Config cfg{"config.yaml", "conf", "TENANT_LABEL", "ENDPOINT_LABEL"};
  std::filesystem::create_directories(dir / "common" / "Loomfield" / "conf");
  std::ofstream(dir / "common" / "Loomfield" / "conf" / "config.yaml") << "tenant: TENANT_LABEL\n";

  auto sink = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger(agent::fxlog::Options{agent::fxlog::Level::kDebug, false, "test", {sink}, nullptr});
  wirekit::fx::App app;
  Module(base::Context::Background(), app, (dir / "common").string(), logger, std::make_shared<StaticIdentity>(), cfg,
         base::SystemClock());
  ASSERT_FALSE(app.Start(base::Context::Background(), base::SystemClock()));
  EXPECT_EQ(ReadAll(dir / "common" / "Loomfield" / "conf" / "config.yaml"), "tenant: tenant-1\n");
  ASSERT_TRUE(net.WaitVerbs("stop\n"));  // the restart now pauses for the service to stop
  ASSERT_FALSE(
      app.Stop(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10), base::SystemClock())));
  bool ended = net.Verbs() == "stop\nstart\n";
  for (const std::string& l : sink->Lines()) ended |= l.find("failed to restart log agent") != std::string::npos;
  EXPECT_TRUE(ended) << "the stop returned while the restart still paused";
  std::filesystem::remove_all(dir);
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(LoomfieldConfig, DefaultsAreTheInitialisers) {
  wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>();
}

}  // namespace
}  // namespace shell::loomfield
