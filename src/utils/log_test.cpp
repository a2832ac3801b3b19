/*
 * Tests the blank rule in Join, the Format verbs and their error markers, level filtering through
 * a test sink, and that Fatal ends the process with status 1.
 */
#include "utils/log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pylonex::log {
namespace {

TEST(LogTest, JoinPutsBlanksOnlyBetweenNonTexts) {
  struct Case { std::string got, want; };
  // An Error counts as a non-text, but a blank is added only between two non-texts, so none
  // appears before the text operand that follows it.
  const Case cases[] = {
      {Join({"Killed process with ID ", 42}), "Killed process with ID 42"},
      {Join({"Status Code:", 200}), "Status Code:200"},
      {Join({1, 2, "x", 3, true}), "1 2x3 true"},
      {Join({types::Error::New("boom"), "try again."}), "boomtry again."},
      {Join({1.5, 2.0}), "1.5 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogTest, FormatVerbs) {
  struct Case { std::string got, want; };
  const Case cases[] = {
      {Format("Performing %s job", {"ping"}), "Performing ping job"},
      {Format("%d errors, %f s, %v, 100%%", {3, 1.5, true}), "3 errors, 1.500000 s, true, 100%"},
      {Format("Received HTTP %v for %v\n", {404, "http://x/a.ts"}), "Received HTTP 404 for http://x/a.ts\n"},
      {Format("%s", {}), "%!s(MISSING)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogTest, LevelFiltersAndSinkReceivesLines) {
  std::vector<std::string> lines;
  SetSinkForTest([&lines](Level, std::string_view line) { lines.emplace_back(line); });
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("shown ", 1);
  Errorf("e %d", 2);
  SetLevel(Level::kTrace);
  // Level and sink are restored so that later tests write to standard error at trace level again.
  SetSinkForTest(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"shown 1", "e 2"}));
}

TEST(LogDeathTest, FatalExitsWithOne) {
  // Fatal runs in a child process, and the matcher checks its standard error for the level name
  // followed by the message.
  EXPECT_EXIT(Fatal("bye"), ::testing::ExitedWithCode(1), "FATAL bye");
}

}  // namespace
}  // namespace pylonex::log
