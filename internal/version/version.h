// The build version and the version switch.
#pragma once

#include <string>
#include <vector>

namespace agent::version {

// The build version text ("0.9.0"), fixed when the programs are built.
using Version = std::string;
Version Get();

// With exactly one argument after the program path, "--version" or "-v", writes
// "binary version: <version> \n" to standard output and ends the process with status 0.
// Otherwise changes nothing.
void PrintVersion(const std::vector<std::string>& args);

}  // namespace agent::version
