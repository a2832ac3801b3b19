// The built agent's job channel against the sandbox's Socket.IO job server:
// authentication, pings, job answers on the wire, dropped payloads, and
// reconnection.

#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testsupport/process.h"
#include "testsupport/sandbox.h"

namespace pylonex {
namespace {

using namespace std::chrono_literals;
using testsupport::BackgroundProcess;
using testsupport::ProcessOptions;
using testsupport::Sandbox;
using testsupport::TempDir;
using testsupport::WaitUntil;
using ::testing::HasSubstr;

// The exact first frame the agent must send on every new connection, carrying the sandbox's demo
// token; frames are compared as whole strings.
constexpr char kAuthenticate[] = R"(42["authenticate",{"token":"demo-token-0001"}])";

class JobChannelTest : public ::testing::Test {
 protected:
  // Every test gets a fresh sandbox, so the frame and connection records start empty and
  // connection numbers start again at 1.
  void SetUp() override { sandbox_ = std::make_unique<Sandbox>(SANDBOX_DIR, SANDBOX_HTTP_PORT, SANDBOX_JOB_PORT); }

  void TearDown() override {
    if (agent_) {
      // Killed outright and waited for, so the agent is gone before the sandbox it talks to is
      // torn down; the Wait result is ignored because this is only cleanup.
      agent_->Signal(SIGKILL);
      (void)agent_->Wait(10s);
    }
    agent_.reset();
    sandbox_.reset();
  }

  // The agent in server mode with the sandbox's demo account.
  void StartAgent() {
    ProcessOptions options;
    options.args = {AGENT_BINARY, "--email", "demo@pylonex.test", "--password", "demo-password"};
    // HOME and XDG_CONFIG_HOME point into a temporary folder, so saved credentials and the
    // autostart entry stay out of the real user's files.
    options.env["HOME"] = home_.path();
    options.env["XDG_CONFIG_HOME"] = home_.Join("config");
    agent_ = std::make_unique<BackgroundProcess>(options);
  }

  nlohmann::json Control(const nlohmann::json& request) {
    std::string answer = sandbox_->Control("jobs", request.dump());
    // Parsed without exceptions; on malformed text the failure is recorded and an empty object
    // returned, so a caller looking for frames finds none instead of throwing.
    nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << answer;
    return parsed.is_discarded() ? nlohmann::json::object() : parsed;
  }

  // Text frames the job server received on connection `conn` (0: all).
  std::vector<std::string> Frames(int conn = 0) {
    // Each recorded frame carries the number of the connection it arrived on; connections are
    // numbered from 1, so 0 serves as the all-connections value.
    nlohmann::json state = Control({{"op", "state"}});
    std::vector<std::string> out;
    for (const auto& f : state["frames"]) {
      if (conn == 0 || f["conn"].get<int>() == conn) out.push_back(f["text"].get<std::string>());
    }
    return out;
  }

  // Polls the server state until the exact frame appears on the given connection or the timeout
  // ends.
  bool WaitFrame(const std::string& frame, int conn = 0, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil(
        [&] {
          auto frames = Frames(conn);
          return std::find(frames.begin(), frames.end(), frame) != frames.end();
        },
        timeout);
  }

  // The total count of connections accepted so far, closed ones included, as the count of 4 after
  // three drops below relies on.
  int Connections() { return Control({{"op", "state"}})["connections"].get<int>(); }

  std::string AgentLog() { return agent_ ? agent_->Out() + agent_->Err() : ""; }

  TempDir home_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<BackgroundProcess> agent_;
};

TEST_F(JobChannelTest, AuthenticatesAndAnswersJobsOnTheWire) {
  StartAgent();
  ASSERT_TRUE(WaitFrame(kAuthenticate, 1)) << AgentLog() << sandbox_->Log();
  // Authentication must be the very first frame on the connection, not merely present.
  EXPECT_EQ(Frames(1).front(), kAuthenticate);
  ASSERT_TRUE(agent_->WaitForOutput("Successfully logged in to Pylonex", 5s)) << AgentLog();

  // An unknown type (the table is case-sensitive) is answered with the job as
  // received and an empty map; the configuration comes back compacted.
  Control({{"op", "raw"},
           {"frame", R"(42["job_waiting_queue",{"id":"it-1","endpoint":"http://127.0.0.1/a?b=1&c=<2>",)"
                     R"("type":"HTTP_GET","frequency":30,"configuration": {"z": 1, "a": [ "x" ]}}])"}});
  ASSERT_TRUE(WaitFrame(R"(42["job_complete_queue",{"job":{"id":"it-1","endpoint":"http://127.0.0.1/a?b=1\u0026c=\u003c2\u003e",)"
                        R"("type":"HTTP_GET","frequency":30,"configuration":{"z":1,"a":["x"]}},"data":{}}])",
                        1))
      << AgentLog();
  EXPECT_TRUE(agent_->WaitForOutput("Successfully performed HTTP_GET job", 5s)) << AgentLog();
  EXPECT_THAT(AgentLog(), HasSubstr("Performing HTTP_GET job"));
  // The log has no space between "type" and the job type, and the test matches that text as it
  // stands.
  EXPECT_THAT(AgentLog(), HasSubstr("Unknown job typeHTTP_GET"));

  // A text where the job belongs is dropped; the same connection answers the next job.
  Control({{"op", "emit"}, {"event", "job_waiting_queue"}, {"payload", "not a job"}});
  // A job sent without a configuration is answered with "configuration":null.
  Control({{"op", "job"}, {"job", {{"id", "it-2"}, {"endpoint", "e"}, {"type", "nope"}, {"frequency", 5}}}});
  ASSERT_TRUE(WaitFrame(R"(42["job_complete_queue",{"job":{"id":"it-2","endpoint":"e","type":"nope","frequency":5,)"
                        R"("configuration":null},"data":{}}])",
                        1))
      << AgentLog();
  nlohmann::json state = Control({{"op", "state"}});
  // Two results on one connection: the dropped text produced no answer and did not cost the
  // connection.
  EXPECT_EQ(state["results"].size(), 2u);
  EXPECT_EQ(state["connections"], 1);
}

TEST_F(JobChannelTest, ReconnectsAtOnceAfterTheServerDropsTheConnection) {
  StartAgent();
  ASSERT_TRUE(WaitFrame(kAuthenticate, 1)) << AgentLog();
  for (int conn = 1; conn <= 3; ++conn) {
    auto dropped = std::chrono::steady_clock::now();
    // Connection 2 is closed and the others terminated, so both ways of dropping are exercised.
    Control({{"op", "drop"}, {"how", conn == 2 ? "close" : "terminate"}});
    // After connection N is dropped, the agent's next connection is number N+1, which must open
    // with the authenticate frame.
    ASSERT_TRUE(WaitFrame(kAuthenticate, conn + 1, 10s)) << AgentLog();
    EXPECT_LT(std::chrono::steady_clock::now() - dropped, 4s);  // no 5-second dial pause
  }
  EXPECT_THAT(AgentLog(), HasSubstr("Disconnected, reconnecting..."));
  // One live connection at the end.
  nlohmann::json state = Control({{"op", "state"}});
  EXPECT_EQ(state["live"].size(), 1u);
  // Four connections: the first plus one per drop, with only the newest still live.
  EXPECT_EQ(state["connections"], 4);
}

TEST_F(JobChannelTest, RefusedTokenOnReconnectSendsNoAuthenticate) {
  StartAgent();
  ASSERT_TRUE(WaitFrame(kAuthenticate, 1)) << AgentLog();
  // The REST service now refuses the token, so the check made on reconnect fails.
  sandbox_->Control("rest", R"({"mode":"401"})");
  Control({{"op", "drop"}, {"how", "terminate"}});
  // The agent still opens the second connection even though its token will be refused.
  ASSERT_TRUE(WaitUntil([&] { return Connections() == 2; }, 10s));
  ASSERT_TRUE(agent_->WaitForOutput("Unable to login with given token", 10s)) << AgentLog();
  std::this_thread::sleep_for(500ms);
  // The half-second pause gives a late frame time to show; connection 2 must stay silent yet open.
  EXPECT_TRUE(Frames(2).empty());  // still connected, nothing sent
  nlohmann::json state = Control({{"op", "state"}});
  EXPECT_EQ(state["live"].size(), 1u);
}

}  // namespace
}  // namespace pylonex
