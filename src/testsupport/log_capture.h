#pragma once
// Collects the process logger's lines while alive (unit tests). Not for tests
// that run concurrently with each other inside one process.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/log.h"

namespace pylonex::testsupport {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string text;
  };

  LogCapture() {
    log::SetLevel(log::Level::kTrace);
    log::SetSinkForTest([this](log::Level level, std::string_view text) {
      std::scoped_lock lock(mu_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { log::SetSinkForTest(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> Lines() const {
    std::scoped_lock lock(mu_);
    return lines_;
  }
  // Every line, each followed by a line feed.
  std::string Text() const {
    std::string all;
    for (const Line& l : Lines()) all += l.text + "\n";
    return all;
  }
  bool Has(log::Level level, std::string_view text) const {
    for (const Line& l : Lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  void Clear() {
    std::scoped_lock lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;  // guarded by mu_
};

}  // namespace pylonex::testsupport
