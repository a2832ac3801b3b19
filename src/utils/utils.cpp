/*
 * Helpers used across the program: a periodic runner that hands each tick to a TaskGroup, lookup
 * of the running binary's path, SHA-256 hashing to hex, query-string unescaping, base64 encoding,
 * and setting the default stack size for new threads.
 */
#include "utils/utils.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <openssl/evp.h>

#include "utils/log.h"

namespace pylonex::utils {

void DoEvery(std::stop_token stop, std::chrono::steady_clock::duration d, std::function<void()> f,
             TaskGroup& tasks) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto stopped = [&stop] { return stop.stop_requested(); };
  // A zero or negative period never runs f; the call just blocks until stop.
  if (d <= std::chrono::steady_clock::duration::zero()) {
    cv.wait(lock, stop, stopped);
    return;
  }
  auto next = std::chrono::steady_clock::now() + d;
  // wait_until returns true only once stop is requested. Each deadline counts from the previous
  // one, so with d = 20 ms the ticks fall 20, 40 and 60 ms after the start.
  while (!cv.wait_until(lock, stop, next, stopped)) {
    // f runs as its own task so a slow f does not delay the next tick, and each task gets its own
    // copy of f.
    tasks.Spawn("do-every", [f](std::stop_token) { f(); });
    next += d;
  }
}

types::Result<std::string> GetCurrentlyExecutingBinary() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return types::Error::Wrap(types::Error::New(ec.message()), "Unable to get the location of the current binary");
  }
  std::filesystem::path absolute = std::filesystem::absolute(exe, ec);
  if (ec) {
    return types::Error::Wrap(types::Error::New(ec.message()),
                              "Unable to get the absolute file path of the current binary");
  }
  // lexically_normal removes . and .. parts without touching the file system.
  return absolute.lexically_normal().string();
}

types::Result<std::string> GetHashFromByteArray(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    types::Error err = types::Error::Wrap(types::Error::New("SHA-256 digest failed"), "Unable to calculate hash of byte array");
    log::Error(err);
    return err;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each digest byte becomes two lowercase hex digits, high nibble first: 0xA5 gives "a5". The 32
  // bytes of SHA-256 give 64 characters.
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A % needs two hex digits after it; "%4" at the end or "%zz" makes the whole result
      // nullopt.
      if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
      // For example, "%41" yields 'A', and outside escapes "a+b" yields "a b".
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Each full group of three bytes gives four characters taken from six-bit slices.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One or two leftover bytes are padded with '=': "M" gives "TQ==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

void SetDefaultThreadStack(std::size_t bytes) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, bytes);
  // The attribute becomes the default for threads created later, and threads already running keep
  // their stacks.
  if (int rc = ::pthread_setattr_default_np(&attr); rc != 0) {
    log::Warning("cannot set the thread stack size: ", std::strerror(rc));
  }
  ::pthread_attr_destroy(&attr);
}

}  // namespace pylonex::utils
