#pragma once
// The interactive login prompt on the controlling terminal.
//
// Each question is a line "? <label>: " with the label in bold; the answer is
// typed in raw terminal mode (echoed as typed, or as one "*" per character for
// the password; backspace deletes). Enter confirms and redraws the line as
// "<label>: <answer>" in faint type. Ctrl-C fails with "^C", Ctrl-D or the end
// of input with "^D". An input that is not a terminal fails at once. The
// terminal's mode is restored on every way out. Blocks until answered.

#include <string>
#include <string_view>

#include <unistd.h>

#include "types/result.h"

namespace pylonex::authentication {

struct PromptAnswers {
  std::string email;
  std::string password;
};

// Longest answer kept; further typed characters are ignored.
inline constexpr size_t kMaxAnswerBytes = 4096;

// Asks one question on the terminal `in_fd`, drawing on `out_fd`.
types::Result<std::string> PromptLine(int in_fd, int out_fd, std::string_view label, bool mask);

// Asks for "Email" and "Password". On failure prints "Prompt failed <error>\n"
// to `out_fd` and returns the error.
types::Result<PromptAnswers> PromptForCredentials(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);

}  // namespace pylonex::authentication
