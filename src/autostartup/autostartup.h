#pragma once
// Start on login: a desktop entry in the user's XDG autostart directory that
// starts the running executable (no arguments) when the user logs in to a
// desktop. Refreshed at every start so it always names the current path.

#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace pylonex::autostartup {

// One autostart registration.
struct App {
  std::string Name;                // file name of the entry, without ".desktop"
  std::string DisplayName;         // shown to the user
  std::vector<std::string> Exec;   // the command and its arguments
  std::string Icon;                // written only when not empty
};

inline constexpr std::string_view kAppName = "PylonexNode";
inline constexpr std::string_view kAppDisplayName = "Pylonex Node";
inline constexpr unsigned kDirMode = 0777;   // before the file-creation mask
inline constexpr unsigned kFileMode = 0666;  // before the file-creation mask

// Lexically cleaned path: repeated and trailing "/" removed, "." and ".."
// resolved; "" becomes ".".
std::string CleanPath(std::string_view path);

// <xdg_config_home>/autostart when that is set and not empty, otherwise
// <home>/.config/autostart, cleaned. Fails when both are unset or empty (the
// entry would otherwise land below the current directory).
types::Result<std::string> AutostartDirectory(const char* xdg_config_home, const char* home);

// One command element in double quotes, with '"', '\\' and non-printable
// characters escaped by a backslash in the C manner (\n, \t, \x1b, \u0085...).
std::string QuoteExecArgument(std::string_view arg);

// The entry file's content, each line ended by a line feed.
std::string DesktopEntry(const App& app);

// Enables, disables and checks one App's entry file in `dir`.
class Registrar {
 public:
  Registrar(App app, std::string dir);

  const App& app() const { return app_; }
  std::string Path() const;  // <dir>/<Name>.desktop
  bool IsEnabled() const;    // the entry file exists
  // Creates the directory and its parents, then writes the entry file.
  types::Error Enable() const;
  // Deletes the entry file.
  types::Error Disable() const;

 private:
  App app_;
  std::string dir_;
};

// Registers `executable` to start on login in `dir`; failures are logged, never
// returned. An unknown executable path skips the registration silently.
void StartAppOnLogin(const types::Result<std::string>& executable, const types::Result<std::string>& dir);

// Registers the running executable in the autostart directory of the process's
// environment (read once, at the first call).
void StartAppOnLogin();

}  // namespace pylonex::autostartup
