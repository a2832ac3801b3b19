/*
 * Builds the process-wide configuration from compile-time build settings. chooseEnvironment picks
 * the environment, endpointsFor supplies its URLs, job-channel address and credentials file, and a
 * chain of constructors combines them. Mutable runtime values (status, user, job count, earnings)
 * sit behind one mutex, and GetConfig hands out a single shared instance.
 */
#include "sysconfig/config.h"

#include "sysconfig/build_settings.h"

namespace pylonex::sysconfig {

// Groups the per-environment values, so the constructor receives them as one argument.
struct Endpoints {
  std::string api_url;
  WsConfig ws;
  std::string credentials_file;
  std::string download_url;
  std::string speed_test_url;
};

namespace {

// Every endpoint of every environment, in one place.
Endpoints endpointsFor(Environment env) {
  switch (env) {
    case Environment::PRODUCTION:
      return {"https://api.pylonex.net", {"jobs.pylonex.net", 443, true}, "credentials.json",
              "https://download.pylonex.net", "https://speedtest.pylonex.net"};
    case Environment::STAGING:
      return {"https://api.staging.pylonex.net", {"jobs.staging.pylonex.net", 443, true}, "credentials.json.staging",
              "https://download.staging.pylonex.net", "https://speedtest.staging.pylonex.net"};
    case Environment::LOCAL:
    // Any environment other than production and staging gets the local endpoints, with ports from
    // the build settings. The job-channel flag is false here and true for the two hosted
    // environments.
    default: {
      // The HTTP port is joined as text, while the job port is passed as a number.
      const std::string local = std::string("http://localhost:") + PYLONEX_BUILD_LOCAL_HTTP_PORT;
      return {local, {"localhost", PYLONEX_BUILD_LOCAL_JOB_PORT, false}, "credentials.json.local", local, local};
    }
  }
}

Environment chooseEnvironment(const BuildSettings& settings) {
  // The production setting wins over any environment number, and environment 0 also means
  // production.
  if (IsProductionSetting(settings.production) || settings.environment == 0) return Environment::PRODUCTION;
  if (settings.environment == 1) return Environment::STAGING;
  // Other numbers are cast as they stand, so values that name no listed environment reach
  // endpointsFor's default branch.
  return static_cast<Environment>(settings.environment);
}

}  // namespace

BuildSettings CompiledBuildSettings() {
  return {PYLONEX_BUILD_PRODUCTION, PYLONEX_BUILD_ENVIRONMENT, PYLONEX_BUILD_UPDATE_ARTIFACT};
}

std::string_view AppVersion() { return PYLONEX_BUILD_APP_VERSION; }
std::string_view GitCommit() { return PYLONEX_BUILD_GIT_COMMIT; }

bool IsProductionSetting(std::string_view production) {
  // Only the last four characters count: "true" and "xtrue" give true; "TRUE", "true " and an
  // empty value give false.
  return production.size() >= 4 && production.substr(production.size() - 4) == "true";
}

// Delegates twice: the settings pick the environment, and the environment picks the endpoints.
Config::Config(const BuildSettings& settings) : Config(settings, chooseEnvironment(settings)) {}

Config::Config(const BuildSettings& settings, Environment env) : Config(settings, env, endpointsFor(env)) {}

// Time records when the object was built, which is the first GetConfig call in normal use.
Config::Config(const BuildSettings& settings, Environment env, const Endpoints& endpoints)
    : Time(std::chrono::system_clock::now()),
      APIURL(endpoints.api_url),
      Ws(endpoints.ws),
      CredentialsConfigFile(endpoints.credentials_file),
      IsProduction(IsProductionSetting(settings.production)),
      UpdateArtifact(settings.update_artifact),
      Env(env),
      DownloadURL(endpoints.download_url),
      SpeedTestURL(endpoints.speed_test_url) {}

// Each accessor holds the lock for its whole read or write, so a reader never sees a string while
// it is being replaced.
std::string Config::GetStatus() const { std::scoped_lock lock(mu_); return status_; }
void Config::SetStatus(std::string status) { std::scoped_lock lock(mu_); status_ = std::move(status); }
std::string Config::GetUser() const { std::scoped_lock lock(mu_); return user_; }
void Config::SetUser(std::string user) { std::scoped_lock lock(mu_); user_ = std::move(user); }
int64_t Config::GetJobs() const { std::scoped_lock lock(mu_); return jobs_; }
void Config::SetJobs(int64_t jobs) { std::scoped_lock lock(mu_); jobs_ = jobs; }
// Increments under the lock, so concurrent increments are not lost, unlike a GetJobs followed by a
// SetJobs.
void Config::IncrementJobs() { std::scoped_lock lock(mu_); ++jobs_; }
double Config::GetEarningsUSD() const { std::scoped_lock lock(mu_); return earnings_usd_; }
void Config::SetEarningsUSD(double usd) { std::scoped_lock lock(mu_); earnings_usd_ = usd; }
int64_t Config::GetEarningsSats() const { std::scoped_lock lock(mu_); return earnings_sats_; }
void Config::SetEarningsSats(int64_t sats) { std::scoped_lock lock(mu_); earnings_sats_ = sats; }

Config& GetConfig() {
  // Created once, even when several tasks arrive together; never freed.
  static Config* config = new Config(CompiledBuildSettings());
  return *config;
}

}  // namespace pylonex::sysconfig
