#include "cmd/berthwick/updater/config.h"

#include <gtest/gtest.h>

#include "cmd/berthwick/updater/downloader.h"
#include "libs/wirekit/fxenv/fxenv_testing.h"

namespace berthwick::updater {
namespace {

struct Program {
  Config Updater;
};
void Declare(wirekit::fxenv::Fields& f, Program& p) { f.Record("Updater", p.Updater); }

// The download rate floor: the loader's default, Config{} and the downloader's own default are
// one value; the variable sets it, 0 included (no floor).
TEST(UpdaterConfig, TheDownloadRateFloorHasOneDefault) {
  Program p;
  p.Updater.DownloadLowSpeedLimit = 7;
  auto none = [](const std::string&) { return std::optional<std::string>(); };
  ASSERT_FALSE(wirekit::fxenv::Load(p, none));
  EXPECT_EQ(p.Updater.DownloadLowSpeedLimit, Config{}.DownloadLowSpeedLimit);
  EXPECT_EQ(p.Updater.DownloadLowSpeedLimit, DownloadLimits{}.lowSpeedLimit);

  for (const char* value : {"0", "65536"}) {
    ASSERT_FALSE(wirekit::fxenv::Load(p, [&](const std::string& key) {
      return key == "UPDATER_DOWNLOAD_LOW_SPEED_LIMIT" ? std::optional<std::string>(value) : std::nullopt;
    }));
    EXPECT_EQ(std::to_string(p.Updater.DownloadLowSpeedLimit), value);
  }
}

// The one source of each default: the member initialisers, which the loader and the table use.
TEST(UpdaterConfig, DefaultsAreTheInitialisers) { wirekit::fxenv::testing::ExpectDefaultsAreTheInitialisers<Config>(); }

}  // namespace
}  // namespace berthwick::updater
