// A lifecycle that only keeps the hooks appended to it, so that a test runs a component's start
// and stop hooks itself, each with the context it chooses. Included by tests only.
#pragma once

#include <string>
#include <vector>

#include "libs/wirekit/fx/app.h"

namespace wirekit::fx::testing {

class HookRecorder final : public Lifecycle {
 public:
  void Append(Hook hook) override { hooks.push_back(std::move(hook)); }
  // The hook named `name`; a test that asks for one that was not appended fails at once.
  const Hook& Named(const std::string& name) const {
    for (const Hook& h : hooks) {
      if (h.name == name) return h;
    }
    static const Hook none{"", [](const base::Context&) { return base::Error::New("no such hook"); },
                           [](const base::Context&) { return base::Error::New("no such hook"); }};
    return none;
  }
  std::vector<Hook> hooks;
};

}  // namespace wirekit::fx::testing
