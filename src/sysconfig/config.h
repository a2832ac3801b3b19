#pragma once
// The process-wide configuration record: the endpoints of the environment the
// program was built for, and the small live state that several tasks share.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace pylonex::sysconfig {

enum class Environment : int32_t {
  PRODUCTION = 0,
  STAGING = 1,
  LOCAL = 2,
};

struct WsConfig {
  std::string URL;  // host name only
  int32_t Port = 0;
  bool Secure = false;
};

// Values fixed when the program is built.
struct BuildSettings {
  std::string production;       // production build when it ends with "true"
  int32_t environment = 0;      // 1 staging, anything else local (non-production only)
  std::string update_artifact;
};
BuildSettings CompiledBuildSettings();
// The version and revision reported to the service.
std::string_view AppVersion();
std::string_view GitCommit();

// True when `production` is at least four characters long and ends in "true".
bool IsProductionSetting(std::string_view production);

struct Endpoints;

class Config {
 public:
  // Built from the settings; only GetConfig() and tests make one.
  explicit Config(const BuildSettings& settings);

  // Creation-time fields: fixed after creation, read without a lock.
  const std::chrono::system_clock::time_point Time;
  const std::string APIURL;
  const sysconfig::WsConfig Ws;
  const std::string CredentialsConfigFile;
  const bool IsProduction;
  const std::string Token;  // stays empty: the token travels as an argument
  const std::string UpdateArtifact;
  const sysconfig::Environment Env;
  // Bases of the download host (self-update) and the speed-test host.
  const std::string DownloadURL;
  const std::string SpeedTestURL;

  const std::string& GetApiUrl() const { return APIURL; }
  sysconfig::WsConfig GetWsConfig() const { return Ws; }
  std::chrono::system_clock::time_point GetTime() const { return Time; }

  // Live fields, each access under the record's lock.
  std::string GetStatus() const;
  void SetStatus(std::string status);
  std::string GetUser() const;
  void SetUser(std::string user);
  int64_t GetJobs() const;
  void SetJobs(int64_t jobs);
  void IncrementJobs();
  double GetEarningsUSD() const;
  void SetEarningsUSD(double usd);
  int64_t GetEarningsSats() const;
  void SetEarningsSats(int64_t sats);

 private:
  Config(const BuildSettings& settings, Environment env);
  Config(const BuildSettings& settings, Environment env, const Endpoints& endpoints);

  mutable std::mutex mu_;
  std::string user_;         // guarded by mu_
  int64_t jobs_ = 0;         // guarded by mu_
  double earnings_usd_ = 0;  // guarded by mu_
  int64_t earnings_sats_ = 0;  // guarded by mu_
  std::string status_;       // guarded by mu_
};

// The single record of the process, created on first use (thread-safe).
Config& GetConfig();

}  // namespace pylonex::sysconfig
