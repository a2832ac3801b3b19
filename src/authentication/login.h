#pragma once
// The login client: REST calls that turn an e-mail address and password, a
// saved token or a deep-link token into a verified login token.
//
// Outcomes are told apart by the innermost cause of the error:
// types::UnauthorizedError() (the service answered 401), types::NoCredentialsError()
// (GetLoginCredentials only: nothing usable is saved), anything else (no answer,
// an unexpected status, a malformed answer, an "error" text from the service, a
// failure to save). Nothing here retries. The token is never logged.
//
// All operations block on the network and are safe to call from several
// threads at once (they keep no state between calls).

#include <string>
#include <string_view>

#include "authentication/credentials.h"
#include "httpclient/client.h"
#include "types/records.h"
#include "types/result.h"

namespace pylonex::authentication {

// Scheme of the deep links that hand a login token to the program.
inline constexpr std::string_view kDeepLinkScheme = "pylonex://";

// The token inside a deep link: query-unescapes the text (a malformed escape
// gives the empty text), removes every "pylonex://" and every "/", and fails
// with "More arguments than expected in the split token" when a ":" is left.
types::Result<std::string> CleanDeepLinkToken(std::string_view link);

// The REST calls against one API base URL, with the saved login in `store`.
class LoginClient {
 public:
  // Production: the default HTTP client, the environment's API URL, the
  // default credentials store, REST options (answers capped at 1 MiB).
  LoginClient();
  LoginClient(httpclient::Client& http, std::string api_url, CredentialsStore store,
              httpclient::Options options = httpclient::RestOptions());

  // POST <api>/users/login. Returns the token (possibly empty) after saving the
  // answer. 401: "Unable to login with username and password: Unauthorized.".
  types::Result<std::string> LoginWithUsernameAndPassword(const std::string& username,
                                                          const std::string& password) const;

  // GET <api>/users/me with "Authorization: Bearer <token>".
  // 401: "Unable to login with given token: Unauthorized.".
  types::Result<types::UserResponse> LoginWithToken(const std::string& token) const;

  // The saved token, checked with the service. Every reading problem becomes
  // "Error getting user credentials: No Credentials Found."; a failed check is
  // wrapped with "Error logging in with token" (its cause kept).
  types::Result<types::LoginResponse> GetLoginCredentials() const;

  // Checks a deep-link token with the service and saves it with the account's
  // details. Returns the cleaned token.
  types::Result<std::string> ValidateCredentialsAndSaveToken(const std::string& link) const;

 private:
  httpclient::Client& http_;
  std::string api_url_;
  CredentialsStore store_;
  httpclient::Options options_;
};

// The operations on a production LoginClient.
types::Result<std::string> LoginWithUsernameAndPassword(const std::string& username, const std::string& password);
types::Result<types::UserResponse> LoginWithToken(const std::string& token);
types::Result<types::LoginResponse> GetLoginCredentials();
types::Result<std::string> ValidateCredentialsAndSaveToken(const std::string& link);

}  // namespace pylonex::authentication
