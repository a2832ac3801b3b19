// The connector against the sandbox's Socket.IO job server (the real
// socket.io package, Engine.IO 3 clients allowed), in process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "socket/socket.h"
#include "sysconfig/config.h"
#include "testsupport/sandbox.h"
#include "types/json.h"

namespace pylonex::socket {
namespace {

using namespace std::chrono_literals;

// The sandbox accepts this token, while RefusedTokenIsUnauthorized uses another one to get
// "unauthorized".
constexpr char kDemoToken[] = "demo-token-0001";

// A port that was free a moment ago on 127.0.0.1.
int freePort() {
  // Binding to port 0 lets the kernel pick a free port, which getsockname reports. The socket is
  // closed at once, so something else could take the port before the sandbox binds it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  // Polls pred every 10 ms. Returns false once the deadline has passed with pred still false.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SandboxJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox gets two free ports; job_port later gives the one the connector dials.
    sandbox_ = std::make_unique<testsupport::Sandbox>(SANDBOX_DIR, freePort(), freePort());
  }
  void TearDown() override {
    // The connector thread is stopped and joined before connector_ is destroyed, because Run uses
    // it. The sandbox goes last, after the connection is closed.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    connector_.reset();
    sandbox_.reset();
  }

  void start(std::string token, ConnectorOptions options = {}) {
    // EIO=3 selects the Engine.IO 3 protocol that the sandbox's server allows.
    options.url = "ws://localhost:" + std::to_string(sandbox_->job_port()) + "/socket.io/?EIO=3&transport=websocket";
    // The token check always succeeds without contacting a login service, so only the sandbox
    // decides between "authenticated" and "unauthorized".
    options.check_token = [](const std::string&) -> types::Result<types::UserResponse> {
      types::UserResponse user;
      user.Email = "demo@pylonex.test";
      return user;
    };
    connector_ = std::make_unique<Connector>(std::move(token), std::move(options));
    thread_ = std::jthread([this](std::stop_token stop) { connector_->Run(stop); });
  }

  // Sends one control request to the sandbox's "jobs" channel. An answer that does not parse fails
  // the test and yields an empty object.
  nlohmann::json control(const nlohmann::json& request) {
    std::string answer = sandbox_->Control("jobs", request.dump());
    types::Result<nlohmann::json> parsed = types::ParseJson(answer);
    EXPECT_TRUE(parsed.ok()) << answer;
    return parsed.ok() ? parsed.value() : nlohmann::json::object();
  }

  // The text of each frame the server received from the connector, in arrival order.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    nlohmann::json state = control({{"op", "state"}});
    for (const auto& f : state["frames"]) out.push_back(f["text"].get<std::string>());
    return out;
  }

  bool waitFrame(const std::string& frame) {
    return eventually([&] {
      auto all = frames();
      return std::find(all.begin(), all.end(), frame) != all.end();
    });
  }

  int connections() { return control({{"op", "state"}})["connections"].get<int>(); }

  std::unique_ptr<testsupport::Sandbox> sandbox_;
  std::unique_ptr<Connector> connector_;
  std::jthread thread_;
};

std::string status() { return sysconfig::GetConfig().GetStatus(); }

TEST_F(SandboxJobsTest, AuthenticatesPingsAndAnswersJobsExactly) {
  ConnectorOptions options;
  // A short ping interval makes a "2" ping frame appear quickly.
  options.connection.ping_interval = 150ms;
  start(kDemoToken, options);
  ASSERT_TRUE(eventually([] { return status() == "Connected"; })) << status() << sandbox_->Log();
  ASSERT_TRUE(waitFrame("2"));
  ASSERT_FALSE(frames().empty()) << control({{"op", "state"}}).dump();
  // The authenticate event is the first frame, ahead of any ping.
  EXPECT_EQ(frames().front(), R"(42["authenticate",{"token":"demo-token-0001"}])");

  // Sent raw, so that the spacing of the configuration is exactly as written.
  control({{"op", "raw"},
           {"frame", R"(42["job_waiting_queue",{"id":"j-1","endpoint":"http://localhost/?q=<x>","type":"HTTP_GET",)"
                     R"("frequency":15,"configuration": {"a": 1, "b": [true, null]}}])"}});
  // "HTTP_GET" is unknown to the case-sensitive MeasurementFor table, so data is empty. The
  // configuration's spacing is removed and the < and > in the endpoint come back escaped.
  ASSERT_TRUE(waitFrame(R"(42["job_complete_queue",{"job":{"id":"j-1","endpoint":"http://localhost/?q=\u003cx\u003e",)"
                        R"("type":"HTTP_GET","frequency":15,"configuration":{"a":1,"b":[true,null]}},"data":{}}])"));

  // A text where the job belongs is dropped; the connection carries on.
  control({{"op", "emit"}, {"event", "job_waiting_queue"}, {"payload", "not a job"}});
  // The "job" op sends no configuration, which comes back as null.
  control({{"op", "job"}, {"job", {{"id", "j-2"}, {"endpoint", "e"}, {"type", "x"}, {"frequency", 1}}}});
  ASSERT_TRUE(waitFrame(R"(42["job_complete_queue",{"job":{"id":"j-2","endpoint":"e","type":"x","frequency":1,)"
                        R"("configuration":null},"data":{}}])"));
  nlohmann::json state = control({{"op", "state"}});
  // Two results: the text payload produced none.
  EXPECT_EQ(state["results"].size(), 2u);
  // The bad payload was dropped without a reconnect.
  EXPECT_EQ(state["connections"], 1);
  EXPECT_EQ(status(), "Connected");
}

TEST_F(SandboxJobsTest, RefusedTokenIsUnauthorized) {
  start("wrong-token");
  ASSERT_TRUE(eventually([] { return status() == "Unauthorized"; })) << status();
  ASSERT_FALSE(frames().empty());
  EXPECT_EQ(frames().front(), R"(42["authenticate",{"token":"wrong-token"}])");
}

TEST_F(SandboxJobsTest, DroppedAndSilentServersAreLeftAndRejoined) {
  ConnectorOptions options;
  options.connection.ping_interval = 100ms;
  options.connection.read_limit = 600ms;
  options.retry_delay = 30s;  // a loss never waits for it
  start(kDemoToken, options);
  ASSERT_TRUE(eventually([] { return status() == "Connected"; })) << sandbox_->Log();

  // A terminated socket and a closed one are each noticed and replaced at once, which brings the
  // count to 2 and then 3.
  control({{"op", "drop"}, {"how", "terminate"}});
  ASSERT_TRUE(eventually([&] { return connections() == 2 && status() == "Connected"; })) << sandbox_->Log();

  control({{"op", "drop"}, {"how", "close"}});
  ASSERT_TRUE(eventually([&] { return connections() == 3 && status() == "Connected"; })) << sandbox_->Log();

  // A silent server stops answering. After the 600 ms read limit the connector leaves and dials
  // again.
  control({{"op", "silent"}, {"on", true}});
  ASSERT_TRUE(eventually([&] { return connections() >= 4; }, 5s));
  control({{"op", "silent"}, {"on", false}});
  // The answer to the last "authenticate" may have been held back: one more
  // loss gives a fresh start.
  control({{"op", "drop"}, {"how", "terminate"}});
  EXPECT_TRUE(eventually([] { return status() == "Connected"; })) << status();
}

}  // namespace
}  // namespace pylonex::socket
