/*
 * Table-driven checks of ParseCommandLine against the dash, "=" and terminator rules, plus a check
 * that UsageText names each option with its help. Each case lists its outcome and message. The
 * parsed fields are compared only when the expected outcome is kOk.
 */
#include "startup/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pylonex::startup {
namespace {

using Outcome = ParseResult::Outcome;

TEST(OptionsTest, ParsesLikeTheCommandLineRules) {
  // One argument list with its expected results; every field but message is ignored unless the
  // outcome is kOk.
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool server;
    std::string email, password;
    std::vector<std::string> rest;
    std::string message;
  };
  // Cases come in boundary pairs. "--server false" shows the bare flag leaving "false" in rest.
  // "-" and a non-option word stop parsing. "-Server" shows that names are case-sensitive.
  const Case cases[] = {
      {{}, Outcome::kOk, false, "", "", {}, ""},
      {{"--server"}, Outcome::kOk, true, "", "", {}, ""},
      {{"-server"}, Outcome::kOk, true, "", "", {}, ""},
      {{"--server=false"}, Outcome::kOk, false, "", "", {}, ""},
      {{"-server=1"}, Outcome::kOk, true, "", "", {}, ""},
      {{"--server", "false"}, Outcome::kOk, true, "", "", {"false"}, ""},
      {{"--email", "a@b.c", "--password", "pw"}, Outcome::kOk, false, "a@b.c", "pw", {}, ""},
      {{"-email=a@b.c", "-password=p=w"}, Outcome::kOk, false, "a@b.c", "p=w", {}, ""},
      {{"--email=", "--password", ""}, Outcome::kOk, false, "", "", {}, ""},
      {{"--email", "--password"}, Outcome::kOk, false, "--password", "", {}, ""},
      {{"--email", "a", "--email", "b"}, Outcome::kOk, false, "b", "", {}, ""},
      {{"pylonex://tok", "--server"}, Outcome::kOk, false, "", "", {"pylonex://tok", "--server"}, ""},
      {{"--server", "pylonex://tok", "--email", "x"}, Outcome::kOk, true, "", "", {"pylonex://tok", "--email", "x"}, ""},
      {{"--", "--server"}, Outcome::kOk, false, "", "", {"--server"}, ""},
      {{"-", "--server"}, Outcome::kOk, false, "", "", {"-", "--server"}, ""},
      {{"-h"}, Outcome::kHelp, false, "", "", {}, ""},
      {{"--help"}, Outcome::kHelp, false, "", "", {}, ""},
      {{"-help"}, Outcome::kHelp, false, "", "", {}, ""},
      {{"--h"}, Outcome::kHelp, false, "", "", {}, ""},
      {{"--server", "-h"}, Outcome::kHelp, true, "", "", {}, ""},
      {{"--email"}, Outcome::kError, false, "", "", {}, "flag needs an argument: -email"},
      {{"-password"}, Outcome::kError, false, "", "", {}, "flag needs an argument: -password"},
      {{"--verbose"}, Outcome::kError, false, "", "", {}, "flag provided but not defined: -verbose"},
      {{"-Server"}, Outcome::kError, false, "", "", {}, "flag provided but not defined: -Server"},
      {{"---server"}, Outcome::kError, false, "", "", {}, "bad flag syntax: ---server"},
      {{"-=x"}, Outcome::kError, false, "", "", {}, "bad flag syntax: -=x"},
      {{"--server=maybe"}, Outcome::kError, false, "", "", {}, "invalid boolean value \"maybe\" for -server: parse error"},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets make empty arguments visible in the trace: {"--email=", "--password", ""} prints as
    // "[--email=][--password][]".
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    ParseResult r = ParseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    // Help and error results carry a default command line, so only their outcome and message are
    // meaningful; the "--server", "-h" case's server value is therefore not checked.
    if (c.outcome != Outcome::kOk) continue;
    EXPECT_EQ(r.command_line.server, c.server);
    EXPECT_EQ(r.command_line.email, c.email);
    EXPECT_EQ(r.command_line.password, c.password);
    EXPECT_EQ(r.command_line.rest, c.rest);
  }
}

TEST(OptionsTest, UsageNamesEveryOptionWithItsHelp) {
  const std::string usage = UsageText("agent");
  EXPECT_THAT(usage, ::testing::StartsWith("Usage: agent "));
  EXPECT_THAT(usage, ::testing::HasSubstr("--server             Runs the App in CLI only mode.\n"));
  // The regex ties the email help to an example that shows --email with an address followed by
  // --password.
  EXPECT_THAT(usage, ::testing::ContainsRegex("--email <text> +The email to log in with\\. Example: .*--email .*@.* --password "));
  EXPECT_THAT(usage, ::testing::ContainsRegex("--password <text> +The password to log in with\\. Example: "));
  // The usage text ends in a line break, so it can be printed directly or after an error message.
  EXPECT_EQ(usage.back(), '\n');
}

}  // namespace
}  // namespace pylonex::startup
