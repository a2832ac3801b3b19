/*
 * Implements the error value as a chain of immutable shared nodes. New starts a chain, Wrap puts a
 * new message in front of an existing chain, and Text, Inner and Cause walk it. Identity checks
 * compare node pointers, so the function-local sentinels built once here match only copies of
 * themselves. The list helpers fold several errors into one new error whose text counts them.
 */
#include "types/errors.h"

namespace pylonex::types {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::Wrap(const Error& inner, std::string message) {
  // Wrapping nothing gives nothing, so callers can wrap a result that may hold no error without
  // checking it first.
  if (!inner) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(message), inner.node_}));
}

std::string Error::Text() const {
  std::string text;
  for (const Node* n = node_.get(); n != nullptr; n = n->inner.get()) {
    // The separator goes before every node except the outermost, so Wrap(Wrap(x, "b"), "a") reads
    // "a: b: " followed by x's text.
    if (n != node_.get()) text += ": ";
    text += n->message;
  }
  return text;
}

const std::string& Error::Message() const {
  // The method returns a reference, so the empty string must outlive the call; a function-local
  // static gives it that lifetime.
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

Error Error::Inner() const { return node_ ? Error(node_->inner) : Error(); }

Error Error::Cause() const {
  std::shared_ptr<const Node> n = node_;
  while (n && n->inner) n = n->inner;
  return Error(n);
}

bool Error::Is(const Error& sentinel) const {
  // Pointers are compared, not text, so Error::New("Unauthorized.") is not the sentinel; an empty
  // receiver never matches any sentinel.
  return node_ != nullptr && Cause().node_ == sentinel.node_;
}

const Error& UnauthorizedError() {
  static const Error kError = Error::New("Unauthorized.");
  return kError;
}

const Error& NoCredentialsError() {
  static const Error kError = Error::New("No Credentials Found.");
  return kError;
}

Error ContactSupportError(const Error& err) {
  return Error::Wrap(err, "Please contact Pylonex Support. Twitter: @PylonexApp");
}

std::string ErrorListText(const std::vector<Error>& errors) {
  std::vector<std::string> texts;
  // Walking backwards puts the newest error first; empty entries are dropped before the count is
  // taken.
  for (auto it = errors.rbegin(); it != errors.rend(); ++it) {
    if (*it) texts.push_back(it->Text());
  }
  if (texts.empty()) return "";
  if (texts.size() == 1) return "1 error occurred:\n\t* " + texts[0] + "\n\n";
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += "\n\t";
    joined += "* " + texts[i];
  }
  return std::to_string(texts.size()) + " errors occurred:\n\t" + joined + "\n\n";
}

Error ErrorList(const std::vector<Error>& errors) {
  std::string text = ErrorListText(errors);
  if (text.empty()) return Error();
  return Error::New(std::move(text));
}

}  // namespace pylonex::types
