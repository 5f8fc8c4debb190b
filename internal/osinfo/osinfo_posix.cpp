/*
 * Builds the host's fact table from lambdas, so the platform layer is asked at each call, not when
 * the table is built.
 */
#include "internal/osinfo/osinfo.h"
#include "platform/facts.h"

namespace agent::osinfo {

FactTable HostFacts() {
  return FactTable{
      [] { return base::Result<std::string>(platform::OsVersion()); },
      [] { return platform::OsEditionName(); },
      [] { return platform::SerialNumber(); },
      [] { return platform::CpuArchitecture(); },
  };
}

}  // namespace agent::osinfo
