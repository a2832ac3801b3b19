#pragma once
// Small helpers shared by several modules.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "types/result.h"
#include "utils/task.h"

namespace pylonex::utils {

// Runs `f` as a new task in `tasks` at every tick of a period `d`; the first
// run starts one period after the call. Runs may overlap. Returns only when
// `stop` fires; with d <= 0 it only waits for that.
void DoEvery(std::stop_token stop, std::chrono::steady_clock::duration d,
             std::function<void()> f, TaskGroup& tasks);

// Absolute path of the running executable.
types::Result<std::string> GetCurrentlyExecutingBinary();

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
types::Result<std::string> GetHashFromByteArray(std::string_view bytes);

// Query-component unescaping: "%XX" becomes that byte and "+" a blank.
// nullopt when the text holds a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// Standard Base64 with padding.
std::string Base64Encode(std::string_view bytes);

// Sets the stack size of every thread created afterwards. Call first in main.
void SetDefaultThreadStack(std::size_t bytes);

}  // namespace pylonex::utils
