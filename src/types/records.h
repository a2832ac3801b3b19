#pragma once
// Records that cross module borders: the job and its result, and the login
// records, with their JSON encoding and decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "types/result.h"

namespace pylonex::types {

// A measurement result: text keys to any JSON value, written with keys in
// ascending byte order. Always a JSON object.
using JobResponseData = nlohmann::json;

// What a measurement returns: a result map (absent: nothing is sent for the
// job) and an error (absent: success).
struct MeasurementResult {
  std::optional<JobResponseData> data;
  Error error;
};

struct Job {
  std::string ID;
  std::string Endpoint;
  std::string Type;
  int32_t Frequency = 0;
  // The received "configuration" member, compacted; nullopt when absent.
  std::optional<std::string> Configuration;
};

struct JobResponse {
  Job job;
  std::optional<JobResponseData> Data;
};

struct AuthEmit {
  std::string Token;
};

struct LoginResponse {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string Token;
  std::string Error;
};

struct UserResponse {
  std::string ID;
  std::string Name;
  std::string Email;
  std::string Error;
};

Result<Job> DecodeJob(std::string_view json);
Result<LoginResponse> DecodeLoginResponse(std::string_view json);
Result<UserResponse> DecodeUserResponse(std::string_view json);

// Compact encodings (job channel).
std::string EncodeJob(const Job& job);
std::string EncodeJobResponse(const JobResponse& response);
std::string EncodeAuthEmit(const AuthEmit& auth);
// The indented layout of the credentials file: one member per line, indented
// by one blank, no line feed after the closing brace.
std::string EncodeLoginResponseIndented(const LoginResponse& login);

}  // namespace pylonex::types
