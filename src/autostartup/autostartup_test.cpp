/*
 * Tests the autostart code through its public functions. They cover directory selection and path
 * cleaning, C-style quoting of command elements, exact entry text with and without icon and
 * arguments, and file and directory modes under a fixed umask. They also check that
 * StartAppOnLogin logs failures instead of returning them and that Registrar goes through an
 * enable and disable cycle.
 */
#include "autostartup/autostartup.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "testsupport/process.h"

namespace pylonex::autostartup {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// Returns the permission bits including setuid, setgid and sticky, or 0 when the path does not
// exist, which the tests use to assert absence.
unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AutostartTest, DirectoryFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string dir;  // "!" + error text
  };
  const Case cases[] = {
      {"/tmp/cfg", "/home/u", "/tmp/cfg/autostart"},
      {nullptr, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"/tmp/cfg/", nullptr, "/tmp/cfg/autostart"},
      {"/a//./b/../c", nullptr, "/a/c/autostart"},
      {nullptr, "/home/u/", "/home/u/.config/autostart"},
      {nullptr, "/", "/.config/autostart"},
      {"", "", "!Unable to find the autostart directory: $HOME is not defined"},
      {nullptr, nullptr, "!Unable to find the autostart directory: $HOME is not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    types::Result<std::string> dir = AutostartDirectory(c.xdg, c.home);
    // A leading '!' marks an expected failure, and the rest of the string is the expected error
    // text.
    if (c.dir[0] == '!') {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().Text(), c.dir.substr(1));
    } else {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(dir.value(), c.dir);
    }
  }
  // CleanPath edge cases: empty input, a leading ".." kept in a relative path, and ".." at the
  // root dropped.
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/../x"), "/x");
}

TEST(AutostartTest, ExecArgumentsAreQuotedTheCWay) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  const Case cases[] = {
      {"/opt/node/pylonex-node", R"("/opt/node/pylonex-node")"},
      {"/opt/my node/a\"b", R"("/opt/my node/a\"b")"},
      {"C:\\x", R"("C:\\x")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("a\x01z\x7f", 4), R"("a\x01z\x7f")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xc3\x28", R"("\xc3(")"},            // a broken sequence: the byte, then the rest
      {"/home/j\xc3\xbcrgen/n\xc3\xb6" "de", "\"/home/j\xc3\xbcrgen/n\xc3\xb6" "de\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},  // printable: kept
      {"\xc2\x85", R"("\u0085")"},
      {"a\xe2\x80\xa8" "b", R"("a\u2028b")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(QuoteExecArgument(c.arg), c.quoted);
  }
}

TEST(AutostartTest, EntryHasFiveLinesWithoutIcon) {
  App app{"PylonexNode", "Pylonex Node", {"/opt/node/pylonex-node"}, ""};
  EXPECT_EQ(DesktopEntry(app),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Pylonex Node\n"
            "Exec=\"/opt/node/pylonex-node\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  app.Exec.push_back("--server");
  app.Icon = "pylonex";
  EXPECT_EQ(DesktopEntry(app),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Pylonex Node\n"
            "Exec=\"/opt/node/pylonex-node\" \"--server\"\n"
            "Icon=pylonex\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartTest, StartAppOnLoginWritesAndRefreshesTheEntry) {
  // A fixed umask of 022 makes the expected modes 0755 and 0644 predictable; the previous mask is
  // restored at the end.
  mode_t saved_mask = ::umask(022);
  TempDir tmp;
  // Several missing levels below the temp directory make Enable create every parent.
  const std::string dir = tmp.Join("cfg/deeper/autostart");
  const std::string file = dir + "/PylonexNode.desktop";
  {
    testsupport::LogCapture logs;
    StartAppOnLogin(std::string("/old/place/node"), dir);
    EXPECT_TRUE(logs.Has(log::Level::kTrace, "Enabling app..."));
  }
  EXPECT_EQ(ReadFile(file),
            "[Desktop Entry]\nType=Application\nName=Pylonex Node\nExec=\"/old/place/node\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The intermediate directory gets the same mode as the final one.
  EXPECT_EQ(Mode(tmp.Join("cfg")), 0755u);
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(file), 0644u);

  {
    testsupport::LogCapture logs;
    // The second call finds the entry and takes the disable-and-reenable path; no error may be
    // logged, and the new Exec line carries the escaped quotes.
    StartAppOnLogin(std::string("/new \"place\"/node"), dir);
    EXPECT_TRUE(logs.Has(log::Level::kTrace, "App is already enabled, disable and reenable."));
    for (const auto& line : logs.Lines()) EXPECT_NE(line.level, log::Level::kError) << line.text;
  }
  EXPECT_EQ(ReadFile(file),
            "[Desktop Entry]\nType=Application\nName=Pylonex Node\nExec=\"/new \\\"place\\\"/node\"\n"
            "X-GNOME-Autostart-enabled=true\n");
  ::umask(saved_mask);
}

TEST(AutostartTest, FailuresAreLoggedNeverRaised) {
  TempDir tmp;
  {
    // Unknown executable: nothing happens, nothing is said.
    testsupport::LogCapture logs;
    // An Error in place of the executable: nothing is logged and the directory is not created.
    StartAppOnLogin(types::Error::New("no exe"), tmp.Join("autostart"));
    EXPECT_TRUE(logs.Lines().empty());
    EXPECT_EQ(Mode(tmp.Join("autostart")), 0u);
  }
  {
    testsupport::LogCapture logs;
    StartAppOnLogin(std::string("/x"), types::Error::New("Unable to find the autostart directory: $HOME is not defined"));
    EXPECT_TRUE(logs.Has(log::Level::kError, "Unable to find the autostart directory: $HOME is not defined"));
  }
  {
    // A regular file where a directory is needed makes mkdir fail on that component, reported as
    // "Not a directory".
    testsupport::WriteFile(tmp.Join("file"), "x");
    testsupport::LogCapture logs;
    StartAppOnLogin(std::string("/x"), tmp.Join("file/autostart"));
    EXPECT_TRUE(logs.Has(log::Level::kError, "mkdir " + tmp.Join("file") + ": Not a directory"));
  }
}

TEST(AutostartTest, RegistrarEnablesAndDisables) {
  TempDir tmp;
  Registrar registrar(App{"X", "Y", {"/bin/true"}, ""}, tmp.Join("a"));
  EXPECT_FALSE(registrar.IsEnabled());
  // EXPECT_FALSE on an Error passes when the operation succeeded, because an empty Error tests
  // false.
  EXPECT_FALSE(registrar.Enable());
  EXPECT_TRUE(registrar.IsEnabled());
  EXPECT_FALSE(registrar.Disable());
  EXPECT_FALSE(registrar.IsEnabled());
  // Once the file is gone, Disable fails with the errno text appended.
  EXPECT_EQ(registrar.Disable().Text(), "remove " + tmp.Join("a/X.desktop") + ": No such file or directory");
}

}  // namespace
}  // namespace pylonex::autostartup
