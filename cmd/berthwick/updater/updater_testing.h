// For the updater's tests: a fixture whose logger keeps every line (debug level, no sampling) and
// counts the lines holding a text.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "internal/fxlog/logger.h"

namespace berthwick::updater::testing {

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::fxlog::Options o;
    o.sampling = false;
    o.level = agent::fxlog::Level::kDebug;
    o.sinks = {sink_};
    logger_ = agent::fxlog::Logger(o);
  }

  size_t Count(std::string_view text) {
    size_t n = 0;
    for (const std::string& line : sink_->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<agent::fxlog::MemorySink> sink_ = std::make_shared<agent::fxlog::MemorySink>();
  agent::fxlog::Logger logger_;
};

}  // namespace berthwick::updater::testing
