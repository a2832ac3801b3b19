/*
 * Holds either a T or a set Error, and ok() is true exactly when no error was stored; the value
 * accessors and operator-> assert ok().
 */
#pragma once
// Result<T>: a value or an error, the shape of absl::StatusOr.

#include <cassert>
#include <optional>
#include <utility>

#include "types/errors.h"

namespace pylonex::types {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}                           // NOLINT
  // The assert keeps an empty Error from building a Result that is ok() yet holds no value.
  Result(Error error) : error_(std::move(error)) { assert(error_); }      // NOLINT

  bool ok() const { return !error_; }
  const Error& error() const { return error_; }
  T& value() & { assert(ok()); return *value_; }
  const T& value() const& { assert(ok()); return *value_; }
  T&& value() && { assert(ok()); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace pylonex::types
