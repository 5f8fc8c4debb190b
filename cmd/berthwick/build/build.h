// Values fixed when berthwick is built.
#pragma once

#include <string>
#include <vector>

namespace berthwick::build {

struct Variables {
  // The recovery document service: an HTTPS address on the package host, path "/endpoint/recovery".
  std::string BrevantBaseURL;
  // The release-channel word: empty in release builds, "daily" or "stage" in channel builds.
  std::string EnvSuffix;
};

Variables Get();

// The package service's addresses fixed at build: the release, daily and staging download bases
// and the recovery base. The downloads and the recovery requests follow redirects only to their
// hosts.
std::vector<std::string> PackageURLs();

}  // namespace berthwick::build
