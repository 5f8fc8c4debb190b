// The command runner's test fixture: a logger whose lines the test reads back as (level, message).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "internal/oscmd/oscmd.h"

namespace agent::oscmd {

struct CommandFixture : ::testing::Test {
  std::shared_ptr<fxlog::MemorySink> sink = std::make_shared<fxlog::MemorySink>();
  fxlog::Logger logger{fxlog::Options{fxlog::Level::kDebug, false, "berthwick", {sink}, nullptr}};

  std::vector<std::pair<std::string, std::string>> Lines() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& l : sink->Lines()) {
      auto j = nlohmann::json::parse(l);
      out.emplace_back(j["level"], j["msg"]);
    }
    return out;
  }
};

}  // namespace agent::oscmd
