#pragma once
// The process-wide leveled logger: one line per record on the standard error
// stream, each with a full date-and-time stamp and the level.
//
// Parts are joined the way the system's messages are written: a blank goes
// between two neighbouring parts only when neither of them is a text, so
// Info("Killed process with ID ", 42) reads "Killed process with ID 42".
// Format strings know %s (text), %d (decimal integer), %f (six decimals),
// %v (default text form of any value) and %%.
//
// Thread-safe. Fatal writes its line and ends the process with exit status 1.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "types/errors.h"

namespace pylonex::log {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kFatal };

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// One operand of a log line: its text form, and whether it is a text.
class Arg {
 public:
  Arg(std::string_view s) : text_(s), is_text_(true) {}         // NOLINT
  Arg(const std::string& s) : text_(s), is_text_(true) {}       // NOLINT
  Arg(const char* s) : text_(s ? s : ""), is_text_(true) {}     // NOLINT
  Arg(bool b) : text_(b ? "true" : "false") {}                  // NOLINT
  Arg(double d);                                                // NOLINT
  Arg(float f) : Arg(static_cast<double>(f)) {}                 // NOLINT
  Arg(const types::Error& e);                                   // NOLINT
  Arg(const nlohmann::json& j);                                 // NOLINT
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Arg(T n) : text_(std::to_string(n)), integral_(true) {}       // NOLINT

  const std::string& text() const { return text_; }
  bool is_text() const { return is_text_; }
  bool is_integral() const { return integral_; }
  double number() const { return number_; }
  bool is_float() const { return float_; }

 private:
  std::string text_;
  bool is_text_ = false;
  bool integral_ = false;
  bool float_ = false;
  double number_ = 0;
};

// Joins parts by the rule above.
std::string Join(std::initializer_list<Arg> parts);
// Formats with %s %d %f %v %%.
std::string Format(std::string_view format, std::initializer_list<Arg> args);
// Default text form of a double (shortest form that reads back the same).
std::string FormatDouble(double d);

void Write(Level level, std::string_view line);
[[noreturn]] void WriteFatal(std::string_view line);

// Replaces the output for tests; nullptr restores standard error.
void SetSinkForTest(std::function<void(Level, std::string_view)> sink);

template <typename... A> void Trace(const A&... a) { if (Enabled(Level::kTrace)) Write(Level::kTrace, Join({Arg(a)...})); }
template <typename... A> void Debug(const A&... a) { if (Enabled(Level::kDebug)) Write(Level::kDebug, Join({Arg(a)...})); }
template <typename... A> void Info(const A&... a) { if (Enabled(Level::kInfo)) Write(Level::kInfo, Join({Arg(a)...})); }
template <typename... A> void Warning(const A&... a) { if (Enabled(Level::kWarning)) Write(Level::kWarning, Join({Arg(a)...})); }
template <typename... A> void Error(const A&... a) { if (Enabled(Level::kError)) Write(Level::kError, Join({Arg(a)...})); }
template <typename... A> [[noreturn]] void Fatal(const A&... a) { WriteFatal(Join({Arg(a)...})); }

template <typename... A> void Tracef(std::string_view f, const A&... a) { if (Enabled(Level::kTrace)) Write(Level::kTrace, Format(f, {Arg(a)...})); }
template <typename... A> void Debugf(std::string_view f, const A&... a) { if (Enabled(Level::kDebug)) Write(Level::kDebug, Format(f, {Arg(a)...})); }
template <typename... A> void Infof(std::string_view f, const A&... a) { if (Enabled(Level::kInfo)) Write(Level::kInfo, Format(f, {Arg(a)...})); }
template <typename... A> void Warningf(std::string_view f, const A&... a) { if (Enabled(Level::kWarning)) Write(Level::kWarning, Format(f, {Arg(a)...})); }
template <typename... A> void Errorf(std::string_view f, const A&... a) { if (Enabled(Level::kError)) Write(Level::kError, Format(f, {Arg(a)...})); }
template <typename... A> [[noreturn]] void Fatalf(std::string_view f, const A&... a) { WriteFatal(Format(f, {Arg(a)...})); }

}  // namespace pylonex::log
