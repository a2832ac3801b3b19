// The connector and the WebSocket transport against a raw WebSocket peer on
// loopback: what goes over the wire, status texts, and reconnection.
#include "socket/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "socket/testpeer/ws_peer.h"
#include "socket/websocket.h"
#include "sysconfig/config.h"
#include "testsupport/process.h"
#include "utils/log.h"

namespace pylonex::socket {
namespace {

using namespace std::chrono_literals;
using testpeer::WsPeer;

// The upper bound for waits on the peer; each wait ends as soon as its condition holds.
constexpr auto kWait = 5s;

std::string status() { return sysconfig::GetConfig().GetStatus(); }

// Accepts any token without contacting a login service.
types::Result<types::UserResponse> acceptToken(const std::string&) {
  types::UserResponse user;
  user.Email = "demo@pylonex.test";
  return user;
}

// A connector running on a thread of its own; stopped and joined on destruction.
class RunningConnector {
 public:
  RunningConnector(const WsPeer& peer, ConnectorOptions options, std::string token = "tok-1")
      : connector_(std::move(token), withPeer(peer, std::move(options))) {
    // connector_ is declared before thread_, so it exists when Run starts. Stop joins the thread
    // before connector_ is destroyed.
    thread_ = std::jthread([this](std::stop_token stop) { connector_.Run(stop); });
  }
  ~RunningConnector() { Stop(); }
  // A second call does nothing, because the thread is no longer joinable.
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  Connector& connector() { return connector_; }

 private:
  // A test's own check_token is kept; otherwise every token is accepted.
  static ConnectorOptions withPeer(const WsPeer& peer, ConnectorOptions options) {
    options.url = peer.Url();
    if (!options.check_token) options.check_token = acceptToken;
    return options;
  }
  Connector connector_;
  std::jthread thread_;
};

// Pings are effectively off and the limits are generous, so only what a test changes drives the
// connection.
ConnectorOptions quick() {
  ConnectorOptions options;
  options.connection.ping_interval = 1h;
  options.connection.read_limit = 10s;
  options.connection.write_limit = 10s;
  options.retry_delay = 10s;  // long: reconnects after a loss must not wait for it
  return options;
}

// index is passed to Frames. As used here, 0 is the first connection and 1 the one after the first
// loss.
bool hasFrame(const WsPeer& peer, const std::string& frame, int index = -1) {
  auto frames = peer.Frames(index);
  return std::find(frames.begin(), frames.end(), frame) != frames.end();
}

bool waitFrame(const WsPeer& peer, const std::string& frame, int index = -1) {
  return peer.WaitFor([&] { return hasFrame(peer, frame, index); }, kWait);
}

bool waitStatus(const WsPeer& peer, const std::string& want) {
  return peer.WaitFor([&] { return status() == want; }, kWait);
}

TEST(ConnectorTest, AuthenticatesWithExactFramesAndOnlyHandshakeHeaders) {
  WsPeer peer;
  RunningConnector running(peer, quick(), "tok-<&>\"");
  ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-\u003c\u0026\u003e\""}])"));
  // Until "authenticated" arrives, the status stays Authenticating.
  EXPECT_EQ(status(), "Authenticating");
  EXPECT_EQ(sysconfig::GetConfig().GetUser(), "demo@pylonex.test");
  EXPECT_EQ(peer.LastTarget(), "/socket.io/?EIO=3&transport=websocket");
  std::string head = peer.LastRequestHead();
  // The handshake carries none of these headers, only Host and the WebSocket handshake fields.
  for (std::string unwanted : {"User-Agent", "Origin", "Cookie", "Authorization", "Sec-WebSocket-Extensions"}) {
    EXPECT_EQ(head.find(unwanted), std::string::npos) << head;
  }
  EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(peer.Port())), std::string::npos) << head;

  peer.Send(R"(42["authenticated"])");
  EXPECT_TRUE(waitStatus(peer, "Connected"));
  // A status event sets the status to its name.
  peer.Send(R"(42["node_status_changed",{"name":"Paused by server","reason":"maintenance"}])");
  EXPECT_TRUE(waitStatus(peer, "Paused by server"));
  // When the name is missing, the status becomes the empty text.
  peer.Send(R"(42["node_status_changed",{"reason":"no name"}])");
  EXPECT_TRUE(waitStatus(peer, ""));
  peer.Send(R"(42["unauthorized"])");
  EXPECT_TRUE(waitStatus(peer, "Unauthorized"));
  // A ping "2" is answered with "3", and "2probe" with "3probe".
  peer.Send("2");
  EXPECT_TRUE(waitFrame(peer, "3"));
  peer.Send("2probe");
  EXPECT_TRUE(waitFrame(peer, "3probe"));
  // Authenticate remains the first frame, ahead of the pongs.
  EXPECT_EQ(peer.Frames().front(), R"(42["authenticate",{"token":"tok-\u003c\u0026\u003e\""}])");
}

TEST(ConnectorTest, PingsEveryIntervalAfterTheOpenPacket) {
  WsPeer peer;
  ConnectorOptions options = quick();
  options.connection.ping_interval = 60ms;
  RunningConnector running(peer, options);
  // At least three pings arrive on the first connection.
  ASSERT_TRUE(peer.WaitFor(
      [&] {
        auto frames = peer.Frames(0);
        return std::count(frames.begin(), frames.end(), "2") >= 3;
      },
      kWait));
  auto frames = peer.Frames(0);
  EXPECT_EQ(frames.front(), R"(42["authenticate",{"token":"tok-1"}])");  // first ping one interval in
}

TEST(ConnectorTest, RefusedTokenLeavesTheConnectionOpenWithoutAuthenticating) {
  WsPeer peer;
  ConnectorOptions options = quick();
  options.connection.ping_interval = 50ms;
  options.check_token = [](const std::string&) -> types::Result<types::UserResponse> {
    // The refusal is wrapped around UnauthorizedError.
    return types::Error::Wrap(types::UnauthorizedError(), "Unable to login with given token");
  };
  RunningConnector running(peer, options);
  ASSERT_TRUE(waitStatus(peer, "Not Logged In"));
  // Still connected: pings keep going, and nothing else is sent.
  ASSERT_TRUE(peer.WaitFor([&] { return peer.Frames(0).size() >= 2; }, kWait));
  for (const std::string& frame : peer.Frames()) EXPECT_EQ(frame, "2");
  // No reconnect happened either.
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(status(), "Not Logged In");
}

TEST(ConnectorTest, JobsAreEchoedExactlyAndBadPayloadsAreDropped) {
  WsPeer peer;
  ConnectorOptions options = quick();
  // Only "ok_type" is known, so HTTP_GET jobs are answered with empty data.
  options.measurements = [](std::string_view type) -> Measurement {
    if (type != "ok_type") return {};
    return [](const types::Job&) {
      // In the answer, data keys come out sorted (Alpha, ms, zeta) and the < and > inside the
      // value are escaped.
      return types::MeasurementResult{types::JobResponseData{{"zeta", 1}, {"ms", 12}, {"Alpha", "<b>"}}, types::Error()};
    };
  };
  RunningConnector running(peer, options);
  ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])"));

  // A text where a job object belongs: dropped, the connection stays.
  peer.Send(R"(42["job_waiting_queue","just text"])");
  // j1, which has a fractional frequency, gets no answer, as the frame count below shows.
  peer.Send(R"(42["job_waiting_queue",{"id":"j1","endpoint":"e","type":"HTTP_GET","frequency":1.5}])");
  // A text where the status object belongs is dropped as well.
  peer.Send(R"(42["node_status_changed","text"])");
  // The capitalised key "ID" still fills the id, as the answer for j2 shows.
  peer.Send(R"(42["job_waiting_queue",{"ID":"j2","endpoint":"http://x/?a=1&b=2","type":"HTTP_GET","frequency":30}])");
  peer.Send(R"(42["job_waiting_queue",{"id":"j3","endpoint":"t","type":"ok_type","frequency":0,)"
            R"("configuration": { "b" : [1, 2.50], "a" : "\u00e9" } , "extra":true}])");

  const std::string unknown = R"(42["job_complete_queue",{"job":{"id":"j2","endpoint":"http://x/?a=1\u0026b=2",)"
                              R"("type":"HTTP_GET","frequency":30,"configuration":null},"data":{}}])";
  const std::string known = R"(42["job_complete_queue",{"job":{"id":"j3","endpoint":"t","type":"ok_type",)"
                            R"("frequency":0,"configuration":{"b":[1,2.50],"a":"\u00e9"}},)"
                            R"("data":{"Alpha":"\u003cb\u003e","ms":12,"zeta":1}}])";
  ASSERT_TRUE(waitFrame(peer, unknown));
  ASSERT_TRUE(waitFrame(peer, known));
  // A pause lets any late answer arrive before the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(peer.Frames().size(), 3u);  // authenticate and two answers; j1 and the texts got none
  EXPECT_EQ(peer.Connections(), 1);
  // No "authenticated" was sent, so the status is unchanged.
  EXPECT_EQ(status(), "Authenticating");
}

TEST(ConnectorTest, LostConnectionIsReplacedAtOnce) {
  WsPeer peer;
  RunningConnector running(peer, quick());
  ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])", 0));
  auto dropped = std::chrono::steady_clock::now();
  peer.Drop();
  ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 3s);  // far below the 10 s dial pause
  // One dial per connection: the reconnect did not go through the failed-dial pause.
  EXPECT_EQ(running.connector().Dials(), 2);
}

TEST(ConnectorTest, SilentServerIsLeftAfterTheReadLimit) {
  WsPeer peer;
  // The peer ignores pings, so the connector hears nothing and reaches its 400 ms read limit.
  peer.SetAnswerPings(false);
  ConnectorOptions options = quick();
  options.connection.ping_interval = 100ms;
  options.connection.read_limit = 400ms;
  RunningConnector running(peer, options);
  ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections() >= 2; }, kWait));
  // The first connection saw pings, and nothing from the server for 400 ms.
  auto frames = peer.Frames(0);
  // With a 100 ms interval, at least two pings went out before the read limit ended the
  // connection.
  EXPECT_GE(std::count(frames.begin(), frames.end(), "2"), 2);
}

TEST(ConnectorTest, ProtocolErrorsCloseAndReconnect) {
  struct Case {
    std::string name;
    std::function<void(WsPeer&)> send;
  };
  // Each of these ends the connection. The connector then dials again and authenticates on a
  // second connection.
  const Case cases[] = {
      {"unknown packet", [](WsPeer& p) { p.Send("hello"); }},
      {"empty frame", [](WsPeer& p) { p.Send(""); }},
      {"event that does not parse", [](WsPeer& p) { p.Send(R"(42["job_waiting_queue",{)"); }},
      {"binary frame", [](WsPeer& p) { p.SendBinary("2"); }},
      {"frame over 16 MiB", [](WsPeer& p) { p.Send("42[\"x\",\"" + std::string(16 * 1024 * 1024, 'a') + "\"]"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer;
    RunningConnector running(peer, quick());
    ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])", 0));
    c.send(peer);
    EXPECT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])", 1));
  }
}

TEST(ConnectorTest, BadOpenPacketClosesTheConnection) {
  WsPeer::Options peer_options;
  // An open packet whose body is not JSON.
  peer_options.open_frame = "0not json";
  WsPeer peer(peer_options);
  RunningConnector running(peer, quick());
  // Each close counts as a loss, so the redial is immediate despite the 10 s retry_delay. The peer
  // sees repeated connections but no frame.
  ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections() >= 3; }, kWait));
  EXPECT_TRUE(peer.Frames().empty());
}

TEST(ConnectorTest, FailedDialsAreRetriedAfterThePause) {
  WsPeer::Options peer_options;
  peer_options.accept_websocket = false;  // the handshake is refused
  WsPeer peer(peer_options);
  ConnectorOptions options = quick();
  options.retry_delay = 200ms;
  RunningConnector running(peer, options);
  // With a 200 ms pause, 1.1 s leaves room for about five or six dials. The bounds allow for
  // timing jitter.
  std::this_thread::sleep_for(1100ms);
  int dials = running.connector().Dials();
  EXPECT_GE(dials, 4);
  EXPECT_LE(dials, 7);  // one per pause, no faster
  // A failed dial leaves the status at Connecting....
  EXPECT_EQ(status(), "Connecting...");
  // The refused handshake never counts as a connection on the peer.
  EXPECT_EQ(peer.Connections(), 0);
}

TEST(ConnectorTest, MalformedURLsAndClosedPortsFailTheDial) {
  Dialer dial = WebSocketDialer();
  // A wrong scheme, a missing host, an unclosed bracket and a closed port.
  for (std::string bad : {"http://127.0.0.1:1/", "ws://", "ws://[::1/x", "ws://127.0.0.1:1/socket.io/"}) {
    SCOPED_TRACE(bad);
    auto result = dial(bad, {});
    ASSERT_FALSE(result.ok());
    // Every failure text starts with the URL that was dialed.
    EXPECT_TRUE(result.error().Text().starts_with("Unable to connect to " + bad)) << result.error().Text();
  }
  // No WebSocket thread outlives a failed dial.
  EXPECT_EQ(LiveWebSocketThreads(), 0);
}

TEST(ConnectorTest, SecureDialToAPlainServerFailsCleanly) {
  WsPeer peer;
  Dialer dial = WebSocketDialer();
  auto result = dial("wss://127.0.0.1:" + std::to_string(peer.Port()) + "/socket.io/?EIO=3&transport=websocket", {});
  ASSERT_FALSE(result.ok());
  // The error text names tls.
  EXPECT_NE(result.error().Text().find("tls"), std::string::npos) << result.error().Text();
}

// wss:// against a TLS WebSocket server whose certificate names "localhost".
TEST(ConnectorTest, SecureDialVerifiesTheCertificateAndTheHostName) {
  testsupport::TempDir dir;
  testsupport::ProcessOptions make_cert;
  // A self-signed certificate valid for the name localhost.
  make_cert.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", dir.Join("key.pem"), "-out", dir.Join("cert.pem"), "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"};
  testsupport::ProcessResult made = testsupport::RunProcess(make_cert, 30s);
  ASSERT_EQ(made.exit_code, 0) << made.err;

  testsupport::ProcessOptions peer_options;
  peer_options.args = {"/usr/bin/env", "node", std::string(SOCKET_TESTPEER_DIR) + "/tls_peer.js", dir.Join("cert.pem"),
                       dir.Join("key.pem")};
  // The peer script loads its modules from the sandbox's node_modules.
  peer_options.env["NODE_PATH"] = std::string(SANDBOX_DIR) + "/node_modules";
  testsupport::BackgroundProcess peer(peer_options);
  ASSERT_TRUE(peer.WaitForOutput("listening ", 20s)) << peer.Err();
  std::string out = peer.Out();
  // The peer prints "listening " and its port; the port is read up to the newline.
  std::string port = out.substr(out.find("listening ") + 10);
  port = port.substr(0, port.find('\n'));
  const std::string target = ":" + port + "/socket.io/?EIO=3&transport=websocket";

  WebSocketOptions trusting;
  // Trusts the self-signed certificate on top of the default roots.
  trusting.extra_ca_file = dir.Join("cert.pem");
  {
    auto transport = WebSocketDialer(trusting)("wss://localhost" + target, {});
    ASSERT_TRUE(transport.ok()) << transport.error().Text();
    auto open = transport.value()->Read(5s);
    ASSERT_TRUE(open.ok()) << open.error().Text();
    // The Engine.IO open packet carries a JSON body.
    EXPECT_TRUE(open->data.starts_with("0{")) << open->data;
    ASSERT_FALSE(transport.value()->Write("2", 5s));
    auto pong = transport.value()->Read(5s);
    ASSERT_TRUE(pong.ok()) << pong.error().Text();
    EXPECT_EQ(pong->data, "3");
    // The peer saw localhost as the TLS server name.
    EXPECT_TRUE(peer.WaitForOutput("sni localhost", 5s)) << peer.Out();
  }
  // Not trusted, and trusted but for another name: both refused.
  auto untrusted = WebSocketDialer()("wss://localhost" + target, {});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().Text().find("certificate verify failed"), std::string::npos) << untrusted.error().Text();
  auto wrong_name = WebSocketDialer(trusting)("wss://127.0.0.1" + target, {});
  ASSERT_FALSE(wrong_name.ok());
  EXPECT_NE(wrong_name.error().Text().find("tls"), std::string::npos) << wrong_name.error().Text();
  EXPECT_EQ(LiveWebSocketThreads(), 0);
}

TEST(ConnectorTest, AfterThreeLossesOneConnectionAndNoLeftoverThreads) {
  {
    WsPeer peer;
    RunningConnector running(peer, quick());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])", i));
      peer.Drop();
    }
    ASSERT_TRUE(waitFrame(peer, R"(42["authenticate",{"token":"tok-1"}])", 3));
    EXPECT_TRUE(peer.WaitFor(
        [&] {
          // Earlier connections are reaped, leaving only the live one's objects and threads, and a
          // single open connection on the peer.
          return running.connector().Connections() == 1 && Connection::LiveObjects() == 1 &&
                 Connection::LiveThreads() == 3 && LiveWebSocketThreads() == 1 && peer.OpenConnections() == 1;
        },
        kWait))
        << "connections " << running.connector().Connections() << ", objects " << Connection::LiveObjects()
        << ", threads " << Connection::LiveThreads() << ", io threads " << LiveWebSocketThreads() << ", open "
        << peer.OpenConnections();
    // The first connection plus three replacements.
    EXPECT_EQ(peer.Connections(), 4);
    running.Stop();
    // After Run returns, no connection and no task remain.
    EXPECT_EQ(running.connector().Connections(), 0);
    EXPECT_EQ(running.connector().RunningTasks(), 0u);
  }
  EXPECT_EQ(Connection::LiveObjects(), 0);
  EXPECT_EQ(Connection::LiveThreads(), 0);
  EXPECT_EQ(LiveWebSocketThreads(), 0);
}

TEST(ConnectorTest, StopDuringADialReturnsPromptly) {
  WsPeer::Options peer_options;
  peer_options.answer_handshake = false;  // the dial hangs in the WebSocket handshake
  WsPeer peer(peer_options);
  auto started = std::chrono::steady_clock::now();
  {
    RunningConnector running(peer, quick());
    // Waits until the handshake request has reached the peer, so that the stop hits a dial in
    // progress.
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.LastTarget().empty(); }, kWait));
  }
  // Leaving the block stops and joins the connector. The 3 s bound shows the stop cut the hanging
  // dial short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(LiveWebSocketThreads(), 0);
}

}  // namespace
}  // namespace pylonex::socket
