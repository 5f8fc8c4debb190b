// The shell's general HTTP client setting. No component of the shell asks for the client, so it is
// never built; the setting is still parsed with the rest of the configuration.
#pragma once

#include "libs/base/clock.h"
#include "libs/wirekit/fxenv/fxenv.h"

namespace shell::httpclient {

struct Config {
  base::Duration RequestTimeout = base::seconds(30);
};

inline void Declare(wirekit::fxenv::Fields& f, Config& c) {
  f.Field("RequestTimeout", c.RequestTimeout,
          {.desc = "Read by nothing: no component uses the general HTTP client. How long to wait before timing out "
                   "the request.",
           .split_words = true});
}

}  // namespace shell::httpclient
