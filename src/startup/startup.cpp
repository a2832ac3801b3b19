/*
 * Runs the program start: process setup, option parsing, a background sweep, then server mode,
 * deep-link token validation or an immediate end. Server mode gets its token from
 * ObtainServerToken, which tries the command-line login, then the saved login, then the
 * interactive ServerLoginLoop. It does this through a ServerHooks set, so tests can script each
 * step. The token is then handed to background tasks, and the main thread parks for good.
 */
#include "startup/startup.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "authentication/login.h"
#include "operatingsystem/setup.h"
#include "proc/processmanager.h"
#include "socket/socket.h"
#include "startup/banner.h"
#include "sysconfig/config.h"
#include "systemtray/assets.h"
#include "utils/log.h"
#include "utils/task.h"


namespace pylonex::startup {
namespace {

using types::Error;

// Groups the errors meaning the credentials are absent or rejected, as opposed to a transport
// failure that is worth retrying.
bool isMissingOrRefused(const Error& err) {
  return err.Is(types::UnauthorizedError()) || err.Is(types::NoCredentialsError());
}

// The failure the user is asked to report, logged together with its cause.
[[noreturn]] void fatalLoginFailure(const Error& err) {
  log::Fatal(err, types::ContactSupportError(Error::Wrap(err, "Something went wrong when logging in.")));
}

// The explicit size writes the whole view, since a string_view need not end in a null character;
// the flush makes the banner appear before any prompt or log output.
void printBanner() {
  std::fwrite(kBanner.data(), 1, kBanner.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The token is captured by value into the task; pause() returns only after a handled signal, so
// the loop keeps the main thread parked.
[[noreturn]] void runServerMode(CommandLine& command_line) {
  const std::string token = ObtainServerToken(DefaultServerHooks(), command_line);
  utils::ProcessTasks().Spawn("after-init", [token](std::stop_token) { AfterInitCallback(token); });
  // Everything from here on happens in the background tasks.
  for (;;) ::pause();
}

}  // namespace

ServerHooks DefaultServerHooks() {
  ServerHooks hooks;
  // Lambdas wrap the authentication calls, so tests can replace any one of them.
  hooks.login_with_password = [](const std::string& email, const std::string& password) {
    return authentication::LoginWithUsernameAndPassword(email, password);
  };
  hooks.saved_login = [] { return authentication::GetLoginCredentials(); };
  hooks.prompt = [] { return authentication::PromptForCredentials(); };
  hooks.print_banner = printBanner;
  return hooks;
}

types::Result<std::string> ServerLoginLoop(const ServerHooks& hooks) {
  for (;;) {
    // Each pass asks again; only a prompt failure leaves the loop.
    types::Result<authentication::PromptAnswers> answers = hooks.prompt();
    if (!answers.ok()) {
      log::Error(answers.error(), "Something went wrong when capturing your email and password, please try again.");
      return answers.error();
    }
    types::Result<std::string> token = hooks.login_with_password(answers->email, answers->password);
    if (!token.ok()) {
      // Both kinds of login failure keep looping; only the logged text differs.
      if (token.error().Is(types::UnauthorizedError())) {
        log::Error(token.error(), "try again.");
      } else {
        log::Error(token.error(), "Invalid credentials, please try again.");
      }
      continue;
    }
    // An accepted login with an empty token is treated like a refusal, and the user is asked
    // again.
    if (!token->empty()) return token;
  }
}

std::string ObtainServerToken(const ServerHooks& hooks, CommandLine& command_line) {
  for (;;) {
    // The banner prints on every pass, so each retry after an unreachable service shows it again.
    hooks.print_banner();
    std::string token;
    if (!command_line.email.empty() && !command_line.password.empty()) {
      types::Result<std::string> login = hooks.login_with_password(command_line.email, command_line.password);
      if (!login.ok()) {
        // fatalLoginFailure does not return, so the next line runs only for other failures, such
        // as a network error; both end the process.
        if (isMissingOrRefused(login.error())) fatalLoginFailure(login.error());
        log::Fatal(login.error(), "Failed to log in, maybe internet is down? Please try again later.");
      }
      token = std::move(login).value();
      // A later pass (after a retry) must not use them again.
      command_line.email.clear();
      command_line.password.clear();
    }
    // An empty token from a successful command-line login falls through to the saved login instead
    // of being returned.
    if (!token.empty()) return token;

    types::Result<types::LoginResponse> saved = hooks.saved_login();
    if (saved.ok()) return saved->Token;
    // Missing or refused saved credentials switch to the prompt; any other error counts as the
    // service being unreachable.
    if (isMissingOrRefused(saved.error())) {
      types::Result<std::string> asked = ServerLoginLoop(hooks);
      if (!asked.ok()) fatalLoginFailure(asked.error());
      return std::move(asked).value();
    }
    log::Error(saved.error(), "Failed to log in, maybe internet is down? Retrying in 5 seconds.");
    // The loop then restarts with the banner; the cleared command-line values send the next pass
    // straight to the saved login.
    std::this_thread::sleep_for(hooks.retry_delay);
  }
}

void AfterInitCallback(const std::string& token) {
  utils::ProcessTasks().Spawn("job-channel", [token](std::stop_token) { socket::Connect(token); });
}

int Run(int argc, char** argv) {
  systemtray::RegisterAssets();
  const sysconfig::Config& config = sysconfig::GetConfig();
  // Production builds log info and above; all others log down to trace.
  log::SetLevel(config.IsProduction ? log::Level::kInfo : log::Level::kTrace);
  operatingsystem::ConfigureOS();

  // argv[0] can be absent or null, and then a fixed name is used in the usage text.
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "pylonex-node";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseResult parsed = ParseCommandLine(args);
  switch (parsed.outcome) {
    case ParseResult::Outcome::kOk:
      break;
    case ParseResult::Outcome::kHelp:
      std::fputs(UsageText(program).c_str(), stderr);
      return 0;
    case ParseResult::Outcome::kError:
      // The error message goes first, on its own line, followed by the usage text.
      std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), UsageText(program).c_str());
      return 2;
  }
  CommandLine& command_line = parsed.command_line;

  // Started before the mode choice, so it runs in every mode, including server mode; Run does not
  // wait for it.
  utils::ProcessTasks().Spawn("instance-sweep", [](std::stop_token) { proc::DeleteOtherTessvaneProcesses(); });

  // Email and password together switch to server mode even without --server; one of them alone
  // does not.
  if (command_line.server || (!command_line.email.empty() && !command_line.password.empty())) {
    runServerMode(command_line);
  }
  if (args.empty()) return 0;

  // Deep link: the first argument as given, even when it looks like an option.
  types::Result<std::string> token = authentication::ValidateCredentialsAndSaveToken(args.front());
  // A rejected token is only logged; the exit status stays 0.
  if (!token.ok()) log::Error(token.error());
  return 0;
}

}  // namespace pylonex::startup
