// The machine's host name, through a query that start-up sets to the OS's (tests set their own).
#pragma once

#include <functional>
#include <string>

#include "libs/base/error.h"

namespace agent::hostname {

using Query = std::function<base::Result<std::string>()>;

// Sets the query; returns the previous one.
Query SetQuery(Query q);

// The host name; "unsupported platform" when no query is set.
base::Result<std::string> Get();

}  // namespace agent::hostname
