// For a package's tests: the check that its configuration record states each default once.
#pragma once

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "libs/wirekit/fxenv/fxenv.h"

namespace wirekit::fxenv::testing {

// `R{}` is what the program runs with when nothing is set, and what the table prints as the
// defaults gives it back: loading from an empty environment, and from the environment of every
// printed default, both fill a record equal (field by field, in the loader's syntax) to `R{}`.
template <class R>
void ExpectDefaultsAreTheInitialisers() {
  R initial{};
  std::map<std::string, std::string> want;
  std::map<std::string, std::string> printed;
  for (const FieldInfo& f : Describe(initial)) {
    want[f.key] = f.default_value;
    if (!f.default_value.empty()) printed[f.key] = f.default_value;
  }
  for (bool empty : {true, false}) {
    R loaded{};
    base::Error err = Load(loaded, [&](const std::string& key) -> std::optional<std::string> {
      auto it = printed.find(key);
      if (empty || it == printed.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_FALSE(err) << err.Text();
    for (const FieldInfo& f : Describe(loaded)) {
      // Compared without showing the values: a default may be a secret.
      EXPECT_TRUE(f.default_value == want[f.key])
          << f.key << (empty ? " loaded from an empty environment" : " loaded from its printed default")
          << " differs from the member initialiser";
    }
  }
}

}  // namespace wirekit::fxenv::testing
