/*
 * Table-driven checks of the pure framing functions, each case run under SCOPED_TRACE with its
 * input. ParseFrame must give the right kind for each packet it meets, along with the event name
 * and the raw payload text. EncodeEvent must produce the compact array. DecodeHandshake must keep
 * the server's values and refuse malformed objects, and BuildURL must always write the port.
 */
#include "socket/engineio.h"

#include <gtest/gtest.h>

namespace pylonex::socket {
namespace {

TEST(EngineIOTest, ParseFrameClassifiesEveryPacketKind) {
  struct Case {
    std::string frame;
    FrameKind kind;
    std::string event;    // kEvent only
    std::string payload;  // kOpen and kEvent only
  };
  // Only kind, event and payload are checked; the reason text of a protocol error is not. "4212"
  // starts with an ack id, so it is ignored. The spaced "error" frame shows white space trimmed
  // around the payload. The quoted `we\"ird,]` shows name scanning passing an escaped quote, a
  // comma and a bracket. "44" is refused because Socket.IO type 4 is not accepted, and "/admin" is
  // refused because a namespace prefix is neither an ack id nor JSON.
  const Case cases[] = {
      {R"(0{"sid":"a","upgrades":[],"pingInterval":25000,"pingTimeout":5000})", FrameKind::kOpen, "",
       R"({"sid":"a","upgrades":[],"pingInterval":25000,"pingTimeout":5000})"},
      {"2", FrameKind::kPing, "", ""},
      {"2probe", FrameKind::kProbe, "", ""},
      {"2x", FrameKind::kProtocolError, "", ""},
      {"3", FrameKind::kIgnored, "", ""},
      {"3probe", FrameKind::kIgnored, "", ""},
      {"5", FrameKind::kIgnored, "", ""},
      {"6", FrameKind::kIgnored, "", ""},
      {"1", FrameKind::kIgnored, "", ""},
      {"40", FrameKind::kIgnored, "", ""},
      {R"(40{"sid":"x"})", FrameKind::kIgnored, "", ""},
      {"41", FrameKind::kIgnored, "", ""},
      {R"(431["ok"])", FrameKind::kIgnored, "", ""},
      {R"(4212["job_waiting_queue",{"id":"1"}])", FrameKind::kIgnored, "", ""},  // asks for an ack
      {R"(42["authenticated"])", FrameKind::kEvent, "authenticated", ""},
      {R"(42["job_waiting_queue",{"id":"1","configuration":{"a": 1}}])", FrameKind::kEvent, "job_waiting_queue",
       R"({"id":"1","configuration":{"a": 1}})"},
      {R"(42[ "error" , "boom" ])", FrameKind::kEvent, "error", R"("boom")"},
      {R"(42["we\"ird,]",[1,2]])", FrameKind::kEvent, "we\"ird,]", "[1,2]"},
      {R"(42["two",1,2])", FrameKind::kEvent, "two", "1,2"},  // never decodes: dropped later
      {"", FrameKind::kProtocolError, "", ""},
      {"4", FrameKind::kProtocolError, "", ""},
      {"44{\"message\":\"no\"}", FrameKind::kProtocolError, "", ""},
      {"7", FrameKind::kProtocolError, "", ""},
      {"hello", FrameKind::kProtocolError, "", ""},
      {"42", FrameKind::kProtocolError, "", ""},
      {"42[", FrameKind::kProtocolError, "", ""},
      {"42[]", FrameKind::kProtocolError, "", ""},
      {"42[1,2]", FrameKind::kProtocolError, "", ""},
      {R"(42{"a":1})", FrameKind::kProtocolError, "", ""},
      {R"(42["a",{]")", FrameKind::kProtocolError, "", ""},
      {R"(42/admin,["a",1])", FrameKind::kProtocolError, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Frame frame = ParseFrame(c.frame);
    EXPECT_EQ(frame.kind, c.kind);
    if (c.kind == FrameKind::kEvent) {
      EXPECT_EQ(frame.event, c.event);
    }
    if (c.kind == FrameKind::kEvent || c.kind == FrameKind::kOpen) {
      EXPECT_EQ(frame.payload, c.payload);
    }
  }
}

TEST(EngineIOTest, EncodeEventWritesCompactArray) {
  // The payload text is copied in as given, with no re-encoding; only the event name goes through
  // JSON quoting.
  EXPECT_EQ(EncodeEvent("authenticate", R"({"token":"t"})"), R"(42["authenticate",{"token":"t"}])");
  // Event names follow the wire's escaping rules.
  EXPECT_EQ(EncodeEvent("a<b", "1"), R"(42["a\u003cb",1])");
}

TEST(EngineIOTest, DecodeHandshakeKeepsTheServerValues) {
  types::Result<Handshake> hs =
      DecodeHandshake(R"({"sid":"abc","upgrades":["x"],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})");
  ASSERT_TRUE(hs.ok()) << hs.error().Text();
  EXPECT_EQ(hs->sid, "abc");
  EXPECT_EQ(hs->upgrades, std::vector<std::string>{"x"});
  EXPECT_EQ(hs->pingInterval, 25000);
  EXPECT_EQ(hs->pingTimeout, 20000);

  // The empty string and "[]" fail the leading-brace check. "{" fails to parse, and the rest fail
  // on member types.
  for (std::string bad : {"", "null", "[]", "{", R"({"sid":1})", R"({"pingInterval":"x"})", R"({"upgrades":[1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeHandshake(bad).ok());
  }
}

TEST(EngineIOTest, BuildURLAlwaysWritesThePort) {
  EXPECT_EQ(BuildURL({"localhost", 1332, false}), "ws://localhost:1332/socket.io/?EIO=3&transport=websocket");
  // The port is written even where it is the scheme's usual one, such as 443 with wss.
  EXPECT_EQ(BuildURL({"jobs.example.test", 443, true}), "wss://jobs.example.test:443/socket.io/?EIO=3&transport=websocket");
}

}  // namespace
}  // namespace pylonex::socket
