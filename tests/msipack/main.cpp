// msipack: builds and signs packages of the Windows Installer emulation with the test keys.
//
//   msipack build OUT --product NAME --version V [--file REL=SOURCE]... [--exec REL]...
//                 [--service NAME [--display TEXT] -- PROGRAM ARGS...] [--key N]
//   msipack sign FILE [--key N]          (writes FILE.sig; key 1, 2 or 3, default 1)
//
// `build` writes the package to OUT and, with --key, its signature to OUT.sig; PROGRAM is
// relative to the install base path and is one of the package's files.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/text.h"
#include "tests/msipack/msipack.h"

namespace {

namespace mp = agent::testing::msipack;

int Usage() {
  std::fputs(
      "usage:\n"
      "  msipack build OUT --product NAME --version V [--file REL=SOURCE]... [--exec REL]...\n"
      "                [--service NAME [--display TEXT] -- PROGRAM ARGS...] [--key N]\n"
      "  msipack sign FILE [--key N]\n",
      stderr);
  return 2;
}

bool ReadAll(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool ParseKey(const std::string& text, std::optional<int>& key) {
  auto v = base::ParseInt(text, 32);
  if (!v || *v < 1 || *v > 3) return false;
  key = static_cast<int>(*v);
  return true;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "msipack: %s\n", text.c_str());
  return 1;
}

int BuildCommand(const std::vector<std::string>& a) {
  if (a.size() < 2) return Usage();
  const std::string out = a[1];
  mp::Package p;
  std::optional<int> key;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--") {
      if (!p.service) return Usage();
      p.service->command.assign(a.begin() + static_cast<long>(i) + 1, a.end());
      break;
    }
    if (i + 1 >= a.size()) return Usage();
    const std::string& opt = a[i];
    const std::string& val = a[++i];
    if (opt == "--product") {
      p.product = val;
    } else if (opt == "--version") {
      p.version = val;
    } else if (opt == "--file") {
      size_t eq = val.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      std::string bytes;
      if (!ReadAll(val.substr(eq + 1), bytes)) return Fail("cannot read " + val.substr(eq + 1));
      p.files[val.substr(0, eq)] = std::move(bytes);
    } else if (opt == "--exec") {
      p.executables.push_back(val);
    } else if (opt == "--service") {
      p.service = mp::Service{val, val, {}};
    } else if (opt == "--display") {
      if (!p.service) return Usage();
      p.service->display_name = val;
    } else if (opt == "--key") {
      if (!ParseKey(val, key)) return Usage();
    } else {
      return Usage();
    }
  }
  if (p.product.empty() || (p.service && p.service->command.empty())) return Usage();
  if (base::Error err = mp::WriteSigned(out, mp::Build(p), key)) return Fail(err.Text());
  return 0;
}

int SignCommand(const std::vector<std::string>& a) {
  std::optional<int> key = 1;
  if (a.size() == 4 && a[2] == "--key") {
    if (!ParseKey(a[3], key)) return Usage();
  } else if (a.size() != 2) {
    return Usage();
  }
  std::string data;
  if (!ReadAll(a[1], data)) return Fail("cannot read " + a[1]);
  if (base::Error err = mp::WriteSigned(a[1], data, key)) return Fail(err.Text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  if (args[0] == "build") return BuildCommand(args);
  if (args[0] == "sign") return SignCommand(args);
  return Usage();
}
