// The few URL operations of the cloud link: parts of an absolute address, and a reference (a
// redirect's Location) resolved against the address it came from.
#pragma once

#include <optional>
#include <string>

namespace shell::wshandler {

struct URL {
  std::string Scheme;    // lower case
  std::string Host;      // host name or address, IPv6 in brackets
  std::string Port;      // empty when not given
  std::string Path;      // from the first "/", without query
  std::string RawQuery;  // without "?"

  // host[:port] as given.
  std::string HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }
  // The host without the brackets of an IPv6 literal.
  std::string Hostname() const;
  std::string String() const;
};

// An absolute address (scheme "://" authority [path] [?query]); a fragment is dropped.
std::optional<URL> ParseURL(const std::string& text);

// The reference resolved against base: absolute, scheme-relative, absolute-path or relative-path.
std::optional<URL> ResolveReference(const URL& base, const std::string& ref);

}  // namespace shell::wshandler
