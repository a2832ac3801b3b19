/*
 * Implements the leveled logger. A global atomic level filters records before any formatting, Join
 * and Format turn Arg operands into one line, and Write sends that line to a test sink or to a
 * single stderr logger. WriteFatal writes its line and then ends the process.
 */
#include "utils/log.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "types/json.h"

namespace pylonex::log {
namespace {

// Starts at kTrace, so every level is written until SetLevel raises it; relaxed ordering suffices
// because this value is the only state shared through it.
std::atomic<Level> g_level{Level::kTrace};

std::mutex g_sink_mu;
std::function<void(Level, std::string_view)> g_sink;  // guarded by g_sink_mu

constexpr std::string_view levelName(Level level) {
  switch (level) {
    case Level::kTrace: return "TRACE";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO ";
    case Level::kWarning: return "WARN ";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "FATAL";
  }
  return "?    ";
}

spdlog::logger& logger() {
  // The level name travels in the message: the system's level names differ
  // from spdlog's ("fatal", "warning").
  static spdlog::logger* instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto* l = new spdlog::logger("pylonex", std::move(sink));  // lives until exit
    // A timestamp with the fractional second and zone offset, then the message, which already
    // starts with the level name.
    l->set_pattern("%Y-%m-%dT%H:%M:%S.%f%z %v");
    l->set_level(spdlog::level::trace);
    // Flushing after every record keeps lines from staying buffered when the process ends through
    // _Exit.
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *instance;
}

}  // namespace

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level GetLevel() { return g_level.load(std::memory_order_relaxed); }
bool Enabled(Level level) { return level >= GetLevel(); }

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest text that reads back the same, exponent form for very large or
  // very small magnitudes.
  double a = std::fabs(d);
  char buf[64];
  // Zero takes the fixed branch; e.g. 1.5 gives "1.5", 2.0 gives "2", 1e21 gives "1e+21" and
  // 0.00001 gives "1e-05".
  std::to_chars_result r = (a != 0 && (a < 1e-4 || a >= 1e21))
                               ? std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific)
                               : std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Arg::Arg(double d) : text_(FormatDouble(d)), float_(true), number_(d) {}
Arg::Arg(const types::Error& e) : text_(e ? e.Text() : "<nil>") {}
Arg::Arg(const nlohmann::json& j) : text_(j.is_string() ? j.get<std::string>() : types::DumpJson(j)), is_text_(j.is_string()) {}

std::string Join(std::initializer_list<Arg> parts) {
  std::string out;
  bool previous_text = true;
  bool first = true;
  for (const Arg& a : parts) {
    // A blank goes only between two non-text neighbours: {1, 2, "x", 3} gives "1 2x3".
    if (!first && !previous_text && !a.is_text()) out.push_back(' ');
    out += a.text();
    previous_text = a.is_text();
    first = false;
  }
  return out;
}

std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const Arg& a = *next++;
    switch (verb) {
      case 'f':
        if (a.is_float() || a.is_integral()) {
          // 512 bytes fit the longest %.6f result: the largest double has 309 integer digits, plus
          // a sign, a point and six decimals.
          char buf[512];
          // Integral operands carry no number, so their decimal text is parsed back.
          double v = a.is_float() ? a.number() : std::strtod(a.text().c_str(), nullptr);
          std::snprintf(buf, sizeof(buf), "%.6f", v);
          out += buf;
        } else {
          out += "%!f(" + a.text() + ")";
        }
        break;
      case 'd':
        if (a.is_integral()) out += a.text();
        else out += "%!d(" + a.text() + ")";
        break;
      case 's':
      case 'v':
      default:
        out += a.text();
        break;
    }
  }
  if (next != args.end()) {
    out += "%!(EXTRA";
    for (; next != args.end(); ++next) out += " " + next->text();
    out += ")";
  }
  return out;
}

void Write(Level level, std::string_view line) {
  std::function<void(Level, std::string_view)> sink;
  {
    // The sink is copied under the lock and called after the lock is released, so a slow sink does
    // not hold g_sink_mu.
    std::scoped_lock lock(g_sink_mu);
    sink = g_sink;
  }
  if (sink) {
    sink(level, line);
    return;
  }
  // Every record goes in at spdlog's info level, so the spdlog level plays no part in filtering.
  logger().log(spdlog::level::info, "{} {}", levelName(level), line);
}

void WriteFatal(std::string_view line) {
  Write(Level::kFatal, line);
  // _Exit runs no exit handlers or static destructors, so buffered output is flushed here first.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

void SetSinkForTest(std::function<void(Level, std::string_view)> sink) {
  std::scoped_lock lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace pylonex::log
