#include "internal/osinfo/osinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace agent::osinfo {
namespace {

TEST(Osinfo, ReadsTheCommandOutputs) {
  EXPECT_EQ(EditionFromWmic("\r\n\r\nCaption=Microsoft Windows 11 Pro\r\n\r\n"), "Microsoft Windows 11 Pro");
  EXPECT_EQ(EditionFromWmic("  Microsoft Windows Server 2022  \n"), "Microsoft Windows Server 2022");
  EXPECT_EQ(SerialFromWmic("SerialNumber  \r\nPF2ABCDE  \r\n"), "PF2ABCDE");
  EXPECT_EQ(SerialFromPowershell("\r\n\r\nSerialNumber : PF2ABCDE\r\n\r\n"), "PF2ABCDE");
  EXPECT_EQ(SerialFromPowershell("serialnumber : pf2"), "pf2") << "the label is compared without regard to case";
  EXPECT_EQ(SerialFromPowershell("PF2ABCDE"), "PF2ABCDE");
}

TEST(Osinfo, FactCommandsRunWithinTheirLimit) {
  auto out = FactCommandOutput("cmd", {"/C", "echo AMD64; echo ignored >&2"}, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "AMD64\n");
  EXPECT_EQ(FactCommandOutput("cmd", {"/C", "exit 3"}, std::chrono::seconds(30)).error().Text(), "exit status 3");
  EXPECT_FALSE(FactCommandOutput("no-such-program-here", {}, std::chrono::seconds(30)));
  // A hung command ends with the limit, whether it holds its output open or not.
  for (const char* line : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    auto hung = FactCommandOutput("cmd", {"/C", line}, std::chrono::milliseconds(200));
    ASSERT_FALSE(hung) << line;
    EXPECT_EQ(hung.error().Text(), "signal: killed") << line;
  }
}

TEST(Osinfo, MissingImplementationsFailWithTheirTexts) {
  FactTable saved = SetFactTable({});
  EXPECT_EQ(GetOsVersion().error().Text(), "osinfo: unsupported platform for OS Version");
  EXPECT_EQ(GetOsEditionName().error().Text(), "osinfo: unsupported platform for OS Edition Name");
  EXPECT_EQ(GetSerialNumber().error().Text(), "osinfo: unsupported platform for Serial Number");
  EXPECT_EQ(GetCPUArchitecture().error().Text(), "osinfo: unsupported platform for CPU Architecture");
  SetFactTable(saved);
}

TEST(Osinfo, HostFactsHonourTheFactsFile) {
  auto path = std::filesystem::path(::testing::TempDir()) / ("facts-" + std::to_string(::getpid()) + ".json");
  std::ofstream(path) << R"({"os_version": "10.0.19045.4291", "serial_number": "PF2ABCDE"})";
  ::setenv("PLATFORM_FACTS_FILE", path.string().c_str(), 1);
  EXPECT_EQ(*GetOsVersion(), "10.0.19045.4291");
  EXPECT_EQ(*GetSerialNumber(), "PF2ABCDE");
  auto arch = GetCPUArchitecture();
  ASSERT_TRUE(arch);
  EXPECT_FALSE(arch->empty());
  ::unsetenv("PLATFORM_FACTS_FILE");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace agent::osinfo
