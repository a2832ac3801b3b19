/*
 * Checks three things: the production test on the build flag; how each build setting chooses the
 * environment, TLS, credentials file and API scheme; and that concurrent first calls to GetConfig
 * all get one record whose job counter works.
 */
#include "sysconfig/config.h"

#include <gtest/gtest.h>

#include <thread>

namespace pylonex::sysconfig {
namespace {

TEST(ConfigTest, ProductionSettingNeedsTrailingTrue) {
  // Only the ending counts: "untrue" passes, "true " fails on its trailing space, and "rue" is
  // shorter than four characters.
  const std::pair<std::string, bool> cases[] = {{"true", true}, {"untrue", true}, {"true ", false},
                                                {"True", false}, {"1", false}, {"", false}, {"rue", false}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(IsProductionSetting(value), want);
  }
}

TEST(ConfigTest, EnvironmentChoice) {
  struct Case { BuildSettings settings; Environment env; bool secure; std::string file; };
  // Any non-production environment number other than 1 falls to the local choices; 7 is kept as
  // the enum value itself.
  const Case cases[] = {
      {{"true", 2, "a"}, Environment::PRODUCTION, true, "credentials.json"},
      {{"false", 0, "a"}, Environment::PRODUCTION, true, "credentials.json"},
      {{"false", 1, "a"}, Environment::STAGING, true, "credentials.json.staging"},
      {{"false", 2, "a"}, Environment::LOCAL, false, "credentials.json.local"},
      {{"false", 7, "a"}, static_cast<Environment>(7), false, "credentials.json.local"},
  };
  for (const Case& c : cases) {
    Config config(c.settings);
    EXPECT_EQ(config.Env, c.env);
    EXPECT_EQ(config.GetWsConfig().Secure, c.secure);
    EXPECT_EQ(config.CredentialsConfigFile, c.file);
    EXPECT_EQ(config.Ws.Port, c.secure ? 443 : config.Ws.Port);
    EXPECT_EQ(config.APIURL.starts_with("https://"), c.secure);
    EXPECT_EQ(config.UpdateArtifact, "a");
  }
}

TEST(ConfigTest, SingleRecordUnderConcurrentFirstUse) {
  std::vector<Config*> seen(8);
  {
    // The jthreads join when the vector leaves this block, so every slot of `seen` is written
    // before it is compared.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &GetConfig(); });
  }
  for (Config* c : seen) EXPECT_EQ(c, seen[0]);
  Config& c = GetConfig();
  c.SetJobs(4);
  c.IncrementJobs();
  EXPECT_EQ(c.GetJobs(), 5);
}

}  // namespace
}  // namespace pylonex::sysconfig
