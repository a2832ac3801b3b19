// The built agent's start: run modes, options, autostart entry, login by
// password, saved token, deep link and terminal prompt, against the sandbox.

#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/process.h"
#include "testsupport/pty_process.h"
#include "testsupport/sandbox.h"

namespace pylonex {
namespace {

using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::PtyProcess;
using testsupport::ReadFile;
using testsupport::Sandbox;
using testsupport::TempDir;
using testsupport::WaitUntil;
using testsupport::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The sandbox account's email, password and token serve both as inputs and as text that must never
// appear in the agent's output.
constexpr const char* kDemoEmail = "demo@pylonex.test";
constexpr const char* kDemoPassword = "demo-password";
constexpr const char* kDemoToken = "demo-token-0001";
// The support notice that precedes the message of a failed login, matched as part of the fatal
// line.
constexpr const char* kSupport = "Please contact Pylonex Support. Twitter: @PylonexApp: ";
// The credentials file of a local build, as the sandbox's demo account saves it.
constexpr const char* kDemoCredentials =
    "{\n \"id\": \"demo-user-0001\",\n \"name\": \"Demo User\",\n \"email\": \"demo@pylonex.test\",\n"
    " \"token\": \"demo-token-0001\",\n \"error\": \"\"\n}";

// Returns the permission bits including setuid, setgid and sticky, or 0 when stat fails, so a
// missing file never matches an expected mode such as 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// stat follows symbolic links, so a link to a missing target counts as absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The text of the fatal log line, without its stamp and level.
std::string FatalLine(const std::string& log) {
  // Takes the first " FATAL " only; the text starts 7 characters later, just past the level. For
  // "t FATAL boom\nx" the result is "boom"; with no newline after it the text runs to the end, and
  // with no fatal line it is empty.
  size_t at = log.find(" FATAL ");
  if (at == std::string::npos) return "";
  size_t end = log.find('\n', at);
  return log.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search restarts one character past each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// One agent's private home and config folder.
class StartupTest : public ::testing::Test {
 protected:
  // A fixed umask makes the modes the agent creates (0755 and 0644 for autostart, 0744 for the
  // credentials folder) independent of the test runner's own umask.
  void SetUp() override { ::umask(022); }

  // The binary always comes first, and both folders point into this test's temporary directories,
  // so runs never see each other's files or the real user's.
  ProcessOptions Agent(std::vector<std::string> args) const {
    ProcessOptions options;
    options.args = {AGENT_BINARY};
    for (auto& a : args) options.args.push_back(std::move(a));
    options.env["HOME"] = home_.path();
    options.env["XDG_CONFIG_HOME"] = config_.path();
    return options;
  }
  // Runs the agent to completion, giving up after the timeout.
  ProcessResult Run(std::vector<std::string> args, std::chrono::milliseconds timeout = 20s) const {
    return RunProcess(Agent(std::move(args)), timeout);
  }
  std::string CredentialsDir() const { return home_.Join(".pylonex"); }
  std::string CredentialsFile() const { return home_.Join(".pylonex/credentials.json.local"); }
  void SaveCredentials(const std::string& content) const {
    ::mkdir(CredentialsDir().c_str(), 0744);
    WriteFile(CredentialsFile(), content);
  }
  // The exact autostart entry expected, with the binary's canonical absolute path quoted in Exec.
  static std::string Entry() {
    return "[Desktop Entry]\nType=Application\nName=Pylonex Node\nExec=\"" +
           std::filesystem::canonical(AGENT_BINARY).string() + "\"\nX-GNOME-Autostart-enabled=true\n";
  }
  // Requests the sandbox's REST API received, as JSON records.
  static nlohmann::json RestRequests(const Sandbox& sandbox) {
    // The records come in the order the sandbox received them, so index 0 is the agent's first
    // call.
    return nlohmann::json::parse(sandbox.Control("rest", R"({"get":"requests"})")).at("requests");
  }
  // Started only by the tests that need the REST service, and late in one of them so that the
  // service is unreachable at first.
  static std::unique_ptr<Sandbox> StartSandbox() {
    return std::make_unique<Sandbox>(SANDBOX_DIR, SANDBOX_HTTP_PORT, SANDBOX_JOB_PORT);
  }

  TempDir home_;
  TempDir config_;
};

TEST_F(StartupTest, NoArgumentsRegistersAutostartAndEnds) {
  // With no arguments the agent writes its autostart entry and ends without logging in.
  ProcessResult r = Run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // no banner
  EXPECT_EQ(ReadFile(config_.Join("autostart/PylonexNode.desktop")), Entry());
  // The folder mode 0755 and entry mode 0644 depend on the umask set in SetUp.
  EXPECT_EQ(Mode(config_.Join("autostart")), 0755u);
  EXPECT_EQ(Mode(config_.Join("autostart/PylonexNode.desktop")), 0644u);
  // No login is attempted, so the credentials folder is never made.
  EXPECT_FALSE(Exists(CredentialsDir()));

  // Without XDG_CONFIG_HOME the entry goes below HOME; an old entry is replaced.
  ProcessOptions options = Agent({});
  options.env.erase("XDG_CONFIG_HOME");
  // Removed from the map and also listed in unset_env, so the child gets no XDG_CONFIG_HOME at all
  // instead of inheriting the runner's.
  options.unset_env.push_back("XDG_CONFIG_HOME");
  ::mkdir(home_.Join(".config").c_str(), 0755);
  ::mkdir(home_.Join(".config/autostart").c_str(), 0755);
  // The old entry is longer than the new one, so the exact match below also shows the file was
  // truncated, not just overwritten from the start.
  WriteFile(home_.Join(".config/autostart/PylonexNode.desktop"), "[Desktop Entry]\nExec=\"/old/path\"\n" + std::string(500, '#'));
  r = RunProcess(options, 20s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(home_.Join(".config/autostart/PylonexNode.desktop")), Entry());
}

TEST_F(StartupTest, OptionErrorsAndHelpEndWithUsage) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // Messages name the flag with a single dash however it was given; errors exit with 2 and help
  // with 0 and no message, and help given before an unknown flag wins, so "--h --bogus" ends
  // cleanly.
  const Case cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"--server", "-x=1"}, 2, "flag provided but not defined: -x\n"},
      {{"--email"}, 2, "flag needs an argument: -email\n"},
      {{"--server", "--password"}, 2, "flag needs an argument: -password\n"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h", "--bogus"}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A fresh config folder per case makes the autostart check below prove that each run wrote its
    // own entry.
    TempDir config;
    ProcessOptions options = Agent(c.args);
    options.env["XDG_CONFIG_HOME"] = config.path();
    ProcessResult r = RunProcess(options, 20s);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    // The message is immediately followed by the usage text on standard error, while standard
    // output stays empty.
    EXPECT_THAT(r.err, HasSubstr(c.message + "Usage: "));
    EXPECT_THAT(r.err, HasSubstr("Runs the App in CLI only mode."));
    EXPECT_THAT(r.err, HasSubstr("The email to log in with."));
    EXPECT_THAT(r.err, HasSubstr("The password to log in with."));
    // The autostart entry is refreshed before the options are read.
    EXPECT_TRUE(Exists(config.Join("autostart/PylonexNode.desktop")));
  }
}

TEST_F(StartupTest, DeepLinkTokenIsCheckedAndSaved) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  struct Case {
    std::vector<std::string> args;
    bool saved;
    std::string log;  // expected in the error output
  };
  // The token is accepted with or without the trailing slash, bare, percent-encoded as a whole, or
  // followed by --server; a colon splits it into too many parts, and an unknown or badly escaped
  // token is refused by the service.
  const Case cases[] = {
      {{"pylonex://demo-token-0001/"}, true, ""},
      {{"pylonex://demo-token-0001"}, true, ""},
      {{"demo-token-0001"}, true, ""},
      {{"pylonex%3A%2F%2Fdemo-token-0001%2F"}, true, ""},
      {{"pylonex://demo-token-0001/", "--server"}, true, ""},
      {{"pylonex://demo:token-0001"}, false, "More arguments than expected in the split token"},
      {{"pylonex://other-token"}, false, "Unable to login with given token: Unauthorized."},
      {{"pylonex://demo-token%zz"}, false, "Unable to login with given token: Unauthorized."},
      // Not server mode: the first argument itself is taken as the token.
      {{"--email", kDemoEmail}, false, "Unable to login with given token: Unauthorized."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A fresh home per case, so a file saved by one case cannot satisfy the next.
    TempDir home;
    ProcessOptions options = Agent(c.args);
    options.env["HOME"] = home.path();
    ProcessResult r = RunProcess(options, 20s);
    // Exit status 0 even when the token is refused; the outcome shows only in the log and the
    // saved file.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.log));
    // The token itself never appears in the log, whether accepted or refused.
    EXPECT_THAT(r.err, Not(HasSubstr(kDemoToken)));
    std::string file = home.Join(".pylonex/credentials.json.local");
    if (c.saved) {
      EXPECT_EQ(ReadFile(file), kDemoCredentials);
      // The saved credentials are readable and writable by the owner only.
      EXPECT_EQ(Mode(file), 0600u);
    } else {
      // A refused token leaves either no file or an empty one.
      EXPECT_FALSE(Exists(file) && !ReadFile(file).empty());
    }
  }
  nlohmann::json requests = RestRequests(*sandbox);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/users/me");
  // The first check sent the token as a Bearer authorization on GET /users/me.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer demo-token-0001");
}

TEST_F(StartupTest, ServerModeLogsInWithCommandLineCredentials) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  // With or without --server, an email and password start the agent in server mode.
  for (bool with_server_flag : {true, false}) {
    SCOPED_TRACE(with_server_flag ? "--server" : "email and password alone");
    TempDir home;
    std::vector<std::string> args = {"--email", kDemoEmail, "--password", kDemoPassword};
    if (with_server_flag) args.insert(args.begin(), "--server");
    ProcessOptions options = Agent(args);
    options.env["HOME"] = home.path();
    // The agent keeps running, so the test polls the file instead of waiting for an exit.
    BackgroundProcess agent(options);
    const std::string file = home.Join(".pylonex/credentials.json.local");
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(file) == kDemoCredentials; }, 15s)) << agent.Err();
    EXPECT_EQ(Mode(file), 0600u);
    // The credentials folder ends up with mode 0744.
    EXPECT_EQ(Mode(home.Join(".pylonex")), 0744u);
    EXPECT_TRUE(agent.WaitForOutput("crowd-sourced network measurement", 5s));
    // The banner begins standard output with a tab and "===", and is printed once.
    EXPECT_EQ(agent.Out().rfind("\t===", 0), 0u) << agent.Out();
    EXPECT_EQ(Count(agent.Out(), "crowd-sourced network measurement"), 1u);

    // It keeps running after the token is handed over.
    EXPECT_FALSE(agent.Wait(1500ms).has_value()) << agent.Err();
    EXPECT_THAT(agent.Err(), Not(HasSubstr(kDemoToken)));
    // Neither the token nor the password is logged.
    EXPECT_THAT(agent.Err(), Not(HasSubstr(kDemoPassword)));
  }
  nlohmann::json requests = RestRequests(*sandbox);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/users/login");
  EXPECT_EQ(requests[0]["headers"]["content-type"], "application/json");
  // The login body is compact JSON with email before password.
  EXPECT_EQ(requests[0]["body"], R"({"email":"demo@pylonex.test","password":"demo-password"})");
}

TEST_F(StartupTest, FailedCommandLineLoginEndsTheProcess) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  struct Case {
    std::string mode;
    std::string password;
    std::string message;
  };
  const std::string refused = std::string("Unable to login with username and password: Unauthorized. ") + kSupport +
                              "Something went wrong when logging in.: Unable to login with username and password: "
                              "Unauthorized.";
  // Wrong password and a 401 give the same refusal; a 500 reports the server's text before the
  // generic hint; an error field in the answer is quoted before the hint; malformed or cut-off
  // answers give only the hint.
  const Case cases[] = {
      {"normal", "wrong-password", refused},
      {"401", kDemoPassword, refused},
      {"500", kDemoPassword,
       "An error occurred when logging in with username and password: oops"
       "Failed to log in, maybe internet is down? Please try again later."},
      {"error-field", kDemoPassword, "account suspendedFailed to log in, maybe internet is down? Please try again later."},
      {"malformed", kDemoPassword, "Failed to log in, maybe internet is down? Please try again later."},
      {"hangup", kDemoPassword, "Failed to log in, maybe internet is down? Please try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Each case sets the REST service's mode, with reset, before a new agent starts.
    sandbox->Control("rest", R"({"reset":true,"mode":")" + c.mode + R"("})");
    TempDir home;
    ProcessOptions options = Agent({"--server", "--email", kDemoEmail, "--password", c.password});
    options.env["HOME"] = home.path();
    ProcessResult r = RunProcess(options, 20s);
    // Exit code 1 from a normal exit, not a signal.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    // Only the end of the fatal line is matched, leaving room for whatever precedes the message.
    EXPECT_THAT(FatalLine(r.err), ::testing::EndsWith(c.message));
    // The banner is printed before the login is tried, even when it fails.
    EXPECT_THAT(r.out, HasSubstr("crowd-sourced network measurement"));
    // A failed login leaves no credentials file.
    EXPECT_FALSE(Exists(home.Join(".pylonex/credentials.json.local")));
  }
}

TEST_F(StartupTest, EmptyTokenFallsThroughToSavedLoginAndPrompt) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  // Login answers carry no token in this mode, so the command-line login yields nothing usable.
  sandbox->Control("rest", R"({"mode":"empty-token"})");
  PtyProcess agent(Agent({"--email", kDemoEmail, "--password", kDemoPassword}));
  // The saved answer holds no token, so the user is asked.
  ASSERT_TRUE(agent.WaitForOutput("Email", 15s)) << agent.Output();
  EXPECT_THAT(agent.Output(), HasSubstr("User has no saved credentials: No Credentials Found."));
  // Normal mode before typing, so the prompted login succeeds.
  sandbox->Control("rest", R"({"mode":"normal"})");
  // A carriage return acts as Enter on the pseudo-terminal.
  agent.Type(std::string(kDemoEmail) + "\r");
  ASSERT_TRUE(agent.WaitForOutput("Password", 5s)) << agent.Output();
  agent.Type(std::string(kDemoPassword) + "\r");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(CredentialsFile()) == kDemoCredentials; }, 15s)) << agent.Output();
  // Still running a second after the file is saved.
  EXPECT_FALSE(agent.Wait(1s).has_value()) << agent.Output();
  // Two password logins (command line, then prompt); the saved file's empty
  // token is never sent. Later token checks come from the background work.
  nlohmann::json requests = RestRequests(*sandbox);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["path"], "/users/login");
  EXPECT_EQ(requests[1]["path"], "/users/login");
  // Every token check that was made carried the real token, never the empty one.
  for (const auto& request : requests) {
    if (request["path"] == "/users/me") {
      EXPECT_EQ(request["headers"]["authorization"], "Bearer demo-token-0001");
    }
  }
}

TEST_F(StartupTest, SavedTokenIsUsedWithoutPrompt) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  SaveCredentials(kDemoCredentials);
  // A pseudo-terminal, so a prompt could appear if the agent asked for one; the test checks that
  // it does not.
  PtyProcess agent(Agent({"--server"}));
  // Waits for the agent's first call, which must be the token check.
  ASSERT_TRUE(WaitUntil([&] { return !RestRequests(*sandbox).empty(); }, 15s)) << agent.Output();
  EXPECT_FALSE(agent.Wait(1500ms).has_value()) << agent.Output();
  nlohmann::json requests = RestRequests(*sandbox);
  EXPECT_EQ(requests[0]["path"], "/users/me");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer demo-token-0001");
  EXPECT_THAT(agent.Output(), Not(HasSubstr("Email")));
  EXPECT_THAT(agent.Output(), Not(HasSubstr(kDemoToken)));
  // One pass, so one banner.
  EXPECT_EQ(Count(agent.Output(), "crowd-sourced network measurement"), 1u);
}

TEST_F(StartupTest, UnreachableServiceIsRetriedEveryFiveSeconds) {
  // Saved credentials but no sandbox yet, so calls to the REST port fail.
  SaveCredentials(kDemoCredentials);
  const std::string retry = "Failed to log in, maybe internet is down? Retrying in 5 seconds.";
  // Nothing listens on the REST port yet.
  BackgroundProcess agent(Agent({"--server"}));
  ASSERT_TRUE(agent.WaitForOutput(retry, 10s)) << agent.Err();
  auto first = std::chrono::steady_clock::now();
  // No second retry message within 4 s of the first, then one within the next 4 s; together with
  // the check below they show a gap of at least 4.5 s, in line with a 5-second wait.
  EXPECT_FALSE(WaitUntil([&] { return Count(agent.Err(), retry) >= 2; }, 4s)) << "retried too early";
  ASSERT_TRUE(WaitUntil([&] { return Count(agent.Err(), retry) >= 2; }, 4s)) << agent.Err();
  EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms);
  // Each pass prints the banner before trying; the agent is now waiting.
  EXPECT_EQ(Count(agent.Out(), "crowd-sourced network measurement"), Count(agent.Err(), retry));

  // Once the service answers, the saved token is used and the retries stop.
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  ASSERT_TRUE(WaitUntil([&] { return !RestRequests(*sandbox).empty(); }, 10s)) << agent.Err();
  // Counting now and again after 6 s, longer than one retry interval, shows the retries stopped
  // while the agent stayed up.
  size_t retries = Count(agent.Err(), retry);
  EXPECT_FALSE(agent.Wait(6s).has_value()) << agent.Err();
  EXPECT_EQ(Count(agent.Err(), retry), retries);
  // The call that reached the service used the saved token.
  EXPECT_EQ(RestRequests(*sandbox)[0]["headers"]["authorization"], "Bearer demo-token-0001");
}

TEST_F(StartupTest, TerminalPromptLogsInWithMaskedPassword) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  PtyProcess agent(Agent({"--server"}));
  ASSERT_TRUE(agent.WaitForOutput("Email", 15s)) << agent.Output();
  agent.Type(std::string(kDemoEmail) + "\r");
  ASSERT_TRUE(agent.WaitForOutput("Password", 5s)) << agent.Output();
  // A wrong password first.
  agent.Type("wrong\r");
  // Refused: the loop says so and asks again.
  ASSERT_TRUE(agent.WaitForOutput("Unauthorized.try again.", 10s)) << agent.Output();
  // The position of the refusal; later waits search only after it, so the first prompts' "Email"
  // and "Password" cannot satisfy them.
  size_t mark = agent.Output().find("Unauthorized.try again.");
  ASSERT_TRUE(agent.WaitForOutput("Email", 5s, mark)) << agent.Output();
  agent.Type(std::string(kDemoEmail) + "\r");
  ASSERT_TRUE(agent.WaitForOutput("Password", 5s, mark)) << agent.Output();
  agent.Type(std::string(kDemoPassword) + "\r");

  const std::string file = CredentialsFile();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(file) == kDemoCredentials; }, 15s)) << agent.Output();
  EXPECT_EQ(Mode(file), 0600u);
  const std::string shown = agent.Output();
  EXPECT_THAT(shown, HasSubstr("Email: demo@pylonex.test"));
  // The password is echoed as one '*' per character, 13 for the demo password.
  EXPECT_THAT(shown, HasSubstr("Password: " + std::string(std::strlen(kDemoPassword), '*')));
  EXPECT_THAT(shown, Not(HasSubstr(kDemoPassword)));
  // Neither the refused nor the accepted password is echoed in clear.
  EXPECT_THAT(shown, Not(HasSubstr("wrong")));
  EXPECT_THAT(shown, Not(HasSubstr(kDemoToken)));
  EXPECT_FALSE(agent.Wait(1s).has_value());
}

TEST_F(StartupTest, InterruptedOrImpossiblePromptEndsTheProcess) {
  std::unique_ptr<Sandbox> sandbox = StartSandbox();
  // Ctrl-C and Ctrl-D, each typed after partial input to its own agent.
  for (const std::string key : {"\x03", "\x04"}) {
    SCOPED_TRACE(key == "\x03" ? "ctrl-c" : "ctrl-d");
    PtyProcess agent(Agent({"--server"}));
    ASSERT_TRUE(agent.WaitForOutput("Email", 15s)) << agent.Output();
    agent.Type("demo" + key);
    // The process must end on its own within 10 s.
    std::optional<ProcessResult> r = agent.Wait(10s);
    ASSERT_TRUE(r.has_value()) << agent.Output();
    EXPECT_EQ(r->exit_code, 1);
    // The key shows in the messages as a caret pair.
    const std::string text = key == "\x03" ? "^C" : "^D";
    EXPECT_THAT(r->out, HasSubstr("Prompt failed " + text));
    EXPECT_THAT(r->out, HasSubstr(text + "Something went wrong when capturing your email and password, please try again."));
    // The fatal line carries the key's text both before the support notice and after the login
    // context.
    EXPECT_THAT(r->out, HasSubstr("FATAL " + text + " " + kSupport + "Something went wrong when logging in.: " + text));
  }

  // Standard input that is not a terminal, with unusable saved credentials:
  // the prompt fails at once instead of waiting.
  const std::string files[] = {"", "{}", "not json at all", std::string("\0\xff\xfe{", 4), R"({"token": 7})",
                               R"({"token":")" + std::string(2 << 20, 'a') + "\"}"};
  // Empty text, an empty object, non-JSON, raw bytes with a NUL, a token of the wrong type, and a
  // token of 2 MiB (2 << 20 bytes) must all count as unusable.
  for (const std::string& content : files) {
    SCOPED_TRACE(content.substr(0, 20));
    SaveCredentials(content);
    // The saved file is unusable and no terminal is attached, so the prompt that follows fails.
    ProcessResult r = Run({"--server"}, 20s);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.signal, 0);
    // The prompt error appears on standard output and the fatal line on standard error.
    EXPECT_THAT(r.out, HasSubstr("Prompt failed unable to use the terminal"));
    EXPECT_THAT(r.err, HasSubstr("FATAL unable to use the terminal"));
  }
}

}  // namespace
}  // namespace pylonex
