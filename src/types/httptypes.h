#pragma once
// Configurations of the HTTP measurements, decoded from a job's
// "configuration" member, and the getters the HTTP tester reads them through.
//
//   HttpVerbConfiguration: {"regex": "...", "statusCodes": [200, ...],
//                           "headers": {"Name": "value", ...}}
//   HttpBodyConfiguration: the same three keys plus "body", whose value is
//                          kept as its JSON text and sent byte for byte.
//
// Decoding matches keys without regard to case, ignores unknown keys, and
// leaves defaults where a member is missing or null; a value of the wrong
// type fails the whole decoding.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace re2 {
class RE2;
}

namespace pylonex::types {

class HttpVerbConfiguration {
 public:
  std::string Regex;                                          // "regex"; empty: none
  std::vector<int64_t> StatusCodes;                           // "statusCodes"; empty: only 200
  std::vector<std::pair<std::string, std::string>> Headers;  // "headers", in received order

  // The configured codes when there is at least one, otherwise {200}.
  std::vector<int64_t> GetStatusCodes() const;
  const std::vector<std::pair<std::string, std::string>>& GetHeaders() const { return Headers; }
  // Null when no expression is configured; otherwise `Regex` compiled as an
  // RE2 expression (leftmost-first), or the compiler's message as the error.
  Result<std::shared_ptr<const re2::RE2>> GetRegex() const;
};

class HttpBodyConfiguration {
 public:
  HttpVerbConfiguration Verb;        // the three keys at the top level of the same object
  std::optional<std::string> Body;   // "body": the member's JSON text; nullopt when absent

  std::vector<int64_t> GetStatusCodes() const { return Verb.GetStatusCodes(); }
  const std::vector<std::pair<std::string, std::string>>& GetHeaders() const { return Verb.GetHeaders(); }
  Result<std::shared_ptr<const re2::RE2>> GetRegex() const { return Verb.GetRegex(); }
  // The bytes to send: the JSON text of "body" (a string keeps its quotes),
  // or nothing when there is no byte.
  std::optional<std::string> GetBody() const;
};

// Decoders over a JSON object (or null, which leaves every default). The
// error is the decoder's message.
Error DecodeHttpVerbConfiguration(std::string_view json, HttpVerbConfiguration& out);
Error DecodeHttpBodyConfiguration(std::string_view json, HttpBodyConfiguration& out);

}  // namespace pylonex::types
