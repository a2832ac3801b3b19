#pragma once
// The error value shared by every module: a text, an optional inner error, and
// an identity. Copies share one immutable node, so a copied sentinel is still
// the sentinel, while a new error with the same text is not.

#include <memory>
#include <string>
#include <vector>

namespace pylonex::types {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // An error with `text` and no inner error.
  static Error New(std::string text);
  // "message: inner text", keeping `inner` as the inner error. Wrapping no
  // error gives no error.
  static Error Wrap(const Error& inner, std::string message);

  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for no error.
  std::string Text() const;
  // This error's own message, without the inner text.
  const std::string& Message() const;
  // The inner error (none when this one wraps nothing).
  Error Inner() const;
  // The innermost error: follow inner errors until one has none.
  Error Cause() const;
  // True when Cause() is `sentinel` itself (identity, not text).
  bool Is(const Error& sentinel) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> inner;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Sentinels, created once per process and compared by identity.
const Error& UnauthorizedError();   // "Unauthorized."
const Error& NoCredentialsError();  // "No Credentials Found."

// Wraps with "Please contact Pylonex Support. Twitter: @PylonexApp"; none stays none.
Error ContactSupportError(const Error& err);

// Text of several errors reported together, newest first:
// "1 error occurred:\n\t* %s\n\n" or "%d errors occurred:\n\t* a\n\t* b\n\n".
// `errors` is in the order they happened; missing errors are skipped.
std::string ErrorListText(const std::vector<Error>& errors);
// An error whose text is ErrorListText(errors), or none when all are missing.
Error ErrorList(const std::vector<Error>& errors);

}  // namespace pylonex::types
