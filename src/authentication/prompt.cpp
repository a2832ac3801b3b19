#include "authentication/prompt.h"

#include <termios.h>

#include <cerrno>
#include <cstring>

namespace pylonex::authentication {
namespace {

using types::Error;

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kBackspace = 0x08;
constexpr char kEscape = 0x1b;
constexpr char kDelete = 0x7f;

constexpr std::string_view kClearLine = "\r\x1b[2K";
constexpr std::string_view kMarker = "\x1b[1;34m?\x1b[0m ";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kFaint = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to draw; reading still works
    text.remove_prefix(static_cast<size_t>(n));
  }
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// What the line shows for `answer`: itself, or one "*" per character.
std::string shown(const std::string& answer, bool mask) {
  if (!mask) return answer;
  std::string stars;
  for (char c : answer) {
    if (!isContinuationByte(c)) stars.push_back('*');
  }
  return stars;
}

void dropLastCharacter(std::string& answer) {
  while (!answer.empty() && isContinuationByte(answer.back())) answer.pop_back();
  if (!answer.empty()) answer.pop_back();
}

// Puts the terminal into raw input mode (no echo, no line editing, no signal
// keys) and restores the saved mode when destroyed. Output processing stays on.
class RawInput {
 public:
  explicit RawInput(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) {
      error_ = Error::New(std::string("unable to use the terminal: ") + std::strerror(errno));
      return;
    }
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSADRAIN, &raw) != 0) {
      error_ = Error::New(std::string("unable to use the terminal: ") + std::strerror(errno));
      return;
    }
    active_ = true;
  }
  ~RawInput() {
    if (active_) ::tcsetattr(fd_, TCSADRAIN, &saved_);
  }
  RawInput(const RawInput&) = delete;
  RawInput& operator=(const RawInput&) = delete;

  const Error& error() const { return error_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  Error error_;
};

// One question; the terminal is already in raw input mode.
types::Result<std::string> readLine(int in_fd, int out_fd, std::string_view label, bool mask) {
  std::string answer;
  auto draw = [&] {
    std::string line(kClearLine);
    line += kMarker;
    line += kBold;
    line += label;
    line += kReset;
    line += ": ";
    line += shown(answer, mask);
    writeAll(out_fd, line);
  };
  draw();

  // Escape sequences (arrow keys and the like) are read and dropped.
  enum class Escape { kNone, kStarted, kSequence } escape = Escape::kNone;
  for (;;) {
    char c = 0;
    ssize_t n = ::read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::New(std::string("unable to read from the terminal: ") + std::strerror(errno));
      writeAll(out_fd, "\n");
      return err;
    }
    if (n == 0) c = kCtrlD;  // end of input

    if (escape == Escape::kStarted) {
      escape = (c == '[' || c == 'O') ? Escape::kSequence : Escape::kNone;
      continue;
    }
    if (escape == Escape::kSequence) {
      if (c >= 0x40 && c <= 0x7e) escape = Escape::kNone;
      continue;
    }

    switch (c) {
      case '\r':
      case '\n': {
        std::string line(kClearLine);
        line += kFaint;
        line += label;
        line += ": ";
        line += shown(answer, mask);
        line += kReset;
        line += "\n";
        writeAll(out_fd, line);
        return answer;
      }
      case kCtrlC:
        writeAll(out_fd, "\n");
        return Error::New("^C");
      case kCtrlD:
        writeAll(out_fd, "\n");
        return Error::New("^D");
      case kBackspace:
      case kDelete:
        dropLastCharacter(answer);
        draw();
        continue;
      case kEscape:
        escape = Escape::kStarted;
        continue;
      default:
        break;
    }
    if (static_cast<unsigned char>(c) < 0x20) continue;  // other control keys
    if (answer.size() >= kMaxAnswerBytes) continue;
    answer.push_back(c);
    // A character of several bytes is drawn once it is complete.
    if (!isContinuationByte(c) && static_cast<unsigned char>(c) >= 0xC0) continue;
    draw();
  }
}

}  // namespace

types::Result<std::string> PromptLine(int in_fd, int out_fd, std::string_view label, bool mask) {
  RawInput raw(in_fd);
  if (raw.error()) return raw.error();
  return readLine(in_fd, out_fd, label, mask);
}

types::Result<PromptAnswers> PromptForCredentials(int in_fd, int out_fd) {
  Error failure;
  PromptAnswers answers;
  {
    // Raw mode holds across both questions, so that a password typed ahead is
    // never echoed by the terminal between them.
    RawInput raw(in_fd);
    failure = raw.error();
    if (!failure) {
      types::Result<std::string> email = readLine(in_fd, out_fd, "Email", false);
      if (email.ok()) {
        answers.email = std::move(email).value();
        types::Result<std::string> password = readLine(in_fd, out_fd, "Password", true);
        if (password.ok()) {
          answers.password = std::move(password).value();
          return answers;
        }
        failure = password.error();
      } else {
        failure = email.error();
      }
    }
  }
  writeAll(out_fd, "Prompt failed " + failure.Text() + "\n");
  return failure;
}

}  // namespace pylonex::authentication
