#pragma once
// JSON rules of the wire and the credentials file:
//  - texts escape < > & as \u003c \u003e \u0026 and U+2028/U+2029 as \u2028/\u2029;
//  - raw JSON members are kept as the received text with insignificant white
//    space removed, never re-serialised through a document tree;
//  - decoding matches keys without regard to ASCII letter case (an exact match
//    wins), ignores unknown keys, leaves missing members empty, and fails on a
//    value of the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "types/result.h"

namespace pylonex::types {

// `text` as a JSON string literal (with quotes) under the rules above.
std::string JsonQuote(std::string_view text);

// Checks that `text` is one JSON value and returns it without insignificant
// white space. Everything else (numbers, key order, escapes) stays as received.
Result<std::string> CompactJson(std::string_view text);

// Valid JSON text with the escaping rules above applied to its strings.
std::string EscapeRawJson(std::string_view raw);

// Compact encoding of a document under the escaping rules above. Non-finite
// numbers are written as null.
std::string DumpJson(const nlohmann::json& value);

// Parses `text` into a document; no exception escapes.
Result<nlohmann::json> ParseJson(std::string_view text);

// The top-level members of one JSON object, as raw (compacted) texts.
class JsonObject {
 public:
  // Fails when `text` is not valid JSON or is neither an object nor null
  // (null decodes as an object without members, leaving every field empty).
  static Result<JsonObject> Parse(std::string_view text, std::string_view record_name = "object");

  // Raw compacted text of the member named `key`: an exact match first, then a
  // case-insensitive one; the last of duplicate members wins. Missing: nullopt.
  std::optional<std::string_view> Find(std::string_view key) const;

  // Typed reads. A missing member or a JSON null leaves `out` unchanged; a
  // value of another type is an error naming the key.
  Error ReadString(std::string_view key, std::string& out) const;
  Error ReadInt32(std::string_view key, int32_t& out) const;
  Error ReadInt64(std::string_view key, int64_t& out) const;
  Error ReadBool(std::string_view key, bool& out) const;
  // Raw value (compacted JSON text), JSON null included. Missing: unchanged.
  Error ReadRaw(std::string_view key, std::optional<std::string>& out) const;
  // Any JSON value as a document. Missing or null: unchanged.
  Error ReadValue(std::string_view key, nlohmann::json& out) const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;  // key (decoded), raw value
};

}  // namespace pylonex::types
