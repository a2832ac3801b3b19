/*
 * Implements the login calls declared in login.h over an injected HTTP client and credentials
 * store. Each REST method builds one request, sends it with the stored options and sorts the
 * answer by status: 401 becomes a wrapped UnauthorizedError, any other non-200 goes through
 * unexpectedStatus, and a 200 is decoded and checked for the service's own error text before the
 * store is touched. The password and deep-link paths save a LoginResponse only after all checks
 * pass. GetLoginCredentials reads the store first and reuses LoginWithToken to check the saved
 * token.
 */
#include "authentication/login.h"

#include <utility>
#include <vector>

#include "sysconfig/config.h"
#include "types/json.h"
#include "utils/log.h"
#include "utils/utils.h"

namespace pylonex::authentication {
namespace {

using types::Error;

// Also used by unexpectedStatus, which serves both the password and the token login.
constexpr std::string_view kPasswordLoginFailed = "Unable to login with username and password";
constexpr std::string_view kTokenLoginFailed = "Unable to login with given token";

void removeAll(std::string& text, std::string_view what) {
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

// The error of a status other than 200 and 401: the body's text, or the
// failure to read it.
Error unexpectedStatus(const httpclient::Response& response) {
  // A body that could not be read, such as one over the size cap, keeps its read error as the
  // cause behind the password-login prefix.
  if (response.body_error) return Error::Wrap(response.body_error, std::string(kPasswordLoginFailed));
  // E.g. status 500 with body "oops" gives "An error occurred when logging in with username and
  // password: oops"; an empty body leaves nothing after the colon.
  return Error::New(log::Format("An error occurred when logging in with username and password: %v", {response.body}));
}

// The record of a 200 answer; a body that cannot be read or decoded is logged
// and returned as the error.
template <typename Record>
types::Result<Record> decodeAnswer(const httpclient::Response& response,
                                   types::Result<Record> (*decode)(std::string_view)) {
  if (response.body_error) {
    log::Error(response.body_error);
    return response.body_error;
  }
  types::Result<Record> record = decode(response.body);
  if (!record.ok()) log::Error(record.error());
  return record;
}

// The service's own "error" text, as an error of exactly that text.
Error serviceError(const std::string& text) {
  // An empty text yields the default Error, which tests false, so the if-initializers at the call
  // sites carry on.
  if (text.empty()) return Error();
  log::Error("Failed to login: ", text);
  return Error::New(text);
}

// Rejects ASCII control bytes other than tab, and DEL; printable characters and bytes at or above
// 0x80 pass.
bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

types::Result<std::string> CleanDeepLinkToken(std::string_view link) {
  std::string text = utils::QueryUnescape(link).value_or(std::string());
  removeAll(text, kDeepLinkScheme);
  removeAll(text, "/");
  if (text.find(':') != std::string::npos) {
    return Error::New("More arguments than expected in the split token");
  }
  return text;
}

LoginClient::LoginClient()
    : LoginClient(httpclient::DefaultClient(), sysconfig::GetConfig().APIURL, CredentialsStore::Default()) {}

LoginClient::LoginClient(httpclient::Client& http, std::string api_url, CredentialsStore store,
                         httpclient::Options options)
    : http_(http), api_url_(std::move(api_url)), store_(std::move(store)), options_(std::move(options)) {}

types::Result<std::string> LoginClient::LoginWithUsernameAndPassword(const std::string& username,
                                                                     const std::string& password) const {
  httpclient::Request request;
  request.method = "POST";
  request.url = api_url_ + "/users/login";
  request.headers = {{"Content-Type", "application/json"}};
  // Both values go through JsonQuote, so quotes, backslashes and characters such as "<" are
  // escaped inside the JSON body.
  request.body = "{\"email\":" + types::JsonQuote(username) + ",\"password\":" + types::JsonQuote(password) + "}";

  types::Result<httpclient::Response> answer = http_.Do(request, options_);
  if (!answer.ok()) {
    log::Error(answer.error());
    return answer.error();
  }
  const httpclient::Response& response = answer.value();
  log::Trace("Status Code:", response.status);

  // Only 401 gets the UnauthorizedError cause, which is how callers tell a refused login apart.
  if (response.status == 401) return Error::Wrap(types::UnauthorizedError(), std::string(kPasswordLoginFailed));
  if (response.status != 200) return unexpectedStatus(response);

  types::Result<types::LoginResponse> login = decodeAnswer(response, types::DecodeLoginResponse);
  if (!login.ok()) return login.error();
  // Only name and email are traced; the token stays out of the log.
  log::Trace("USER", login->Name, login->Email);
  // Checked before saving, so a 200 carrying an "error" text leaves the store untouched.
  if (Error err = serviceError(login->Error)) return err;
  // The whole answer is saved, even with an empty token; a failed save fails the login.
  if (Error err = store_.Save(login.value())) {
    log::Error(err);
    return err;
  }
  return login->Token;
}

types::Result<types::UserResponse> LoginClient::LoginWithToken(const std::string& token) const {
  httpclient::Request request;
  request.method = "GET";
  request.url = api_url_ + "/users/me";
  request.headers = {{"Authorization", "Bearer " + token}};

  // A token from a deep link may hold decoded control characters; they must
  // never reach the request as extra header lines.
  types::Result<httpclient::Response> answer =
      validHeaderValue(request.headers[0].second)
          ? http_.Do(request, options_)
          : types::Result<httpclient::Response>(Error::New("invalid header field value for \"Authorization\""));
  if (!answer.ok()) {
    log::Error(answer.error());
    return answer.error();
  }
  const httpclient::Response& response = answer.value();

  if (response.status == 401) return Error::Wrap(types::UnauthorizedError(), std::string(kTokenLoginFailed));
  if (response.status != 200) return unexpectedStatus(response);

  types::Result<types::UserResponse> user = decodeAnswer(response, types::DecodeUserResponse);
  if (!user.ok()) return user.error();
  if (Error err = serviceError(user->Error)) return err;
  return user;
}

types::Result<types::LoginResponse> LoginClient::GetLoginCredentials() const {
  SavedCredentials saved = store_.Load();
  if (saved.error) {
    // Whatever went wrong with the file counts as "nothing saved".
    log::Error(saved.error);
    return Error::Wrap(types::NoCredentialsError(), "Error getting user credentials");
  }
  // The check's error is wrapped but kept as the cause, so a 401 still tests as UnauthorizedError.
  types::Result<types::UserResponse> user = LoginWithToken(saved.token);
  if (!user.ok()) {
    log::Error(user.error());
    return Error::Wrap(user.error(), "Error logging in with token");
  }
  // Account details come from the service's answer while the token is the saved one; the error
  // text is empty because LoginWithToken has already passed serviceError.
  return types::LoginResponse{user->ID, user->Name, user->Email, saved.token, ""};
}

types::Result<std::string> LoginClient::ValidateCredentialsAndSaveToken(const std::string& link) const {
  types::Result<std::string> token = CleanDeepLinkToken(link);
  if (!token.ok()) return token.error();
  log::Trace("Received a login token from a deep link");

  types::Result<types::UserResponse> user = LoginWithToken(token.value());
  if (!user.ok()) {
    log::Error(user.error());
    return user.error();
  }
  // Written only after the service accepted the token, pairing it with the account the service
  // reported.
  if (Error err = store_.Save(types::LoginResponse{user->ID, user->Name, user->Email, token.value(), ""})) {
    log::Error(err);
    return err;
  }
  return token;
}

// Each wrapper builds a new production LoginClient, reading the config and the default store on
// every call.
types::Result<std::string> LoginWithUsernameAndPassword(const std::string& username, const std::string& password) {
  return LoginClient().LoginWithUsernameAndPassword(username, password);
}

types::Result<types::UserResponse> LoginWithToken(const std::string& token) {
  return LoginClient().LoginWithToken(token);
}

types::Result<types::LoginResponse> GetLoginCredentials() { return LoginClient().GetLoginCredentials(); }

types::Result<std::string> ValidateCredentialsAndSaveToken(const std::string& link) {
  return LoginClient().ValidateCredentialsAndSaveToken(link);
}

}  // namespace pylonex::authentication
