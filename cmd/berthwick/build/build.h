// Values fixed when berthwick is built.
#pragma once

#include <string>

namespace berthwick::build {

struct Variables {
  // The recovery document service: an HTTPS address on the package host, path "/endpoint/recovery".
  std::string BrevantBaseURL;
  // The release-channel word: empty in release builds, "daily" or "stage" in channel builds.
  std::string EnvSuffix;
};

Variables Get();

}  // namespace berthwick::build
