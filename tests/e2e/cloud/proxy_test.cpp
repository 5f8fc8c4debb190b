// The token handshake through a real HTTP proxy (Debian's tinyproxy), named by the proxy
// variables of the environment in either letter case.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "internal/ocra/ocra.h"
#include "tests/e2e/cloud/sim_fixture.h"

namespace agent::e2e {
namespace {

// Returns the first path that can be executed. An empty result makes SetUp skip the test instead
// of failing it.
std::string FindTinyproxy() {
  for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

class ProxyTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so it has to be looked
    // for here before more is started.
    if (HasFatalFailure()) return;
    std::string binary = FindTinyproxy();
    if (binary.empty()) GTEST_SKIP() << "tinyproxy is not installed";
    auto dir = MakeTempDir("tinyproxy");
    ASSERT_TRUE(dir.ok()) << dir.error().Text();
    dir_ = *dir;
    auto port = FreePort();
    ASSERT_TRUE(port.ok()) << port.error().Text();
    port_ = *port;
    log_ = dir_ + "/tinyproxy.log";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before tinyproxy reads it.
    std::ofstream(dir_ + "/tinyproxy.conf") << "Port " << port_ << "\n"
                                            << "Listen 127.0.0.1\n"
                                            << "Timeout 30\n"
                                            << "MaxClients 16\n"
                                            << "Allow 127.0.0.1\n"
                                            << "LogFile \"" << log_ << "\"\n"
                                            << "LogLevel Info\n";
    // With -d tinyproxy stays in the foreground, so the process started here is the proxy itself
    // and Stop reaches it.
    auto p = Subprocess::Start({binary, "-d", "-c", dir_ + "/tinyproxy.conf"}, dir_, false, false);
    ASSERT_TRUE(p.ok()) << p.error().Text();
    proxy_ = std::move(*p);
    ASSERT_TRUE(WaitForListener(port_, std::chrono::seconds(10))) << "tinyproxy did not start listening";
  }

  // GoogleTest calls this after a skipped or failed SetUp too, so proxy_ may be null and dir_
  // empty. The proxy is stopped before the directory with its log is removed.
  void TearDown() override {
    ClearProxyEnvironment();
    if (proxy_) proxy_->Stop();
    RemoveTree(dir_);
  }

  std::string ProxyLog() {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
  std::string log_;
  int port_ = 0;
  std::unique_ptr<Subprocess> proxy_;
};

TEST_F(ProxyTest, TheHandshakeGoesThroughTheProxyOfTheEnvironment) {
  for (const char* variable : {"HTTPS_PROXY", "https_proxy"}) {
    // Leaves just one of the two spellings set in each round, so neither can stand in for the
    // other.
    ClearProxyEnvironment();
    ASSERT_FALSE(sim().Reset());
    setenv(variable, fmt::format("http://127.0.0.1:{}", port_).c_str(), 1);
    ocra::RequestParams p;
    p.URL = sim().AgentTokenURL(kTenant, kAgent);
    p.JWTHeader = "x-corvel-authentication-context";
    p.Secret = *ocra::DecodeSecret(kAgentSecret);
    p.Timeout = base::seconds(10);
    ocra::JWTResult r = ocra::RequestJWT(base::Context::Background(), logger_, p, base::SystemClock());
    ASSERT_FALSE(r.error) << variable << ": " << r.error.Text();
    EXPECT_FALSE(r.jwt.empty());
    EXPECT_EQ(Requests().size(), 2u);
  }
  std::string log = ProxyLog();
  // A client asks an HTTP proxy for an https address with CONNECT, naming host and port. The rest
  // is encrypted, so this line is what the proxy can log of a request.
  std::string connect = fmt::format("CONNECT {}:{}", CloudSim::ApiHost(), sim().port());
  size_t first = log.find(connect);
  ASSERT_NE(first, std::string::npos) << log;
  // Two requests per handshake, two handshakes.
  size_t count = 0;
  for (size_t at = first; at != std::string::npos; at = log.find(connect, at + 1)) ++count;
  // Four tunnels also mean that each request opens its own; a connection kept for the answer would
  // lower the count.
  EXPECT_EQ(count, 4u) << log;
}

TEST_F(ProxyTest, NoProxyNamesTheHostsThatGoDirect) {
  setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", port_).c_str(), 1);
  // The leading dot makes this a suffix that covers the hosts below the domain. The two variables
  // differ in letter case on purpose of the check: both spellings have to work side by side.
  setenv("no_proxy", ".corvel.localhost", 1);
  ocra::RequestParams p;
  p.URL = sim().AgentTokenURL(kTenant, kAgent);
  p.JWTHeader = "x-corvel-authentication-context";
  p.Secret = *ocra::DecodeSecret(kAgentSecret);
  p.Timeout = base::seconds(10);
  ocra::JWTResult r = ocra::RequestJWT(base::Context::Background(), logger_, p, base::SystemClock());
  ASSERT_FALSE(r.error) << r.error.Text();
  // (The start-up probe's connection is logged; no tunnel was asked for.)
  EXPECT_EQ(ProxyLog().find("CONNECT " + CloudSim::ApiHost()), std::string::npos) << ProxyLog();
}

}  // namespace
}  // namespace agent::e2e
