#pragma once
// URL handling for the measurements: RFC 3986 references, their resolution
// against a base, query unescaping, and the form a URL takes on the wire.
//
// Messages quote what was wrong: `invalid URL escape "%zz"`,
// `unsupported protocol scheme "ftp"`.

#include <optional>
#include <string>
#include <string_view>

#include "types/result.h"

namespace pylonex::services::url {

// The five components of a URI reference (RFC 3986, section 3 and appendix
// B). Undefined components are nullopt; the path is always defined (maybe
// empty). Components keep their percent escapes.
struct Reference {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // Recomposition (RFC 3986, section 5.3).
  std::string ToString() const;
};

// Splits `text` into its components. Fails on control characters, malformed
// percent escapes, a first segment with a colon that is not a valid scheme,
// and a port that is not a number.
types::Result<Reference> Parse(std::string_view text);

// Resolves `reference` against the absolute URL `base` (RFC 3986, section
// 5.2: merge, then remove dot segments) and recomposes the result.
types::Result<std::string> Resolve(std::string_view base, std::string_view reference);

// Decodes every %XX escape and turns every "+" into a blank.
types::Result<std::string> QueryUnescape(std::string_view text);

// The URL as a request is sent: it must parse, have the scheme http or https
// and a host. Blanks and other bytes that may not appear in a URL are
// percent-encoded; the fragment is dropped.
types::Result<std::string> RequestURL(std::string_view text);

// How messages about a request name it: the method with only its first
// letter capital, then the URL in quotes (Get "http://example.com/").
std::string Describe(std::string_view method, std::string_view url);

}  // namespace pylonex::services::url
