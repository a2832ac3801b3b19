#pragma once
// Wire framing of the job channel: Socket.IO packets inside Engine.IO
// protocol revision 3 packets, one per WebSocket text message. Pure functions,
// no I/O; the connection (socket/connection.h) acts on what they return.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sysconfig/config.h"
#include "types/result.h"

namespace pylonex::socket {

// What the reader does with one received text frame.
enum class FrameKind {
  kOpen,           // "0" + handshake object: raise "connection"
  kPing,           // "2": answer "3"
  kProbe,          // "2probe": answer "3probe"
  kIgnored,        // pong, close, upgrade, noop, namespace (dis)connect, acks, events asking for an ack
  kEvent,          // "42" + ["name", payload]: run the handler of `event`
  kProtocolError,  // anything else: close the connection
};

struct Frame {
  FrameKind kind = FrameKind::kProtocolError;
  // kEvent: the decoded event name. kProtocolError: why the frame was refused.
  std::string event;
  // kOpen: the handshake object text. kEvent: the payload's JSON text as
  // received (the array's second element), empty when the array has only the
  // name, and the rest of the array when it has more than two elements (such a
  // payload never decodes, so the event is dropped).
  std::string payload;
};

// Classifies one text frame. Never fails; malformed input is kProtocolError.
Frame ParseFrame(std::string_view text);

// "42" + ["<event>",<payload_json>], without white space. `payload_json` must
// already be compact JSON.
std::string EncodeEvent(std::string_view event, std::string_view payload_json);

// The server's open packet.
struct Handshake {
  std::string sid;
  std::vector<std::string> upgrades;
  int64_t pingInterval = 0;  // milliseconds, as announced; the node keeps its own
  int64_t pingTimeout = 0;
};
types::Result<Handshake> DecodeHandshake(std::string_view json);

// "ws[s]://<host>:<port>/socket.io/?EIO=3&transport=websocket"; the port is
// always written.
std::string BuildURL(const sysconfig::WsConfig& ws);

}  // namespace pylonex::socket
