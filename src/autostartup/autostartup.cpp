/*
 * Registers the running program to start at desktop login by writing a desktop entry file.
 * AutostartDirectory picks the directory from the two environment values and cleans it with
 * CleanPath. DesktopEntry builds the file text, passing each command element through
 * QuoteExecArgument, which uses the UTF-8 decoder and hex helpers here. Registrar creates, deletes
 * or checks the file at <dir>/<Name>.desktop. StartAppOnLogin ties these together: it deletes any
 * existing entry and writes it again, and it logs failures instead of returning them.
 */
#include "autostartup/autostartup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "utils/log.h"
#include "utils/utils.h"

namespace pylonex::autostartup {
namespace {

using types::Error;

// Builds "op path: reason" from an errno value, e.g. "mkdir /t/file: Not a directory", the form
// the tests expect.
Error systemError(std::string_view op, const std::string& path, int err) {
  return Error::New(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Decodes one UTF-8 character at `i`; returns its length, or 0 when the bytes
// there are not valid UTF-8.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& out) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // The lead byte alone fixes the length: below 0x80 one byte, bit prefix 110 two, 1110 three,
  // 11110 four; a continuation byte or any other lead byte yields 0.
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the string counts as invalid rather than reading past it.
  if (len == 0 || i + len > s.size()) return 0;
  // Only the payload bits of the lead byte are kept; each continuation byte then shifts in six
  // more bits.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Indexed by length: the smallest code point that length may carry, so anything below it is an
  // overlong form.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, out of range, surrogate
  out = cp;
  return len;
}

// Characters beyond ASCII that a terminal would not show as themselves:
// controls, format characters, separators other than the blank, non-characters.
bool isNonPrintable(char32_t cp) {
  struct Range { char32_t first, last; };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},     {0xAD, 0xAD},     {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x206F}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F},
  };
  // Both ends of each range are inclusive.
  for (const Range& r : kRanges) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Emits exactly `digits` lowercase hex digits, most significant first and zero-padded; e.g. 0x1b
// with 2 gives "1b", 0x85 with 4 gives "0085". Bits above the requested digits are dropped.
void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

// Creates each '/'-terminated prefix of dir in turn and then dir itself, e.g. "/a/b" tries "/a"
// and then "/a/b". An existing directory is accepted. An existing non-directory is reported as
// ENOTDIR against that prefix.
Error makeDirectories(const std::string& dir) {
  std::string partial;
  size_t pos = 0;
  // The `<=` lets the final component run when find falls back to the end; with a trailing '/' the
  // whole path is tried once more and passes as existing.
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;  // the root
    if (::mkdir(partial.c_str(), kDirMode) == 0) continue;
    int err = errno;
    struct stat st {};
    // errno is saved first because stat may overwrite it.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return systemError("mkdir", partial, err == EEXIST ? ENOTDIR : err);
  }
  return Error();
}

}  // namespace

// Splits on '/' and drops empty and "." parts; ".." removes the last kept name. In a relative path
// a leading ".." is kept, and at the root it is dropped. E.g. "a/../../b": "a" is kept, popped by
// the first "..", and the second ".." is kept, giving "../b"; "/../x" gives "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Popping a kept ".." would cancel two levels of going up, so ".." only removes a real name.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  // A relative path that cancels out, such as "a/..", gives "."; a rooted one that cancels out
  // gives "/".
  return out.empty() ? "." : out;
}

types::Result<std::string> AutostartDirectory(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && *xdg_config_home != '\0') {
    return CleanPath(std::string(xdg_config_home) + "/autostart");
  }
  if (home != nullptr && *home != '\0') return CleanPath(std::string(home) + "/.config/autostart");
  return Error::New("Unable to find the autostart directory: $HOME is not defined");
}

// Walks whole UTF-8 characters. Each invalid byte is escaped on its own and decoding resumes at
// the next byte, so "\xc3(" becomes \xc3 followed by "(".
std::string QuoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (size_t i = 0; i < arg.size();) {
    char32_t cp = 0;
    size_t len = decodeUtf8(arg, i, cp);
    if (len == 0) {  // not UTF-8: the byte itself
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(arg[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Other ASCII controls and DEL take two hex digits, e.g. byte 1 becomes \x01 and byte 0
        // becomes \x00.
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          appendHex(out, static_cast<unsigned>(cp), 2);
        } else if (isNonPrintable(cp)) {
          out += cp > 0xFFFF ? "\\U" : "\\u";
          appendHex(out, static_cast<unsigned>(cp), cp > 0xFFFF ? 8 : 4);
        } else {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(arg.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// Exec joins the quoted elements with single spaces; Name and Icon are inserted as given, without
// quoting.
std::string DesktopEntry(const App& app) {
  std::string exec;
  for (const std::string& element : app.Exec) {
    if (!exec.empty()) exec.push_back(' ');
    exec += QuoteExecArgument(element);
  }
  std::string content = "[Desktop Entry]\nType=Application\nName=" + app.DisplayName + "\nExec=" + exec + "\n";
  if (!app.Icon.empty()) content += "Icon=" + app.Icon + "\n";
  content += "X-GNOME-Autostart-enabled=true\n";
  return content;
}

Registrar::Registrar(App app, std::string dir) : app_(std::move(app)), dir_(std::move(dir)) {}

std::string Registrar::Path() const { return dir_ + "/" + app_.Name + ".desktop"; }

// Any entry at that path counts, whatever its type or content; a stat failure of any kind reads as
// disabled.
bool Registrar::IsEnabled() const {
  struct stat st {};
  return ::stat(Path().c_str(), &st) == 0;
}

Error Registrar::Enable() const {
  if (Error err = makeDirectories(dir_)) return err;
  const std::string path = Path();
  // O_TRUNC replaces any older content entirely; the 0666 mode is reduced by the umask, giving
  // 0644 under 022.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return systemError("open", path, errno);
  const std::string content = DesktopEntry(app_);
  Error err;
  // write may take fewer bytes than offered, so the loop resumes from `done`; a write interrupted
  // by a signal is retried.
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = systemError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return err;
}

Error Registrar::Disable() const {
  const std::string path = Path();
  // A missing file is an error ("No such file or directory"), which is why StartAppOnLogin checks
  // IsEnabled first.
  if (::unlink(path.c_str()) != 0) return systemError("remove", path, errno);
  return Error();
}

void StartAppOnLogin(const types::Result<std::string>& executable, const types::Result<std::string>& dir) {
  if (!executable.ok()) return;
  if (!dir.ok()) {
    log::Error(dir.error());
    return;
  }
  // Exec holds only the executable path, with no arguments, and the empty Icon leaves out the Icon
  // line.
  Registrar registrar(App{std::string(kAppName), std::string(kAppDisplayName), {executable.value()}, ""},
                      dir.value());
  log::Tracef("Autostart entry %s (%s) at %s runs %s", registrar.app().Name, registrar.app().DisplayName,
              registrar.Path(), QuoteExecArgument(executable.value()));
  // An existing entry is removed and written again so it names the current executable; Enable runs
  // even when Disable failed.
  if (registrar.IsEnabled()) {
    log::Trace("App is already enabled, disable and reenable.");
    if (Error err = registrar.Disable()) log::Error(err);
    if (Error err = registrar.Enable()) log::Error(err);
    return;
  }
  log::Trace("Enabling app...");
  if (Error err = registrar.Enable()) log::Error(err);
}

void StartAppOnLogin() {
  // The static means the environment is read only on the first call; later changes to it have no
  // effect.
  static const types::Result<std::string> dir =
      AutostartDirectory(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  StartAppOnLogin(utils::GetCurrentlyExecutingBinary(), dir);
}

}  // namespace pylonex::autostartup
