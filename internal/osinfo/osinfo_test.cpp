/*
 * Checks the path from a fact command's raw bytes to the value a caller sees: the readers on text,
 * then decoder and reader together on wmic's encodings, then real commands under a limit, and at
 * last the getters with an emptied table and with a facts file. The last two change process-wide
 * state, the fact table and an environment variable, and undo it before they end, as other tests
 * share the process.
 */
#include "internal/osinfo/osinfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace agent::osinfo {
namespace {

// The second edition case has neither label nor heading and comes back merely trimmed; so does the
// last serial, a value without its label.
TEST(Osinfo, ReadsTheCommandOutputs) {
  EXPECT_EQ(EditionFromWmic("\r\n\r\nCaption=Microsoft Windows 11 Pro\r\n\r\n"), "Microsoft Windows 11 Pro");
  EXPECT_EQ(EditionFromWmic("  Microsoft Windows Server 2022  \n"), "Microsoft Windows Server 2022");
  EXPECT_EQ(SerialFromWmic("SerialNumber  \r\nPF2ABCDE  \r\n"), "PF2ABCDE");
  EXPECT_EQ(SerialFromPowershell("\r\n\r\nSerialNumber : PF2ABCDE\r\n\r\n"), "PF2ABCDE");
  EXPECT_EQ(SerialFromPowershell("serialnumber : pf2"), "pf2") << "the label is compared without regard to case";
  EXPECT_EQ(SerialFromPowershell("PF2ABCDE"), "PF2ABCDE");
}

// wmic's output as it comes through a pipe: UTF-16LE, with or without a byte-order mark; a heading
// line, then the value, with blank lines, trailing blanks and \r\r\n line ends (Windows' wmic
// writes Caption=VALUE for /value, Wine's the table). Other commands write single-byte or UTF-8
// text.
TEST(OsinfoCommandOutput, IsDecodedAndReadForItsValue) {
  using namespace std::string_literals;
  // Widens ASCII only, A to the bytes 41 00; characters beyond it are spelled out as bytes in the
  // cases. The braces append the NUL, which a C string would end at.
  auto utf16 = [](std::string_view text) {
    std::string out;
    for (char c : text) out += {c, '\0'};
    return out;
  };
  const std::string bom = "\xFF\xFE";
  const std::string serial = "SerialNumber  \r\r\nPF2ABCDE  \r\r\n\r\r\n";
  const std::string caption = "\r\r\n\r\r\nCaption=Microsoft Windows 10 Pro\r\r\n\r\r\n\r\r\n";
  struct Case {
    const char* name;
    std::string output;
    std::function<std::string(const std::string&)> read;
    std::string want;
  } cases[] = {
      {"serial, UTF-16LE with a mark", bom + utf16(serial), SerialFromWmic, "PF2ABCDE"},
      {"serial, UTF-16LE without a mark", utf16(serial), SerialFromWmic, "PF2ABCDE"},
      {"serial, ASCII", serial, SerialFromWmic, "PF2ABCDE"},
      {"serial, an odd byte at the end", bom + utf16(serial) + "\x0A", SerialFromWmic, "PF2ABCDE"},
      {"serial, Wine's", bom + utf16("SerialNumber\r\n0\r\n"), SerialFromWmic, "0"},
      {"serial, the heading only", bom + utf16("SerialNumber  \r\r\n\r\r\n"), SerialFromWmic, ""},
      {"serial, nothing", bom, SerialFromWmic, ""},
      {"edition, UTF-16LE with a mark", bom + utf16(caption), EditionFromWmic, "Microsoft Windows 10 Pro"},
      {"edition, UTF-16LE without a mark", utf16(caption), EditionFromWmic, "Microsoft Windows 10 Pro"},
      {"edition, UTF-8 with a mark", "\xEF\xBB\xBF" + caption, EditionFromWmic, "Microsoft Windows 10 Pro"},
      {"edition, Wine's table for /value",
       bom + utf16("Caption" + std::string(25, ' ') + "\r\nMicrosoft Windows 10 Pro  \r\n"), EditionFromWmic,
       "Microsoft Windows 10 Pro"},
      {"edition, the heading only", bom + utf16("Caption   \r\r\n\r\r\n"), EditionFromWmic, ""},
      {"edition, UTF-16LE beyond Latin", bom + utf16("Caption=Windows ") + "\x1F\x4E\x3D\xD8\x00\xDE"s, EditionFromWmic,
       "Windows \xE4\xB8\x9F\xF0\x9F\x98\x80"},
      {"edition, a lone surrogate", bom + utf16("Caption=X") + "\x00\xD8"s + utf16("Y"), EditionFromWmic,
       "X\xEF\xBF\xBDY"},
      {"architecture, ASCII with a stray NUL", "AMD64\0\r\n"s, [](const std::string& s) { return s; }, "AMD64\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoded first, then read, as the Windows getters do, so a case fails when either step or
    // their fit is wrong.
    EXPECT_EQ(c.read(DecodeCommandOutput(c.output)), c.want);
  }
  // Only the start of a long output is read.
  EXPECT_EQ(DecodeCommandOutput(bom + utf16(std::string(kMaxFactOutputBytes, 'x'))).size(),
            kMaxFactOutputBytes / 2 - 1);
  // One byte is one character here, so the bound itself is the length and the last 10 bytes are
  // dropped; in UTF-16LE above, the mark uses up one of the 32768 units.
  EXPECT_EQ(DecodeCommandOutput(std::string(kMaxFactOutputBytes + 10, 'x')).size(), kMaxFactOutputBytes);
}

#ifdef _WIN32
// The host's own wmic (Windows or Wine) through the fact table: text, without its heading.
TEST(OsinfoOfThisHost, FactsAreTextWithoutTheirHeadings) {
  for (auto [name, fact] : {std::pair{"edition", &GetOsEditionName}, {"serial", &GetSerialNumber}}) {
    SCOPED_TRACE(name);
    auto value = fact();
    ASSERT_TRUE(value) << value.error().Text();
    // Searched as a char: as a C string in the list below it would be empty text, which is found
    // in anything.
    EXPECT_EQ(value->find('\0'), std::string::npos);
    for (const char* bad : {"\xFF\xFE", "SerialNumber", "Caption", "\r", "\n"}) {
      EXPECT_EQ(value->find(bad), std::string::npos) << bad << " in " << *value;
    }
  }
}
#endif

TEST(Osinfo, FactCommandsRunWithinTheirLimit) {
  auto out = FactCommandOutput("cmd", {"/C", "echo AMD64; echo ignored >&2"}, std::chrono::seconds(30));
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "AMD64\n");
  // Output in UTF-16LE (wmic's into a pipe) reaches the caller as text.
  auto wide =
      FactCommandOutput("cmd", {"/C", "printf '\\377\\376A\\000M\\000D\\000\\n\\000'"}, std::chrono::seconds(30));
  ASSERT_TRUE(wide) << wide.error().Text();
  EXPECT_EQ(*wide, "AMD\n");
  EXPECT_EQ(FactCommandOutput("cmd", {"/C", "exit 3"}, std::chrono::seconds(30)).error().Text(), "exit status 3");
  EXPECT_FALSE(FactCommandOutput("no-such-program-here", {}, std::chrono::seconds(30)));
  // A hung command ends with the limit, whether it holds its output open or not.
  for (const char* line : {"sleep 30", "exec >/dev/null 2>&1; sleep 30"}) {
    // Far below the 30 seconds of sleep, so only the limit can end it. The second line closes both
    // outputs first, so waiting for the end of the output alone would not be enough.
    auto hung = FactCommandOutput("cmd", {"/C", line}, std::chrono::milliseconds(200));
    ASSERT_FALSE(hung) << line;
    EXPECT_EQ(hung.error().Text(), "signal: killed") << line;
  }
}

TEST(Osinfo, MissingImplementationsFailWithTheirTexts) {
  // An empty table leaves each std::function unset, which Call reports instead of calling it.
  FactTable saved = SetFactTable({});
  EXPECT_EQ(GetOsVersion().error().Text(), "osinfo: unsupported platform for OS Version");
  EXPECT_EQ(GetOsEditionName().error().Text(), "osinfo: unsupported platform for OS Edition Name");
  EXPECT_EQ(GetSerialNumber().error().Text(), "osinfo: unsupported platform for Serial Number");
  EXPECT_EQ(GetCPUArchitecture().error().Text(), "osinfo: unsupported platform for CPU Architecture");
  SetFactTable(saved);
}

TEST(Osinfo, HostFactsHonourTheFactsFile) {
  auto path = std::filesystem::path(::testing::TempDir()) / ("facts-" + std::to_string(::getpid()) + ".json");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a getter asks for the facts.
  std::ofstream(path) << R"({"os_version": "10.0.19045.4291", "serial_number": "PF2ABCDE"})";
  ::setenv("PLATFORM_FACTS_FILE", path.string().c_str(), 1);
  EXPECT_EQ(*GetOsVersion(), "10.0.19045.4291");
  EXPECT_EQ(*GetSerialNumber(), "PF2ABCDE");
  // Not named in the file, so the value is the host's own and only has to be there.
  auto arch = GetCPUArchitecture();
  ASSERT_TRUE(arch);
  EXPECT_FALSE(arch->empty());
  ::unsetenv("PLATFORM_FACTS_FILE");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace agent::osinfo
