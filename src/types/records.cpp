/*
 * Decodes and encodes the records that cross module borders. Each decoder parses the text into a
 * JsonObject and copies its members into a default-initialized record, so absent members keep
 * their defaults and the first failed read becomes the result. Each encoder builds the text by
 * hand with a fixed member order, quoting strings through JsonQuote.
 */
#include "types/records.h"

#include "types/json.h"

namespace pylonex::types {
namespace {

// Applies reads in order and keeps the first error.
struct Reader {
  // A reference, so the parsed object must outlive the Reader; in each decoder it is a local
  // declared before it.
  const JsonObject& object;
  Error error;
  void String(std::string_view key, std::string& out) { if (!error) error = object.ReadString(key, out); }
};

}  // namespace

Result<Job> DecodeJob(std::string_view json) {
  Result<JsonObject> object = JsonObject::Parse(json, "types.Job");
  if (!object.ok()) return object.error();
  Job job;
  Reader r{object.value(), Error()};
  r.String("id", job.ID);
  r.String("endpoint", job.Endpoint);
  r.String("type", job.Type);
  // Non-string members are read directly but guarded the same way, so the first failure among all
  // five reads is the one returned.
  if (!r.error) r.error = object->ReadInt32("frequency", job.Frequency);
  if (!r.error) r.error = object->ReadRaw("configuration", job.Configuration);
  if (r.error) return r.error;
  return job;
}

Result<LoginResponse> DecodeLoginResponse(std::string_view json) {
  Result<JsonObject> object = JsonObject::Parse(json, "types.LoginResponse");
  if (!object.ok()) return object.error();
  LoginResponse login;
  Reader r{object.value(), Error()};
  r.String("id", login.ID);
  r.String("name", login.Name);
  r.String("email", login.Email);
  r.String("token", login.Token);
  r.String("error", login.Error);
  if (r.error) return r.error;
  return login;
}

Result<UserResponse> DecodeUserResponse(std::string_view json) {
  Result<JsonObject> object = JsonObject::Parse(json, "types.UserResponse");
  if (!object.ok()) return object.error();
  UserResponse user;
  Reader r{object.value(), Error()};
  r.String("id", user.ID);
  r.String("name", user.Name);
  r.String("email", user.Email);
  r.String("error", user.Error);
  if (r.error) return r.error;
  return user;
}

std::string EncodeJob(const Job& job) {
  // Members are written in this fixed order whatever order the input had, and to_string writes the
  // frequency in decimal, e.g. -2147483648.
  std::string out = "{\"id\":" + JsonQuote(job.ID) + ",\"endpoint\":" + JsonQuote(job.Endpoint) +
                    ",\"type\":" + JsonQuote(job.Type) + ",\"frequency\":" + std::to_string(job.Frequency) +
                    ",\"configuration\":";
  if (!job.Configuration) {
    out += "null";
  } else {
    // Kept as received, compacted; the escaping rules apply to its texts too.
    Result<std::string> compact = CompactJson(*job.Configuration);
    out += EscapeRawJson(compact.ok() ? compact.value() : *job.Configuration);
  }
  out.push_back('}');
  return out;
}

std::string EncodeJobResponse(const JobResponse& response) {
  std::string out = "{\"job\":" + EncodeJob(response.job) + ",\"data\":";
  // DumpJson writes the data object with its keys in ascending order, e.g. {"ms":3,"error":"x"}
  // becomes {"error":"x","ms":3}.
  out += response.Data ? DumpJson(*response.Data) : "null";
  out.push_back('}');
  return out;
}

std::string EncodeAuthEmit(const AuthEmit& auth) { return "{\"token\":" + JsonQuote(auth.Token) + "}"; }

std::string EncodeLoginResponseIndented(const LoginResponse& login) {
  return "{\n \"id\": " + JsonQuote(login.ID) + ",\n \"name\": " + JsonQuote(login.Name) + ",\n \"email\": " +
         JsonQuote(login.Email) + ",\n \"token\": " + JsonQuote(login.Token) + ",\n \"error\": " +
         JsonQuote(login.Error) + "\n}";
}

}  // namespace pylonex::types
