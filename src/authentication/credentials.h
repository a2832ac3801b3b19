#pragma once
// The saved login: one small JSON file, <home>/.pylonex/<file name>, holding the
// account's id, name, e-mail address and login token. The file name depends on
// the environment ("credentials.json", "credentials.json.staging",
// "credentials.json.local"), so logins of different environments never mix.
//
// Only the main task reads or writes the file; no locking is done.

#include <optional>
#include <string>

#include "types/records.h"
#include "types/result.h"

namespace pylonex::authentication {

// Name of the credentials directory inside the home directory.
inline constexpr const char* kCredentialsDir = ".pylonex";
// Permissions requested when creating (the file-creation mask applies on top).
inline constexpr unsigned kCredentialsDirMode = 0744;
inline constexpr unsigned kCredentialsFileMode = 0600;
// Reading stops after this many bytes; a longer file then fails to decode.
inline constexpr size_t kMaxCredentialsFileBytes = 1 << 20;

// The home directory of the user running the process: $HOME. Fails with
// "$HOME is not defined" when it is unset or empty.
types::Result<std::string> HomeDirectory();

// What GetLoginCredentialsFromDisk returns: an error, or the saved e-mail
// address and token (both empty on error).
struct SavedCredentials {
  types::Error error;
  std::string email;
  std::string token;
};

// Where the file lives. `home` empty (nullopt) means the home directory is
// unknown, and every operation fails with `home_error`.
class CredentialsStore {
 public:
  CredentialsStore(types::Result<std::string> home, std::string file_name);
  // $HOME and the configured environment's file name, read at each call.
  static CredentialsStore Default();

  // <home>/.pylonex and <home>/.pylonex/<file name>; empty when home is unknown.
  std::string Directory() const;
  std::string Path() const;

  // Replaces the whole file with `credentials` in the indented layout,
  // creating the directory (0744) and the file (0600) when missing. An existing
  // file keeps its permissions. Failures are logged at error level and
  // returned.
  types::Error Save(const types::LoginResponse& credentials) const;

  // Reads the saved e-mail address and token. A missing file is created empty.
  // Errors: "credentials file is empty: No Credentials Found.", "User has no
  // saved credentials: No Credentials Found." (cause NoCredentialsError), or a
  // decoding or file-system error.
  SavedCredentials Load() const;

 private:
  std::optional<std::string> home_;
  types::Error home_error_;
  std::string file_name_;
};

// The two operations on the default store.
types::Error SaveCredentials(const types::LoginResponse& credentials);
SavedCredentials GetLoginCredentialsFromDisk();

}  // namespace pylonex::authentication
