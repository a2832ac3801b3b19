/*
 * Tests LoginClient and CleanDeepLinkToken against a local FakeHttpServer that gives one fixed
 * reply, with credentials kept in a temporary home directory. The cases check the raw request text
 * the server received, the exact error texts and their causes, whether and what was saved, and
 * that captured logs never contain a token. Each Service owns its server, directory and HTTP
 * client, and every Client() call builds a fresh LoginClient on them.
 */
#include "authentication/login.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/fake_http_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/process.h"

namespace pylonex::authentication {
namespace {

using testsupport::FakeHttpServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The store places this file under <home>/.pylonex/, as SavedFile and Saved assume.
constexpr const char* kFile = "credentials.json.local";

// One service stand-in per test, answering every request with `reply`.
struct Service {
  explicit Service(std::string reply) : server(std::move(reply)) {}
  // A new LoginClient per call, all sharing the same fake server, store location and HTTP client.
  LoginClient Client() const { return LoginClient(client, server.BaseUrl(), CredentialsStore(home.path(), kFile)); }
  std::string SavedFile() const { return ReadFile(home.path() + "/.pylonex/" + kFile); }
  // Tests only whether the file exists, so a case that must not save fails even if an empty file
  // appears.
  bool Saved() const {
    struct stat st {};
    return ::stat((home.path() + "/.pylonex/" + kFile).c_str(), &st) == 0;
  }
  // The body of the i-th recorded request: everything after the first blank line that ends the
  // headers.
  std::string Body(size_t i) const {
    std::string raw = server.Requests().at(i);
    return raw.substr(raw.find("\r\n\r\n") + 4);
  }

  TempDir home;
  FakeHttpServer server;
  // Mutable because Client() is const while LoginClient keeps a non-const reference.
  mutable httpclient::Client client;
};

std::string Ok(const std::string& body) { return FakeHttpServer::Reply(200, body); }

TEST(LoginTest, PasswordLoginSendsEscapedBodyAndSavesAnswer) {
  Service service(Ok(R"({"id":"7","name":"Jane","email":"jane@example.com","token":"tok-7","error":"","plan":"x"})"));
  testsupport::LogCapture logs;
  types::Result<std::string> token =
      service.Client().LoginWithUsernameAndPassword("a<b>&c@example.com", "p\"ss\\word");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(token.value(), "tok-7");

  ASSERT_EQ(service.server.Requests().size(), 1u);
  const std::string raw = service.server.Requests()[0];
  EXPECT_THAT(raw, ::testing::StartsWith("POST /users/login HTTP/1.1\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_EQ(service.Body(0),
            R"({"email":"a\u003cb\u003e\u0026c@example.com","password":"p\"ss\\word"})");

  EXPECT_EQ(service.SavedFile(),
            "{\n \"id\": \"7\",\n \"name\": \"Jane\",\n \"email\": \"jane@example.com\",\n"
            " \"token\": \"tok-7\",\n \"error\": \"\"\n}");
  EXPECT_TRUE(logs.Has(log::Level::kTrace, "Status Code:200"));
  EXPECT_TRUE(logs.Has(log::Level::kTrace, "USERJanejane@example.com"));
  EXPECT_THAT(logs.Text(), Not(HasSubstr("tok-7")));
}

TEST(LoginTest, AnswersAreClassifiedByStatusAndBody) {
  struct Case {
    const char* name;
    std::string reply;
    std::string password_error;  // "" success, "*" any error
    std::string token_error;
    bool unauthorized;
    bool saved;  // by the password login
  };
  // 1100 KiB, above the 1 MiB answer cap, so reading the body fails whether the status is 200 or
  // 500.
  const std::string big(1100 * 1024, 'x');
  const Case cases[] = {
      {"401", FakeHttpServer::Reply(401, R"({"error":"Unauthorized"})"),
       "Unable to login with username and password: Unauthorized.",
       "Unable to login with given token: Unauthorized.", true, false},
      {"500 oops", FakeHttpServer::Reply(500, "oops"),
       "An error occurred when logging in with username and password: oops",
       "An error occurred when logging in with username and password: oops", false, false},
      {"302 empty", FakeHttpServer::Reply(302, ""),
       "An error occurred when logging in with username and password: ",
       "An error occurred when logging in with username and password: ", false, false},
      {"200 malformed", Ok(R"({"id": "1", "name": )"), "*", "*", false, false},
      {"200 wrong type", Ok(R"({"id": 1})"), "*", "*", false, false},
      {"200 error member", Ok(R"({"id":"","token":"t","error":"account suspended"})"), "account suspended",
       "account suspended", false, false},
      {"200 empty token", Ok(R"({"id":"1","name":"n","email":"e","token":""})"), "", "", false, true},
      {"200 too large", Ok(R"({"id":")" + big + R"("})"), "*", "*", false, false},
      {"500 too large", FakeHttpServer::Reply(500, big),
       "*", "*", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service service(c.reply);
    testsupport::LogCapture logs;
    types::Result<std::string> token = service.Client().LoginWithUsernameAndPassword("e", "p");
    types::Result<types::UserResponse> user = service.Client().LoginWithToken("some-token");
    // Runs the same checks on both results; a successful result contributes a default Error so the
    // tuple types match.
    for (auto [ok, err, expected] : {std::tuple{token.ok(), token.ok() ? types::Error() : token.error(), c.password_error},
                                     std::tuple{user.ok(), user.ok() ? types::Error() : user.error(), c.token_error}}) {
      if (expected.empty()) {
        EXPECT_TRUE(ok) << err.Text();
      } else {
        ASSERT_FALSE(ok);
        if (expected != "*") {
          EXPECT_EQ(err.Text(), expected);
        }
        // Only the 401 case carries UnauthorizedError; NoCredentialsError comes from
        // GetLoginCredentials alone, which is not called here.
        EXPECT_EQ(err.Is(types::UnauthorizedError()), c.unauthorized);
        EXPECT_FALSE(err.Is(types::NoCredentialsError()));
      }
    }
    // The one successful case, "200 empty token", returns the empty token it saved.
    if (c.password_error.empty()) {
      EXPECT_EQ(token.value(), "");
    }
    EXPECT_EQ(service.Saved(), c.saved);
    // The token sent in the header must never appear in any log line.
    EXPECT_THAT(logs.Text(), Not(HasSubstr("some-token")));
  }
}

// A 503 with an oversized body fails to read, and unexpectedStatus wraps that read error with the
// password-login prefix even though LoginWithToken was called.
TEST(LoginTest, LargeUnexpectedAnswerIsAWrappedReadFailure) {
  Service service(FakeHttpServer::Reply(503, std::string(1100 * 1024, 'x')));
  types::Result<types::UserResponse> user = service.Client().LoginWithToken("t");
  ASSERT_FALSE(user.ok());
  EXPECT_THAT(user.error().Text(), ::testing::StartsWith("Unable to login with username and password: "));
}

TEST(LoginTest, TokenCheckSendsBearerTokenAndReturnsAccount) {
  // This answer spells "ID" and "Name" in capitals, and the test expects them decoded all the
  // same.
  Service service(Ok(R"({"ID":"9","Name":"Jo","email":"jo@example.com","error":""})"));
  types::Result<types::UserResponse> user = service.Client().LoginWithToken("abc.def");
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->ID, "9");
  EXPECT_EQ(user->Name, "Jo");
  EXPECT_EQ(user->Email, "jo@example.com");
  ASSERT_EQ(service.server.Requests().size(), 1u);
  EXPECT_THAT(service.server.Requests()[0], ::testing::StartsWith("GET /users/me HTTP/1.1\r\n"));
  EXPECT_THAT(service.server.Requests()[0], HasSubstr("\r\nAuthorization: Bearer abc.def\r\n"));
}

TEST(LoginTest, NoAnswerIsReturnedUnchanged) {
  // Takes the port of a server that is then destroyed, so connecting to it is refused.
  int port = 0;
  {
    FakeHttpServer closed("");
    port = closed.port();
  }  // nothing listens there any more
  TempDir home;
  httpclient::Client client;
  LoginClient login(client, "http://127.0.0.1:" + std::to_string(port), CredentialsStore(home.path(), kFile));
  testsupport::LogCapture logs;
  types::Result<std::string> token = login.LoginWithUsernameAndPassword("e", "p");
  ASSERT_FALSE(token.ok());
  EXPECT_FALSE(token.error().Is(types::UnauthorizedError()));
  // A transport failure comes back without an inner cause, unlike the 401 and read-failure paths.
  EXPECT_FALSE(token.error().Inner());  // not wrapped
  // Nothing was saved in this home, so the store read fails and becomes NoCredentialsError before
  // any request.
  types::Result<types::LoginResponse> saved = login.GetLoginCredentials();
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Text(), "Error getting user credentials: No Credentials Found.");
  EXPECT_TRUE(saved.error().Is(types::NoCredentialsError()));
}

TEST(LoginTest, SavedLoginIsCheckedWithTheService) {
  {
    Service refused(FakeHttpServer::Reply(401, ""));
    // Save returns an Error that tests false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(CredentialsStore(refused.home.path(), kFile).Save({"1", "n", "old@example.com", "saved-tok", ""}));
    types::Result<types::LoginResponse> r = refused.Client().GetLoginCredentials();
    ASSERT_FALSE(r.ok());
    // Two layers of wrapping: GetLoginCredentials' prefix over LoginWithToken's 401 text, with
    // UnauthorizedError still found underneath.
    EXPECT_EQ(r.error().Text(), "Error logging in with token: Unable to login with given token: Unauthorized.");
    EXPECT_TRUE(r.error().Is(types::UnauthorizedError()));
  }
  {
    Service accepted(Ok(R"({"id":"2","name":"New","email":"new@example.com"})"));
    ASSERT_FALSE(CredentialsStore(accepted.home.path(), kFile).Save({"1", "n", "old@example.com", "saved-tok", ""}));
    types::Result<types::LoginResponse> r = accepted.Client().GetLoginCredentials();
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->ID, "2");
    EXPECT_EQ(r->Name, "New");
    EXPECT_EQ(r->Email, "new@example.com");
    EXPECT_EQ(r->Token, "saved-tok");
    EXPECT_EQ(r->Error, "");
    EXPECT_THAT(accepted.server.Requests().at(0), HasSubstr("Authorization: Bearer saved-tok\r\n"));
  }
  {
    Service unused(Ok("{}"));
    types::Result<types::LoginResponse> r = unused.Client().GetLoginCredentials();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "Error getting user credentials: No Credentials Found.");
    // Without a saved file no request is made at all.
    EXPECT_TRUE(unused.server.Requests().empty());
  }
}

TEST(LoginTest, DeepLinkTokenIsCleanedUp) {
  struct Case {
    std::string link;
    std::string token;  // expected token, or the error text after "!"
  };
  // Escapes are decoded before the scheme is removed, "+" decodes to a space, and a malformed or
  // truncated escape gives an empty token rather than an error.
  const Case cases[] = {
      {"pylonex://abc123/", "abc123"},
      {"pylonex://abc123", "abc123"},
      {"abc123", "abc123"},
      {"pylonex%3A%2F%2Fabc123%2F", "abc123"},
      {"pylonex%3a%2f%2fabc123", "abc123"},
      {"pylonex:///abc/123//", "abc123"},
      {"pylonex://pylonex://abc", "abc"},
      {"pylonex://a+b", "a b"},
      {"pylonex://a%20b", "a b"},
      {"pylonex://abc:def", "!More arguments than expected in the split token"},
      {"pylonex://abc%3Adef/", "!More arguments than expected in the split token"},
      {"http://abc", "!More arguments than expected in the split token"},
      {"pylonex://abc%zz", ""},
      {"pylonex://abc%4", ""},
      {"pylonex://abc%", ""},
      {"", ""},
      {"--email", "--email"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    types::Result<std::string> token = CleanDeepLinkToken(c.link);
    if (!c.token.empty() && c.token[0] == '!') {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().Text(), c.token.substr(1));
    } else {
      ASSERT_TRUE(token.ok()) << token.error().Text();
      EXPECT_EQ(token.value(), c.token);
    }
  }
}

TEST(LoginTest, DeepLinkTokenIsCheckedAndSaved) {
  Service service(Ok(R"({"id":"3","name":"Deep","email":"deep@example.com","error":""})"));
  testsupport::LogCapture logs;
  // The trailing slash is removed, leaving "link-tok", which is both sent as the bearer token and
  // written to the file.
  types::Result<std::string> token = service.Client().ValidateCredentialsAndSaveToken("pylonex://link-tok/");
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_EQ(token.value(), "link-tok");
  EXPECT_THAT(service.server.Requests().at(0), HasSubstr("Authorization: Bearer link-tok\r\n"));
  EXPECT_EQ(service.SavedFile(),
            "{\n \"id\": \"3\",\n \"name\": \"Deep\",\n \"email\": \"deep@example.com\",\n"
            " \"token\": \"link-tok\",\n \"error\": \"\"\n}");
  // Not even the trace that announces the deep link logs the token.
  EXPECT_THAT(logs.Text(), Not(HasSubstr("link-tok")));
}

TEST(LoginTest, BadDeepLinksSendNothingAndSaveNothing) {
  Service service(Ok(R"({"id":"3"})"));
  // The colon is refused by CleanDeepLinkToken; the decoded CR LF and NUL are refused by the
  // header check, so none of the three reaches the server.
  for (const std::string link : {"pylonex://a:b", "pylonex://a%0D%0AHost%20evil/", "pylonex://%00"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(service.Client().ValidateCredentialsAndSaveToken(link).ok());
  }
  EXPECT_TRUE(service.server.Requests().empty());
  EXPECT_FALSE(service.Saved());

  Service refused(FakeHttpServer::Reply(401, ""));
  // A malformed escape empties the token, which is still sent as "Bearer " with nothing after it;
  // the 401 it draws is reported as unauthorized and nothing is saved.
  types::Result<std::string> token = refused.Client().ValidateCredentialsAndSaveToken("pylonex://x%zz");
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Is(types::UnauthorizedError()));
  EXPECT_THAT(refused.server.Requests().at(0), HasSubstr("Authorization: Bearer \r\n"));
  EXPECT_FALSE(refused.Saved());
}

}  // namespace
}  // namespace pylonex::authentication
