#pragma once
// The command line: "--server", "--email", "--password".
//
// Options are written with one or two leading dashes; a text option takes its
// value after "=" or as the next argument; the boolean option alone means true
// (or takes "=true", "=false", "=1", "=0", ...). Parsing stops at the first
// argument that is not an option, and after a lone "--".

#include <string>
#include <string_view>
#include <vector>

namespace pylonex::startup {

struct CommandLine {
  bool server = false;
  std::string email;
  std::string password;
  // The arguments after the options.
  std::vector<std::string> rest;
};

struct ParseResult {
  enum class Outcome {
    kOk,
    kHelp,   // -h, -help, --h or --help: print the usage, exit status 0
    kError,  // undefined option, missing value, bad syntax: exit status 2
  };
  Outcome outcome = Outcome::kOk;
  CommandLine command_line;
  // For kError: the line that says what is wrong (no line break).
  std::string message;
};

// Parses the arguments after the program name.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// Every option with its help text, ending in a line break.
std::string UsageText(std::string_view program);

}  // namespace pylonex::startup
