/*
 * Decodes the HTTP measurement configurations from a job's JSON and serves their getters. Both
 * decoders first split the text into raw top-level members with JsonObject::Parse. decodeVerb then
 * reads regex, statusCodes and headers, and the body decoder also keeps the raw body member.
 * Element type errors use the same message shape as JsonObject's typed reads.
 */
#include "types/httptypes.h"

#include <limits>

#include <re2/re2.h>

#include "types/json.h"

namespace pylonex::types {
namespace {

// Names the JSON kind of an already parsed value for error messages; anything not matched first is
// a number.
std::string jsonTypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_boolean()) return "bool";
  if (v.is_null()) return "null";
  return "number";
}

Error elementTypeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  std::string text = DumpJson(v);
  // The value's text is cut to 64 bytes so that a large member does not bloat the message.
  if (text.size() > 64) text.resize(64);
  return Error::New("json: cannot unmarshal " + jsonTypeName(v) + " " + text + " into field \"" + std::string(key) +
                    "\" of type " + std::string(want));
}

Error decodeVerb(const JsonObject& object, HttpVerbConfiguration& out) {
  if (Error err = object.ReadString("regex", out.Regex); err) return err;

  nlohmann::json codes;
  if (Error err = object.ReadValue("statusCodes", codes); err) return err;
  if (!codes.is_null()) {
    if (!codes.is_array()) return elementTypeError(codes, "statusCodes", "[]int");
    std::vector<int64_t> decoded;
    for (const nlohmann::json& c : codes) {
      if (c.is_null()) {
        decoded.push_back(0);  // a null element is the zero value, as for any integer
      } else if (c.is_number_integer() && !c.is_number_unsigned()) {
        decoded.push_back(c.get<int64_t>());
      } else if (c.is_number_unsigned() && c.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
        decoded.push_back(static_cast<int64_t>(c.get<uint64_t>()));
      } else {
        return elementTypeError(c, "statusCodes", "int");
      }
    }
    out.StatusCodes = std::move(decoded);
  }

  nlohmann::json headers;
  if (Error err = object.ReadValue("headers", headers); err) return err;
  if (!headers.is_null()) {
    if (!headers.is_object()) return elementTypeError(headers, "headers", "map[string]string");
    std::vector<std::pair<std::string, std::string>> decoded;
    // nlohmann::json stores object members in a std::map, so headers come out ordered by name.
    for (const auto& [name, value] : headers.items()) {
      if (value.is_null()) {
        // A null header value becomes an empty string rather than an error.
        decoded.emplace_back(name, "");
      } else if (value.is_string()) {
        decoded.emplace_back(name, value.get<std::string>());
      } else {
        return elementTypeError(value, "headers", "string");
      }
    }
    out.Headers = std::move(decoded);
  }
  return Error();
}

}  // namespace

std::vector<int64_t> HttpVerbConfiguration::GetStatusCodes() const {
  // An empty list means no codes were configured, so 200 is the only accepted status.
  if (StatusCodes.empty()) return {200};
  return StatusCodes;
}

Result<std::shared_ptr<const re2::RE2>> HttpVerbConfiguration::GetRegex() const {
  if (Regex.empty()) return std::shared_ptr<const re2::RE2>();
  RE2::Options options;
  // Compile failures come back as the error text instead of being logged by RE2.
  options.set_log_errors(false);
  auto compiled = std::make_shared<const re2::RE2>(Regex, options);
  if (!compiled->ok()) return Error::New(compiled->error());
  return std::shared_ptr<const re2::RE2>(std::move(compiled));
}

std::optional<std::string> HttpBodyConfiguration::GetBody() const {
  // Body holds the member's raw JSON text, so a string body is sent with its quotes; an empty text
  // counts as no body.
  if (!Body || Body->empty()) return std::nullopt;
  return Body;
}

Error DecodeHttpVerbConfiguration(std::string_view json, HttpVerbConfiguration& out) {
  Result<JsonObject> object = JsonObject::Parse(json, "types.HttpVerbConfiguration");
  if (!object.ok()) return object.error();
  return decodeVerb(object.value(), out);
}

Error DecodeHttpBodyConfiguration(std::string_view json, HttpBodyConfiguration& out) {
  Result<JsonObject> object = JsonObject::Parse(json, "types.HttpBodyConfiguration");
  if (!object.ok()) return object.error();
  // The verb keys sit at the top level of the same object, so the same parsed members feed both
  // reads.
  if (Error err = decodeVerb(object.value(), out.Verb); err) return err;
  return object.value().ReadRaw("body", out.Body);
}

}  // namespace pylonex::types
