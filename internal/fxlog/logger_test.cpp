/*
 * Checks the text of log lines, the sampling counts, and what happens to refused or overlong
 * lines. The fixture's loggers write to a memory sink and read a fake clock, so times are fixed
 * and a second passes when a test advances it. Tests read the lines back from the sink, as raw
 * text where order matters and as parsed JSON where the values do.
 */
#include "internal/fxlog/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/fxlog/bounded.h"

namespace agent::fxlog {
namespace {

struct LoggerFixture : ::testing::Test {
  // This instant prints as 2024-05-01T12:34:56.789Z, the time expected wherever a test compares a
  // whole line.
  base::FakeClock clock{base::TimePoint(std::chrono::milliseconds(1714566896789))};
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();

  // Switches level and sampling together, as the two modes do. Each call gives fresh sampling
  // counters but the same sink and clock, so a test that makes a second logger clears the sink or
  // counts the old lines too.
  Logger Make(bool production) {
    Options o;
    o.level = production ? Level::kInfo : Level::kDebug;
    o.sampling = production;
    o.service = "tarnway-shell";
    o.sinks = {sink};
    o.clock = &clock;
    return Logger(o);
  }
};

// Compares raw text, since looking keys up in parsed JSON would hide a change in their order. The
// 1500 ms duration must come out as 1.5 and the absent error as null.
TEST_F(LoggerFixture, LineHasKeysInFixedOrderThenFieldsInCallOrder) {
  Logger log = Make(true);
  log.Info("started", {{"zeta", 1}, {"alpha", "x"}, {"err", base::Error::New("boom")}, {"wait", base::milliseconds(1500)},
                       {"ok", true}, {"none", base::Error()}});
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0],
            "{\"level\":\"info\",\"time\":\"2024-05-01T12:34:56.789Z\",\"msg\":\"started\",\"service\":\"tarnway-shell\","
            "\"zeta\":1,\"alpha\":\"x\",\"err\":\"boom\",\"wait\":1.5,\"ok\":true,\"none\":null}\n");
}

TEST_F(LoggerFixture, LevelsAndPrintfStyle) {
  Logger prod = Make(true);
  // Debug lies below production's info level, so three calls leave two lines.
  prod.Debug("hidden");
  prod.Warnf("retrying in {}", "2.5s");
  prod.Errorf("failed: {}", base::Error::New("x"));
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "warn");
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "retrying in 2.5s");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "error");

  sink->Clear();
  Make(false).Debug("shown");
  EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST_F(LoggerFixture, ProductionKeepsTwoPerLevelAndMessageEachSecond) {
  Logger log = Make(true);
  // The clock stands still, so all five calls fall into one window and the last three are dropped.
  for (int i = 0; i < 5; ++i) log.Info("same");
  log.Info("other");
  log.Warn("same");
  EXPECT_EQ(sink->Lines().size(), 4u) << "two of five, plus another message, plus another level";

  // A window is over once the clock reaches its reset time, one second after its first entry; this
  // lands a millisecond past it.
  clock.Advance(base::seconds(1) + base::milliseconds(1));
  log.Info("same");
  EXPECT_EQ(sink->Lines().size(), 5u) << "a new second counts afresh";

  sink->Clear();
  Logger dev = Make(false);
  for (int i = 0; i < 5; ++i) dev.Info("same");
  EXPECT_EQ(sink->Lines().size(), 5u) << "development mode does not sample";
}

TEST_F(LoggerFixture, WouldWriteAnswersForTheNextEntryWithoutCountingIt) {
  Logger prod = Make(true);
  EXPECT_FALSE(prod.WouldWrite(Level::kDebug, "same"));
  // Before the second round the counter stands at 1, still under the limit of 2; after it the
  // answer turns false.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(prod.WouldWrite(Level::kInfo, "same"));
    EXPECT_TRUE(prod.WouldWrite(Level::kInfo, "same")) << "asking twice takes no entry";
    prod.Info("same");
  }
  EXPECT_FALSE(prod.WouldWrite(Level::kInfo, "same")) << "this second's two entries are used";
  EXPECT_TRUE(prod.WouldWrite(Level::kWarn, "same"));
  EXPECT_TRUE(prod.WouldWrite(Level::kInfo, "other"));
  EXPECT_EQ(sink->Lines().size(), 2u);
  clock.Advance(base::seconds(1) + base::milliseconds(1));
  EXPECT_TRUE(prod.WouldWrite(Level::kInfo, "same"));

  Logger dev = Make(false);
  // Five entries in one second would use up a sampling logger's two, so a true answer shows that
  // development mode skips the counters.
  for (int i = 0; i < 5; ++i) dev.Debug("same");
  EXPECT_TRUE(dev.WouldWrite(Level::kDebug, "same"));
  EXPECT_FALSE(Logger().WouldWrite(Level::kError, "same"));
}

TEST_F(LoggerFixture, InvalidUtf8AndControlCharactersAreEscapedNotDropped) {
  Logger log = Make(false);
  // The byte FF can't start a UTF-8 sequence and comes back as U+FFFD, while the quote in the key,
  // the line break and the 01 byte survive the round trip.
  log.Info("bad \xff byte", {{"k\"ey", "line\nbreak\x01"}});
  ASSERT_EQ(sink->Lines().size(), 1u);
  auto j = nlohmann::json::parse(sink->Lines()[0]);
  EXPECT_EQ(j["msg"], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(j["k\"ey"], "line\nbreak\x01");
}

TEST_F(LoggerFixture, WithAddsFieldsBeforeTheCallsOwn) {
  Make(false).With({{"component", "bus"}}).Info("x", {{"n", 2}});
  EXPECT_NE(sink->Lines()[0].find("\"service\":\"tarnway-shell\",\"component\":\"bus\",\"n\":2}"), std::string::npos);
}

// Takes lines up to `limit` bytes and refuses longer ones, as the rotating file does.
class LimitedSink final : public Sink {
 public:
  explicit LimitedSink(size_t limit) : limit_(limit) {}
  // A refused line leaves no trace in taken, which therefore shows what the file would hold.
  base::Error Write(std::string_view line) override {
    if (line.size() > limit_) return base::Errorf("write length {} exceeds maximum file size {}", line.size(), limit_);
    return taken.Write(line);
  }
  MemorySink taken;

 private:
  size_t limit_;
};

// The limits are chosen around the report's own length: it has 85 bytes with a limit of 200 and so
// fits, but 84 with a limit of 50 and is refused like the entry, which leaves the last resort.
TEST_F(LoggerFixture, ARefusedEntryIsReportedToTheSameSinksAndToTheLastResortWhenAlone) {
  struct Case {
    const char* what;
    bool with_stdout;  // `sink` stands for standard output beside the file
    size_t file_limit;
    bool file_gets_report, last_resort_gets_report;
  } cases[] = {
      {"a service: the file alone", false, 200, true, true},
      {"a console: standard output beside the file", true, 200, true, false},
      {"a service whose file takes not even the report", false, 50, false, true},
  };
  for (const auto& c : cases) {
    sink->Clear();
    auto file = std::make_shared<LimitedSink>(c.file_limit);
    auto last_resort = std::make_shared<MemorySink>();
    Options o;
    o.service = "berthwick";
    o.clock = &clock;
    o.last_resort = last_resort;
    // Sinks are written in list order. With standard output first, it has the entry before the
    // file refuses it and the report follows; the other way round the two lines checked below
    // would swap.
    if (c.with_stdout) o.sinks.push_back(sink);
    o.sinks.push_back(file);
    Logger log(o);
    // 57 bytes up to the message, 240 of message, its closing quote, 22 for the service and 2 for
    // the closing brace and line break make 322.
    log.Info(std::string(240, 'x'));  // a line of 322 bytes

    std::string report = fmt::format(
        "2024-05-01T12:34:56.789Z write error: write length 322 exceeds maximum file size {}\n", c.file_limit);
    using Lines = std::vector<std::string>;
    EXPECT_EQ(file->taken.Lines(), c.file_gets_report ? Lines{report} : Lines{}) << c.what;
    Lines on_stdout = sink->Lines();
    if (c.with_stdout) {
      ASSERT_EQ(on_stdout.size(), 2u) << c.what;
      EXPECT_EQ(on_stdout[0].size(), 322u) << "the entry itself";
      EXPECT_EQ(on_stdout[1], report);
    } else {
      EXPECT_EQ(on_stdout, Lines{});
    }
    EXPECT_EQ(last_resort->Lines(), c.last_resort_gets_report ? Lines{report} : Lines{}) << c.what;
  }
}

// Values from outside are cut in the field; whatever still makes a line too long (a message, many
// values) is cut at the line's bound, the entry kept.
TEST_F(LoggerFixture, OutsideValuesAndOverlongLinesAreCut) {
  Logger log = Make(true);
  // 3 << 20 is 3145728, the byte count that the cut body must show.
  const std::string huge(3 << 20, 'q');
  log.Info("answer", {Cut("body", huge), {"n", 1}});
  log.Error("failed: " + huge, {{"n", 2}});
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += (i ? ",\"" : "\"") + base::CutText(huge) + "\"";
  // Raw skips the cutting that Cut does for a field, so the whole array reaches Log and the line's
  // bound is what limits it.
  log.Warn("frames", {Field::Raw("frames", many + "]")});

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["body"], std::string(base::kShownTextBytes, 'q') + "... (3145728 bytes)");
  EXPECT_EQ(first["n"], 1);
  for (const std::string& l : lines) {
    EXPECT_LE(l.size(), kMaxLineBytes);
    EXPECT_FALSE(nlohmann::json::parse(l, nullptr, false).is_discarded()) << l.substr(0, 200);
  }
  // What stands before the cut survives, here the level; fields after a cut message are lost, so n
  // is not checked.
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "error");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["msg"], "frames");
}

// Guards the case without a Core: logging must return quietly, not follow a null pointer.
TEST(Logger, DefaultLoggerWritesNothing) {
  Logger none;
  EXPECT_FALSE(none.Enabled(Level::kError));
  none.Error("nowhere");
}

}  // namespace
}  // namespace agent::fxlog
