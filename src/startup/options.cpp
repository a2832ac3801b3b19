/*
 * Turns the argument list into a CommandLine, or into a help or error outcome, by walking the
 * arguments left to right with one index. That same index decides where the trailing rest begins.
 * Each option is split at its first "=" into a name and an inline value; text options fall back to
 * the next argument, and UsageText builds the matching help.
 */
#include "startup/options.h"

#include <optional>

namespace pylonex::startup {
namespace {

constexpr std::string_view kExample = "Example: pylonex-node --email jane@example.com --password 'my secret'";

// Only these twelve spellings count; "yes", "TRUE " or an empty value give nullopt, which the
// caller turns into an error.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

// Error results keep a default command line, so callers must check outcome before reading it.
ParseResult failure(std::string message) {
  ParseResult result;
  result.outcome = ParseResult::Outcome::kError;
  result.message = std::move(message);
  return result;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  CommandLine& cl = result.command_line;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and any word without a leading dash stop here, so it and everything after it land
    // in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is not an option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects a third dash ("---server" leaves the name "-server") and an empty name before "="
    // ("-=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    // Advance past the option now, so a text option's separate value is args[i].
    ++i;

    std::optional<std::string> value;
    // Only the first "=" splits: "-password=p=w" yields the name "password" and the value "p=w".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name == "server") {
      // A bare server flag never consumes the next argument: in "--server false" the word "false"
      // ends option parsing and goes into rest.
      if (!value) {
        cl.server = true;
        continue;
      }
      std::optional<bool> b = parseBool(*value);
      if (!b) return failure("invalid boolean value \"" + *value + "\" for -server: parse error");
      cl.server = *b;
      continue;
    }
    if (name == "email" || name == "password") {
      if (!value) {
        // The next argument is taken even if it starts with a dash: "--email --password" sets the
        // email to "--password".
        if (i >= args.size()) return failure("flag needs an argument: -" + name);
        value = args[i++];
      }
      (name == "email" ? cl.email : cl.password) = *value;
      continue;
    }
    // Help returns at once and skips later arguments, even ones that would be errors.
    if (name == "h" || name == "help") {
      result.outcome = ParseResult::Outcome::kHelp;
      return result;
    }
    return failure("flag provided but not defined: -" + name);
  }
  // At this point i counts the consumed options, plus one for a "--" terminator.
  cl.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string UsageText(std::string_view program) {
  std::string usage = "Usage: " + std::string(program) + " [options] [pylonex://<login token>]\n\nOptions:\n";
  usage += "  --server             Runs the App in CLI only mode.\n";
  usage += "  --email <text>       The email to log in with. " + std::string(kExample) + "\n";
  usage += "  --password <text>    The password to log in with. " + std::string(kExample) + "\n";
  usage += "  -h, --help           Shows this text.\n";
  return usage;
}

}  // namespace pylonex::startup
