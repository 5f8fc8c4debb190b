/*
 * Answers each fact request through a replaceable table of functions and turns the raw output of
 * fact commands into plain text. A getter picks its entry in Call, which copies it under table_mu
 * and runs it unlocked. Entries that need a command go through FactCommandOutput, which runs it
 * and decodes its output, and then through one of the readers at the end, which strip headings and
 * labels and expect decoded text.
 */
#include "internal/osinfo/osinfo.h"

#include <strings.h>

#include <cstdint>
#include <mutex>

#include "libs/base/context.h"
#include "platform/exec.h"

namespace agent::osinfo {

namespace {

std::mutex table_mu;
FactTable& Table() {
  static FactTable table = HostFacts();
  return table;
}

base::Result<std::string> Call(std::function<base::Result<std::string>()> FactTable::*entry, const char* what) {
  std::function<base::Result<std::string>()> fn;
  {
    std::lock_guard lock(table_mu);
    // Copied so that the lock is free while the fact is read: a command may run for minutes, and a
    // SetFactTable in the meantime changes the table, not this copy.
    fn = Table().*entry;
  }
  if (!fn) return base::Errorf("osinfo: unsupported platform for {}", what);
  return fn();
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

base::Result<std::string> GetOsVersion() { return Call(&FactTable::osVersion, "OS Version"); }
base::Result<std::string> GetOsEditionName() { return Call(&FactTable::osEditionName, "OS Edition Name"); }
base::Result<std::string> GetSerialNumber() { return Call(&FactTable::serialNumber, "Serial Number"); }
base::Result<std::string> GetCPUArchitecture() { return Call(&FactTable::cpuArchitecture, "CPU Architecture"); }

base::Result<std::string> FactCommandOutput(const std::string& command, const std::vector<std::string>& args,
                                            base::Duration limit) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), limit);
  auto r = platform::Exec(ctx, command, args);
  ctx.Cancel();
  if (!r) return r.error();
  // A kill by the limit comes back here as well, since Exec itself succeeded; its text is bare,
  // without the command's name.
  if (std::string w = r->WaitError(); !w.empty()) return base::Error::New(w);
  return DecodeCommandOutput(r->stdout_text);
}

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string FromUtf16LE(std::string_view b) {
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8);
  };
  std::string out;
  out.reserve(b.size() / 2);
  const size_t n = b.size() & ~size_t{1};
  for (size_t i = 0; i < n; i += 2) {
    uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xE000) {
      // A high surrogate counts only with a whole low one after it, inside n. Units D83D DE00 give
      // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step skips the second unit.
      const bool paired = cp < 0xDC00 && i + 3 < n && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000;
      if (paired) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    }
    if (cp != 0) AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace

std::string DecodeCommandOutput(std::string_view bytes) {
  bytes = bytes.substr(0, kMaxFactOutputBytes);
  if (bytes.starts_with("\xFF\xFE")) return FromUtf16LE(bytes.substr(2));
  // Without a mark: the NUL high bytes of UTF-16LE's Latin characters (wmic's headings, blanks and
  // line ends) sit at odd offsets, in at least every other character; text of single bytes or
  // UTF-8 has no NUL but a stray one.
  size_t even = 0, odd = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') ++(i % 2 ? odd : even);
  }
  // Half the byte count is the number of characters, and the odd NULs must reach half of that:
  // AMD64, a stray NUL and a line end are 8 bytes with one odd NUL, and 1 * 2 < 4 keeps them as
  // single bytes. Empty input fails odd > even.
  if (odd > even && odd * 2 >= bytes.size() / 2) return FromUtf16LE(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c != '\0') out += c;
  }
  return out;
}

FactTable SetFactTable(FactTable t) {
  std::lock_guard lock(table_mu);
  // The swap leaves the previous table in t, ready to be handed back and restored later.
  std::swap(Table(), t);
  return t;
}

std::string EditionFromWmic(const std::string& output) {
  std::string t = Trim(output);
  if (t.rfind("Caption=", 0) == 0) return t.substr(8);
  // A wmic that ignores /value (Wine's) writes the table: the column heading, then the value.
  const size_t eol = t.find('\n');
  // With no line end after the heading there is no value, so the answer is empty, not the word
  // Caption.
  if (Trim(t.substr(0, eol)) == "Caption") return eol == std::string::npos ? "" : Trim(t.substr(eol + 1));
  return t;
}

std::string SerialFromWmic(const std::string& output) {
  // The column heading, then the value; blank lines and trailing blanks around both.
  std::string s = Trim(output);
  if (s.rfind("SerialNumber", 0) == 0) s = s.substr(12);
  return Trim(s);
}

std::string SerialFromPowershell(const std::string& output) {
  std::string t = Trim(output);
  if (t.size() >= 15 && strncasecmp(t.c_str(), "SerialNumber : ", 15) == 0) return t.substr(15);
  return t;
}

}  // namespace agent::osinfo
