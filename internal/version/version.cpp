/*
 * Supplies the version constant fixed at build time and answers a lone version switch by printing
 * it and ending the process.
 */
#include "internal/version/version.h"

#include <cstdio>
#include <cstdlib>

#include <agent/build_settings.h>

namespace agent::version {

Version Get() { return Version(build_settings::kAgentVersion); }

void PrintVersion(const std::vector<std::string>& args) {
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-v")) {
    std::printf("binary version: %s \n", Get().c_str());
    std::fflush(stdout);
    std::exit(0);
  }
}

}  // namespace agent::version
