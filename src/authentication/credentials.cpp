/*
 * Stores the login record as a JSON file under <home>/.pylonex using plain POSIX file calls. A
 * store captures either the home directory or the error from looking it up, and derives the
 * directory and file paths from it. Save creates the directory if needed, truncates and rewrites
 * the file, and checks close. Load creates the directory and an empty file when missing, reads up
 * to a size cap, and sorts the result into an empty file, an undecodable file, a record without a
 * token, or e-mail plus token. The free functions build a new default store on every call.
 */
#include "authentication/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sysconfig/config.h"
#include "utils/log.h"

namespace pylonex::authentication {
namespace {

using types::Error;

// Produces messages shaped like "open <path>: <strerror text>". Callers pass errno right after the
// failing call, before anything can overwrite it.
Error systemError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + std::strerror(err));
}

// Creates the credentials directory (one level; the home directory itself is
// never created) unless it is already there.
Error ensureDirectory(const std::string& dir) {
  struct stat st {};
  // A successful stat counts as present whatever the entry is; only ENOENT leads to mkdir, and
  // other stat failures are returned. mkdir creates a single level, so a missing home fails here.
  if (::stat(dir.c_str(), &st) == 0) return Error();
  if (errno != ENOENT) return systemError("stat", dir, errno);
  if (::mkdir(dir.c_str(), kCredentialsDirMode) != 0) return systemError("mkdir", dir, errno);
  return Error();
}

// Writes all of `bytes`, retrying short writes.
Error writeAll(int fd, const std::string& path, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked, so the offset advances by n and the rest is written
    // again; EINTR is retried without advancing.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Error();
}

// Closes the descriptor on scope exit unless Close already ran; Close sets fd_ to -1 so the
// destructor does not close it a second time.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { if (fd_ >= 0) ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  // Closes now and reports the outcome (a failed close can mean lost data).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

types::Result<std::string> HomeDirectory() {
  const char* home = std::getenv("HOME");
  // An empty $HOME is treated the same as an unset one.
  if (home == nullptr || *home == '\0') return Error::New("$HOME is not defined");
  return std::string(home);
}

CredentialsStore::CredentialsStore(types::Result<std::string> home, std::string file_name)
    : file_name_(std::move(file_name)) {
  if (home.ok()) {
    // Either the path or the error is kept, and every later operation checks home_ first.
    home_ = std::move(home).value();
  } else {
    home_error_ = home.error();
  }
}

CredentialsStore CredentialsStore::Default() {
  return CredentialsStore(HomeDirectory(), sysconfig::GetConfig().CredentialsConfigFile);
}

std::string CredentialsStore::Directory() const {
  return home_ ? *home_ + "/" + kCredentialsDir : std::string();
}

std::string CredentialsStore::Path() const {
  return home_ ? Directory() + "/" + file_name_ : std::string();
}

Error CredentialsStore::Save(const types::LoginResponse& credentials) const {
  if (!home_) {
    log::Error(home_error_);
    return home_error_;
  }
  if (Error err = ensureDirectory(Directory())) {
    log::Error(err);
    return err;
  }
  const std::string bytes = types::EncodeLoginResponseIndented(credentials);
  const std::string path = Path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCredentialsFileMode);
  if (fd < 0) {
    Error err = systemError("open", path, errno);
    log::Error(err);
    return err;
  }
  FileCloser file(fd);
  Error err = writeAll(fd, path, bytes);
  // A close failure is reported only when the write succeeded, so the first error is the one
  // returned.
  if (file.Close() != 0 && !err) err = systemError("close", path, errno);
  if (err) {
    log::Error(err);
    return err;
  }
  log::Trace("Wrote credentials to disk");
  return Error();
}

SavedCredentials CredentialsStore::Load() const {
  if (!home_) {
    log::Error(home_error_);
    return {home_error_, "", ""};
  }
  // A failure here is only logged; the opens below then yield the error that is actually returned.
  if (Error err = ensureDirectory(Directory())) log::Error(err);  // reading goes on

  const std::string path = Path();
  log::Trace("Credentials file: ", path);

  struct stat st {};
  // Any stat failure leads to an attempt to create the file empty. A creation failure is only
  // logged, and the read-only open below reports it.
  if (::stat(path.c_str(), &st) != 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kCredentialsFileMode);
    if (fd < 0) {
      log::Error(systemError("open", path, errno));
    } else {
      ::close(fd);
    }
    log::Trace("Created file");
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = systemError("open", path, errno);
    log::Error("Why did this happen", err);
    return {err, "", ""};
  }
  FileCloser file(fd);

  // A read error ends reading; what was read so far is used.
  std::string bytes;
  char buf[4096];
  while (bytes.size() < kMaxCredentialsFileBytes) {
    // Each read asks for at most the bytes left under the cap. After 1 048 000 bytes only 576 more
    // are requested, so 1 << 20 = 1 048 576 is never exceeded.
    ssize_t n = ::read(fd, buf, std::min(sizeof(buf), kMaxCredentialsFileBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }

  // Covers a file that was just created above, so a missing file ends up here with
  // NoCredentialsError.
  if (bytes.empty()) {
    return {Error::Wrap(types::NoCredentialsError(), "credentials file is empty"), "", ""};
  }
  types::Result<types::LoginResponse> saved = types::DecodeLoginResponse(bytes);
  if (!saved.ok()) {
    log::Error(saved.error());
    return {saved.error(), "", ""};
  }
  // A record that decodes but has an empty token, such as "{}", counts as no credentials; the
  // e-mail address alone is never returned.
  if (saved->Token.empty()) {
    return {Error::Wrap(types::NoCredentialsError(), "User has no saved credentials"), "", ""};
  }
  return {Error(), saved->Email, saved->Token};
}

// A new default store per call means $HOME and the configured file name are read again each time.
Error SaveCredentials(const types::LoginResponse& credentials) {
  return CredentialsStore::Default().Save(credentials);
}

SavedCredentials GetLoginCredentialsFromDisk() { return CredentialsStore::Default().Load(); }

}  // namespace pylonex::authentication
