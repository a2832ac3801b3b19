#pragma once
// The program's start: initialisation, the choice of run mode, and in server
// mode the login that yields the token handed to the background work.
//
// Run modes: server mode ("--server", or both "--email" and "--password");
// the deep-link path (any other argument: the first one is a login token,
// checked and saved); or, with no argument at all, an immediate end.

#include <chrono>
#include <functional>
#include <string>

#include "authentication/prompt.h"
#include "startup/options.h"
#include "types/records.h"
#include "types/result.h"

namespace pylonex::startup {

// What server mode calls; production values from DefaultServerHooks().
struct ServerHooks {
  std::function<types::Result<std::string>(const std::string& email, const std::string& password)> login_with_password;
  std::function<types::Result<types::LoginResponse>()> saved_login;
  std::function<types::Result<authentication::PromptAnswers>()> prompt;
  std::function<void()> print_banner;
  // Wait before trying again when the service cannot be reached.
  std::chrono::steady_clock::duration retry_delay = std::chrono::seconds(5);
};
ServerHooks DefaultServerHooks();

// The interactive login loop: asks until the service accepts an e-mail address
// and password with a non-empty token. Returns only the prompt's own failure
// (after logging it).
types::Result<std::string> ServerLoginLoop(const ServerHooks& hooks);

// Server mode up to the token: banner, command-line login (its values are
// cleared afterwards), saved login, interactive loop; an unreachable service
// is retried after hooks.retry_delay without limit. Ends the process (status
// 1) on refused command-line credentials, any other failure of the
// command-line login, or a failed prompt.
std::string ObtainServerToken(const ServerHooks& hooks, CommandLine& command_line);

// Starts the long-running work that uses the token, each part as a task of
// its own in utils::ProcessTasks(); returns at once.
void AfterInitCallback(const std::string& token);

// The whole start: initialisation, option parsing (usage and exit status 2 or
// 0 on an option error or a help request), the instance sweep in the
// background, then the run mode. Returns the exit status of a run that ends;
// server mode never returns.
int Run(int argc, char** argv);

}  // namespace pylonex::startup
