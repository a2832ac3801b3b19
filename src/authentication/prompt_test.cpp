#include "authentication/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pylonex::authentication {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A pseudo-terminal: the prompt uses the terminal side, the test types on
// the other and collects what is drawn.
class Terminal {
 public:
  Terminal() {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);
    ::close(slave_);
  }
  int slave() const { return slave_; }
  void Type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Waits (at most 10 s) until `text` has been drawn; keeps what was read.
  bool WaitFor(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    while (drawn_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(master_, buf, sizeof(buf));
      if (n <= 0) return false;
      drawn_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Hangs up the terminal: a blocked read on the other side fails.
  void HangUp() {
    ::close(master_);
    master_ = -1;
  }
  // Everything drawn so far (no waiting beyond a short quiet period).
  std::string Drawn() {
    std::string out = std::move(drawn_);
    drawn_.clear();
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return out;
      ssize_t n = ::read(master_, buf, sizeof(buf));
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string drawn_;
};

// Runs the prompt on the terminal with `keys` typed; hangs up after 10 s so a
// missing key never blocks the test.
types::Result<PromptAnswers> RunPrompt(Terminal& term, std::string_view keys, std::string* drawn) {
  auto answers = std::async(std::launch::async, [&term] { return PromptForCredentials(term.slave(), term.slave()); });
  // Typed once the prompt is up, as a user would (everything at once, as a paste).
  EXPECT_TRUE(term.WaitFor("Email"));
  term.Type(keys);
  if (answers.wait_for(std::chrono::seconds(10)) != std::future_status::ready) term.HangUp();
  types::Result<PromptAnswers> result = answers.get();
  *drawn = term.Drawn();
  return result;
}

TEST(PromptTest, AnswersAreReadWithMaskedPassword) {
  struct Case {
    const char* name;
    std::string keys;
    std::string email, password;
    std::string stars;  // the password as drawn
  };
  const Case cases[] = {
      {"plain", "jane@example.com\rs3cret\r", "jane@example.com", "s3cret", "******"},
      {"line feed ends too", "a@b\nxy\n", "a@b", "xy", "**"},
      {"backspace and delete", "jx\x7f" "ane\rpaz\bss\r", "jane", "pass", "****"},
      {"backspace on empty line", "\x7f\x7f" "a\r\x7fp\r", "a", "p", "*"},
      {"arrow keys are ignored", "ab\x1b[Dc\r\x1bOAp\r", "abc", "p", "*"},
      {"other control keys are ignored", "a\x01\x15" "b\rp\x0bw\r", "ab", "pw", "**"},
      {"empty answers", "\r\r", "", "", ""},
      {"several bytes per character", "j\xc3\xa4n\rp\xc3\xa4\xe2\x82\xac\x7f\r", "j\xc3\xa4n", "p\xc3\xa4", "**"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term;
    std::string drawn;
    types::Result<PromptAnswers> answers = RunPrompt(term, c.keys, &drawn);
    ASSERT_TRUE(answers.ok()) << answers.error().Text();
    EXPECT_EQ(answers->email, c.email);
    EXPECT_EQ(answers->password, c.password);
    // Bold label after the marker, faint redraw with the answer.
    EXPECT_THAT(drawn, HasSubstr("?\x1b[0m \x1b[1mEmail\x1b[0m: "));
    EXPECT_THAT(drawn, HasSubstr("\x1b[2mEmail: " + c.email + "\x1b[0m"));
    EXPECT_THAT(drawn, HasSubstr("\x1b[1mPassword\x1b[0m: "));
    EXPECT_THAT(drawn, HasSubstr("\x1b[2mPassword: " + c.stars + "\x1b[0m"));
    if (c.password.size() >= 3) {
      EXPECT_THAT(drawn, Not(HasSubstr(c.password)));
    }
  }
}

TEST(PromptTest, InterruptionsFailWithTheirKey) {
  struct Case {
    const char* name;
    std::string keys;
    std::string error;
  };
  const Case cases[] = {
      {"ctrl-c in email", "jan\x03", "^C"},
      {"ctrl-c in password", "jane\rse\x03", "^C"},
      {"ctrl-d", "\x04", "^D"},
      {"ctrl-d in password", "jane\rse\x04", "^D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal term;
    termios before{};
    ASSERT_EQ(::tcgetattr(term.slave(), &before), 0);
    std::string drawn;
    types::Result<PromptAnswers> answers = RunPrompt(term, c.keys, &drawn);
    ASSERT_FALSE(answers.ok());
    EXPECT_EQ(answers.error().Text(), c.error);
    EXPECT_THAT(drawn, HasSubstr("Prompt failed " + c.error + "\r\n"));

    termios after{};
    ASSERT_EQ(::tcgetattr(term.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
  }
}

TEST(PromptTest, HungUpTerminalFailsWithoutHanging) {
  Terminal term;
  auto answers = std::async(std::launch::async, [&term] { return PromptLine(term.slave(), term.slave(), "Email", false); });
  ASSERT_TRUE(term.WaitFor("Email"));
  term.Type("ja");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  term.HangUp();
  ASSERT_EQ(answers.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(answers.get().ok());
}

TEST(PromptTest, InputThatIsNotATerminalFailsAtOnce) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  types::Result<PromptAnswers> answers = PromptForCredentials(in[0], out[1]);
  ASSERT_FALSE(answers.ok());
  EXPECT_EQ(answers.error().Text(), "unable to use the terminal: Inappropriate ioctl for device");
  ::close(out[1]);
  char buf[256];
  ssize_t n = ::read(out[0], buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "Prompt failed unable to use the terminal: Inappropriate ioctl for device\n");
  for (int fd : {in[0], in[1], out[0]}) ::close(fd);

  // A closed descriptor fails the same way.
  EXPECT_FALSE(PromptLine(in[0], -1, "Email", false).ok());
}

}  // namespace
}  // namespace pylonex::authentication
