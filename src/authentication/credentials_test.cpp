/*
 * Tests CredentialsStore against temporary home directories. They cover how Load classifies each
 * kind of file content, the directories and files it creates and their modes, the exact indented
 * output and escaping of Save, truncation of a longer file, separation of environments, an unknown
 * or blocked home, and HomeDirectory reading $HOME. The fixture pins the file-creation mask so the
 * expected modes do not depend on the test runner's environment.
 */
#include "authentication/credentials.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "testsupport/process.h"

namespace pylonex::authentication {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Permissions are checked against a known file-creation mask.
class CredentialsTest : public ::testing::Test {
 protected:
  // A 022 mask removes no bits from 0744 or 0600, so the modes the store requests appear
  // unchanged; TearDown restores the caller's mask.
  void SetUp() override { saved_mask_ = ::umask(022); }
  void TearDown() override { ::umask(saved_mask_); }

  CredentialsStore Store(const std::string& file = "credentials.json.local") const {
    return CredentialsStore(home_.path(), file);
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // Drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }

  TempDir home_;
  mode_t saved_mask_ = 0;
};

TEST_F(CredentialsTest, ReadingClassifiesFileContent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no directory and no file
    std::string error;                   // empty: success
    bool no_credentials;
    std::string email, token;
  };
  // A "*" error accepts any error text. "missing" and "empty" give the same message because Load
  // first creates the missing file empty; "null" and "{}" decode but carry no token.
  const Case cases[] = {
      {"missing", std::nullopt, "credentials file is empty: No Credentials Found.", true, "", ""},
      {"empty", "", "credentials file is empty: No Credentials Found.", true, "", ""},
      {"empty object", "{}", "User has no saved credentials: No Credentials Found.", true, "", ""},
      {"null", "null", "User has no saved credentials: No Credentials Found.", true, "", ""},
      {"not json", "hello", "*", false, "", ""},
      {"wrong type", R"({"token": 5})", "*", false, "", ""},
      {"truncated", R"({"token": "abc)", "*", false, "", ""},
      {"token only", R"({"token":"t-1"})", "", false, "", "t-1"},
      {"any case, extra keys", R"({"EMAIL":"a@b.c","Token":"t-2","plan":{"x":[1]}})", "", false, "a@b.c", "t-2"},
      {"full record", "{\n \"id\": \"1\",\n \"name\": \"N\",\n \"email\": \"e@x\",\n \"token\": \"t-3\",\n \"error\": \"\"\n}",
       "", false, "e@x", "t-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own home, so a file created by one case cannot affect the next.
    TempDir home;
    CredentialsStore store(home.path(), "credentials.json");
    if (c.content) {
      ASSERT_EQ(::mkdir(store.Directory().c_str(), 0700), 0);
      WriteFile(store.Path(), *c.content);
    }
    SavedCredentials saved = store.Load();
    if (c.error.empty()) {
      EXPECT_FALSE(saved.error) << saved.error.Text();
    } else if (c.error == "*") {
      EXPECT_TRUE(saved.error);
    } else {
      EXPECT_EQ(saved.error.Text(), c.error);
    }
    EXPECT_EQ(saved.error.Is(types::NoCredentialsError()), c.no_credentials);
    EXPECT_EQ(saved.email, c.email);
    EXPECT_EQ(saved.token, c.token);
  }
}

TEST_F(CredentialsTest, ReadingCreatesDirectoryAndEmptyFile) {
  CredentialsStore store = Store();
  EXPECT_TRUE(store.Load().error.Is(types::NoCredentialsError()));
  // Both the directory and the file are created by Load itself, and their modes match the
  // constants because of the fixed mask.
  EXPECT_EQ(Mode(store.Directory()), 0744u);
  EXPECT_EQ(Mode(store.Path()), 0600u);
  EXPECT_EQ(ReadFile(store.Path()), "");
}

TEST_F(CredentialsTest, SaveWritesIndentedRecordWithPrivatePermissions) {
  CredentialsStore store = Store();
  types::LoginResponse record{"id<1>", "Jane & Co", "jane@example.com", "tok\"en", ""};
  testsupport::LogCapture logs;
  ASSERT_FALSE(store.Save(record));
  EXPECT_EQ(ReadFile(store.Path()),
            "{\n"
            " \"id\": \"id\\u003c1\\u003e\",\n"
            " \"name\": \"Jane \\u0026 Co\",\n"
            " \"email\": \"jane@example.com\",\n"
            " \"token\": \"tok\\\"en\",\n"
            " \"error\": \"\"\n"
            "}");
  EXPECT_EQ(Mode(store.Directory()), 0744u);
  EXPECT_EQ(Mode(store.Path()), 0600u);
  EXPECT_TRUE(logs.Has(log::Level::kTrace, "Wrote credentials to disk"));
  // The token must not appear anywhere in the captured log text.
  EXPECT_THAT(logs.Text(), ::testing::Not(::testing::HasSubstr("tok\"en")));

  SavedCredentials saved = store.Load();
  EXPECT_FALSE(saved.error);
  EXPECT_EQ(saved.email, "jane@example.com");
  EXPECT_EQ(saved.token, "tok\"en");
}

TEST_F(CredentialsTest, SaveReplacesLongerFileAndKeepsItsPermissions) {
  CredentialsStore store = Store();
  ASSERT_EQ(::mkdir(store.Directory().c_str(), 0700), 0);
  // A 5000-byte file longer than the new record checks that no tail of the old content remains.
  // The 0640 and 0700 modes check that existing entries keep their permissions.
  WriteFile(store.Path(), std::string(5000, 'x'));
  ASSERT_EQ(::chmod(store.Path().c_str(), 0640), 0);

  ASSERT_FALSE(store.Save({"", "", "", "t", ""}));
  EXPECT_EQ(ReadFile(store.Path()),
            "{\n \"id\": \"\",\n \"name\": \"\",\n \"email\": \"\",\n \"token\": \"t\",\n \"error\": \"\"\n}");
  EXPECT_EQ(Mode(store.Path()), 0640u);
  EXPECT_EQ(Mode(store.Directory()), 0700u);
}

TEST_F(CredentialsTest, EnvironmentsUseTheirOwnFiles) {
  CredentialsStore staging = Store("credentials.json.staging");
  CredentialsStore production = Store("credentials.json");
  EXPECT_EQ(staging.Path(), home_.path() + "/.pylonex/credentials.json.staging");
  ASSERT_FALSE(staging.Save({"1", "n", "e", "staging-token", ""}));
  // The staging save must not produce a production record; the production Load still sees no
  // credentials.
  SavedCredentials saved = production.Load();
  EXPECT_TRUE(saved.error.Is(types::NoCredentialsError()));
  EXPECT_EQ(staging.Load().token, "staging-token");
}

TEST_F(CredentialsTest, UnknownOrUnusableHomeFailsCleanly) {
  testsupport::LogCapture logs;
  // A store built from an error fails every operation with that same error text.
  CredentialsStore nowhere(types::Error::New("$HOME is not defined"), "credentials.json");
  EXPECT_EQ(nowhere.Save({"", "", "", "t", ""}).Text(), "$HOME is not defined");
  EXPECT_EQ(nowhere.Load().error.Text(), "$HOME is not defined");

  // A home that is a plain file: neither the directory nor the file can exist.
  WriteFile(home_.Join("file"), "x");
  CredentialsStore blocked(home_.Join("file"), "credentials.json");
  // Home is a regular file, so stat on <home>/.pylonex fails with an error other than ENOENT and
  // Save returns it. Load then fails at its read-only open, which logs "Why did this happen"
  // directly followed by "open ".
  EXPECT_TRUE(blocked.Save({"", "", "", "t", ""}));
  SavedCredentials saved = blocked.Load();
  EXPECT_TRUE(saved.error);
  EXPECT_FALSE(saved.error.Is(types::NoCredentialsError()));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Why did this happenopen "));
}

TEST_F(CredentialsTest, HomeDirectoryComesFromHome) {
  const char* old = std::getenv("HOME");
  // HOME is restored at the end, or unset again if it was unset before, so later tests see the
  // original environment.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(HomeDirectory().value(), "/home/u");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(HomeDirectory().error().Text(), "$HOME is not defined");
  if (old) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace pylonex::authentication
