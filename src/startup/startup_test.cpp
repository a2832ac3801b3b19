/*
 * Tests the server-mode login sequence with scripted hooks, and checks the shape of the banner.
 * Script keeps one answer queue per hook and counts every call. ServerLoginLoop and
 * ObtainServerToken are driven through these queues. The death test runs the paths that end the
 * process and matches their fatal log lines.
 */
#include "startup/startup.h"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "startup/banner.h"
#include "testsupport/log_capture.h"

namespace pylonex::startup {
namespace {

using types::Error;
using ::testing::ElementsAre;

// A transport failure, neither unauthorised nor missing credentials, which the code under test
// treats as retryable.
const Error kNetworkDown = Error::New("dial tcp: connection refused");

// Scripted answers for server mode; every call is counted.
struct Script {
  // Each hook consumes the front of its queue, so a case lists answers in call order; the table
  // test checks that every queue is emptied.
  std::deque<types::Result<std::string>> logins;
  std::deque<types::Result<types::LoginResponse>> saved;
  std::deque<types::Result<authentication::PromptAnswers>> prompts;
  // Email and password pairs in call order, so tests can check what was sent and in which order.
  std::vector<std::pair<std::string, std::string>> login_calls;
  int saved_calls = 0;
  int prompt_calls = 0;
  int banners = 0;

  // The lambdas capture this, so the Script must outlive the returned hooks; each test keeps it in
  // scope for the whole call.
  ServerHooks Hooks() {
    ServerHooks hooks;
    hooks.login_with_password = [this](const std::string& e, const std::string& p) {
      login_calls.emplace_back(e, p);
      types::Result<std::string> r = logins.front();
      logins.pop_front();
      return r;
    };
    hooks.saved_login = [this] {
      ++saved_calls;
      types::Result<types::LoginResponse> r = saved.front();
      saved.pop_front();
      return r;
    };
    hooks.prompt = [this] {
      ++prompt_calls;
      types::Result<authentication::PromptAnswers> r = prompts.front();
      prompts.pop_front();
      return r;
    };
    hooks.print_banner = [this] { ++banners; };
    // A short retry wait keeps the retry cases fast.
    hooks.retry_delay = std::chrono::milliseconds(1);
    return hooks;
  }
};

authentication::PromptAnswers Answers(std::string e, std::string p) { return {std::move(e), std::move(p)}; }
// The token goes in the fourth position; ObtainServerToken reads no other field.
types::LoginResponse Saved(std::string token) { return {"1", "n", "e", std::move(token), ""}; }

TEST(StartupTest, LoginLoopAsksUntilATokenArrives) {
  Script s;
  s.prompts = {Answers("a", "1"), Answers("b", "2"), Answers("c", "3"), Answers("d", "4")};
  // Four logins in turn: refused, unreachable, accepted with an empty token, accepted with "tok".
  // The empty token shows the loop asks again rather than returning.
  s.logins = {Error::Wrap(types::UnauthorizedError(), "Unable to login with username and password"), kNetworkDown,
              std::string(), std::string("tok")};
  testsupport::LogCapture logs;
  types::Result<std::string> token = ServerLoginLoop(s.Hooks());
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token.value(), "tok");
  EXPECT_EQ(s.prompt_calls, 4);
  EXPECT_THAT(s.login_calls, ElementsAre(std::pair{"a", "1"}, std::pair{"b", "2"}, std::pair{"c", "3"},
                                         std::pair{"d", "4"}));
  // The logged line is the error's text followed directly by the message, with no separator.
  EXPECT_TRUE(logs.Has(log::Level::kError, "Unable to login with username and password: Unauthorized.try again."));
  EXPECT_TRUE(logs.Has(log::Level::kError, "dial tcp: connection refusedInvalid credentials, please try again."));
}

TEST(StartupTest, LoginLoopReturnsPromptFailure) {
  Script s;
  // A single failing prompt and no scripted logins: the loop must return this failure instead of
  // asking again.
  s.prompts = {Error::New("^C")};
  testsupport::LogCapture logs;
  types::Result<std::string> token = ServerLoginLoop(s.Hooks());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Text(), "^C");
  EXPECT_TRUE(logs.Has(log::Level::kError,
                       "^CSomething went wrong when capturing your email and password, please try again."));
}

TEST(StartupTest, ServerTokenComesFromTheFirstSourceThatHasOne) {
  struct Case {
    const char* name;
    std::string email, password;
    std::deque<types::Result<std::string>> logins;
    std::deque<types::Result<types::LoginResponse>> saved;
    std::deque<types::Result<authentication::PromptAnswers>> prompts;
    std::string token;
    int banners, saved_calls, prompt_calls;
  };
  const Error missing = Error::Wrap(types::NoCredentialsError(), "Error getting user credentials");
  // The refusal sits two wraps deep, and the case still expects the prompt, so the check sees
  // through wrapping.
  const Error refused = Error::Wrap(Error::Wrap(types::UnauthorizedError(), "u"), "Error logging in with token");
  // In each case the banner count equals the number of passes, so banners minus one is the number
  // of retries. For example, two network errors and then a saved token give 3 banners, 3 saved
  // calls and 2 retry lines.
  const Case cases[] = {
      {"command line", "e", "p", {std::string("cli")}, {}, {}, "cli", 1, 0, 0},
      {"command line gives no token", "e", "p", {std::string()}, {Saved("disk")}, {}, "disk", 1, 1, 0},
      {"saved", "", "", {}, {Saved("disk")}, {}, "disk", 1, 1, 0},
      {"only email is not a login", "e", "", {}, {Saved("disk")}, {}, "disk", 1, 1, 0},
      {"nothing saved", "", "", {std::string("asked")}, {missing}, {Answers("x", "y")}, "asked", 1, 1, 1},
      {"saved token refused", "", "", {std::string("asked")}, {refused}, {Answers("x", "y")}, "asked", 1, 1, 1},
      {"unreachable, then saved", "", "", {}, {kNetworkDown, kNetworkDown, Saved("disk")}, {}, "disk", 3, 3, 0},
      {"command line once, then retries", "e", "p", {std::string()}, {kNetworkDown, Saved("disk")}, {}, "disk", 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.logins = c.logins;
    s.saved = c.saved;
    s.prompts = c.prompts;
    CommandLine cl;
    cl.email = c.email;
    cl.password = c.password;
    testsupport::LogCapture logs;
    EXPECT_EQ(ObtainServerToken(s.Hooks(), cl), c.token);
    EXPECT_EQ(s.banners, c.banners);
    EXPECT_EQ(s.saved_calls, c.saved_calls);
    EXPECT_EQ(s.prompt_calls, c.prompt_calls);
    EXPECT_TRUE(s.logins.empty() && s.saved.empty() && s.prompts.empty());
    // The command-line pair is sent first, and only when both values are set; afterwards both must
    // be cleared.
    if (!c.email.empty() && !c.password.empty()) {
      EXPECT_EQ(s.login_calls.front(), std::pair(c.email, c.password));
      EXPECT_TRUE(cl.email.empty() && cl.password.empty());  // used once only
    }
    // Each retry logs exactly one line at error level with the network error followed by the retry
    // message.
    int retries = 0;
    for (const auto& line : logs.Lines()) {
      if (line.text == "dial tcp: connection refusedFailed to log in, maybe internet is down? Retrying in 5 seconds.") {
        EXPECT_EQ(line.level, log::Level::kError);
        ++retries;
      }
    }
    EXPECT_EQ(retries, c.banners - 1);
  }
}

TEST(StartupDeathTest, RefusedOrFailedLoginsEndTheProcess) {
  // The threadsafe style re-runs the test binary for each death check, which suits code that may
  // have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Regex fragment for the support text that the contact-support error places before the wrapped
  // message.
  const std::string support = "Please contact Pylonex Support\\. Twitter: @PylonexApp: ";
  {
    Script s;
    s.logins = {Error::Wrap(types::UnauthorizedError(), "Unable to login with username and password")};
    // Aggregate order is server, email, password, rest.
    CommandLine cl{false, "e", "p", {}};
    EXPECT_EXIT(ObtainServerToken(s.Hooks(), cl), ::testing::ExitedWithCode(1),
                "FATAL Unable to login with username and password: Unauthorized\\. " + support +
                    "Something went wrong when logging in\\.: Unable to login with username and password: Unauthorized\\.");
  }
  {
    Script s;
    s.logins = {kNetworkDown};
    // The server flag is set to show that it does not soften a failed command-line login.
    CommandLine cl{true, "e", "p", {}};
    EXPECT_EXIT(ObtainServerToken(s.Hooks(), cl), ::testing::ExitedWithCode(1),
                "FATAL dial tcp: connection refusedFailed to log in, maybe internet is down\\? Please try again later\\.");
  }
  {
    Script s;
    s.saved = {Error::Wrap(types::NoCredentialsError(), "Error getting user credentials")};
    s.prompts = {Error::New("^D")};
    // Empty command-line credentials go straight to the saved login, whose missing-credentials
    // error leads to the failing prompt.
    CommandLine cl{true, "", "", {}};
    EXPECT_EXIT(ObtainServerToken(s.Hooks(), cl), ::testing::ExitedWithCode(1),
                "FATAL \\^D " + support + "Something went wrong when logging in\\.: \\^D");
  }
}

TEST(StartupTest, BannerIsTheDrawnName) {
  // Pins the literal's length, so any edit to the drawing is noticed.
  EXPECT_EQ(kBanner.size(), 856u);
  EXPECT_NE(kBanner.back(), '\n');
  size_t lines = 0, tabbed = 0;
  // Splits on line breaks; the last line has none, so end falls back to the size.
  for (size_t start = 0; start < kBanner.size();) {
    size_t end = kBanner.find('\n', start);
    if (end == std::string_view::npos) end = kBanner.size();
    ++lines;
    if (kBanner[start] == '\t') ++tabbed;
    start = end + 1;
  }
  EXPECT_GE(lines, 5u);
  EXPECT_EQ(tabbed, lines);
  // Only tabs, line breaks and printable ASCII characters are allowed.
  for (char c : kBanner) EXPECT_TRUE(c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7f));
}

}  // namespace
}  // namespace pylonex::startup
