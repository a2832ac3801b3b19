#include "socket/engineio.h"

#include <cctype>

#include "types/json.h"

namespace pylonex::socket {
namespace {

Frame protocolError(std::string why) {
  Frame frame;
  frame.kind = FrameKind::kProtocolError;
  frame.event = std::move(why);
  return frame;
}

Frame ofKind(FrameKind kind) {
  Frame frame;
  frame.kind = kind;
  return frame;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Index just past the JSON string that starts at `pos` (a quote), or npos.
size_t skipString(std::string_view s, size_t pos) {
  for (size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// "42" + a JSON array whose first element is the event name.
Frame parseEvent(std::string_view array_text) {
  types::Result<nlohmann::json> parsed = types::ParseJson(array_text);
  if (!parsed.ok()) return protocolError("event frame is not JSON: " + parsed.error().Text());
  const nlohmann::json& array = parsed.value();
  if (!array.is_array() || array.empty() || !array[0].is_string()) {
    return protocolError("event frame is not an array that starts with the event name");
  }
  Frame frame;
  frame.kind = FrameKind::kEvent;
  frame.event = array[0].get<std::string>();
  // The payload is taken as the received text, so that raw members (a job's
  // configuration) keep their exact form. The array is valid JSON, so the
  // name string ends at its first unescaped quote.
  std::string_view rest = trim(array_text);
  size_t pos = 1;
  while (pos < rest.size() && isSpace(rest[pos])) ++pos;
  pos = skipString(rest, pos);
  if (pos == std::string_view::npos) return protocolError("event name is not terminated");
  while (pos < rest.size() && isSpace(rest[pos])) ++pos;
  if (pos < rest.size() && rest[pos] == ',') {
    frame.payload = std::string(trim(rest.substr(pos + 1, rest.size() - pos - 2)));
  }
  return frame;
}

}  // namespace

Frame ParseFrame(std::string_view text) {
  if (text.empty()) return protocolError("empty frame");
  switch (text[0]) {
    case '0': {
      Frame frame = ofKind(FrameKind::kOpen);
      frame.payload = std::string(text.substr(1));
      return frame;
    }
    case '1':  // close: the transport closing follows
    case '3':  // pong
    case '5':  // upgrade
    case '6':  // noop
      return ofKind(FrameKind::kIgnored);
    case '2':
      if (text == "2") return ofKind(FrameKind::kPing);
      if (text == "2probe") return ofKind(FrameKind::kProbe);
      return protocolError("unexpected ping frame");
    case '4':
      break;
    default:
      return protocolError("unknown packet type");
  }
  // Engine.IO message: a Socket.IO packet follows.
  if (text.size() < 2) return protocolError("message without a packet type");
  switch (text[1]) {
    case '0':  // namespace connect
    case '1':  // namespace disconnect
    case '3':  // acknowledgement: the node never asks for one
      return ofKind(FrameKind::kIgnored);
    case '2':
      break;
    default:
      return protocolError("unknown Socket.IO packet type");
  }
  std::string_view rest = text.substr(2);
  // An event that asks for an acknowledgement only runs handlers that return
  // a value, and none of the node's handlers does.
  if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]))) return ofKind(FrameKind::kIgnored);
  return parseEvent(rest);
}

std::string EncodeEvent(std::string_view event, std::string_view payload_json) {
  std::string frame;
  std::string name = types::JsonQuote(event);
  frame.reserve(name.size() + payload_json.size() + 5);
  frame += "42[";
  frame += name;
  frame += ',';
  frame += payload_json;
  frame += ']';
  return frame;
}

types::Result<Handshake> DecodeHandshake(std::string_view json) {
  std::string_view body = trim(json);
  if (body.empty() || body.front() != '{') return types::Error::New("open packet without a handshake object");
  types::Result<types::JsonObject> object = types::JsonObject::Parse(body, "handshake");
  if (!object.ok()) return object.error();
  Handshake handshake;
  nlohmann::json upgrades = nlohmann::json::array();
  types::Error err = object->ReadString("sid", handshake.sid);
  if (!err) err = object->ReadValue("upgrades", upgrades);
  if (!err) err = object->ReadInt64("pingInterval", handshake.pingInterval);
  if (!err) err = object->ReadInt64("pingTimeout", handshake.pingTimeout);
  if (err) return err;
  if (!upgrades.is_array()) return types::Error::New("handshake upgrades is not a list");
  for (const nlohmann::json& u : upgrades) {
    if (!u.is_string()) return types::Error::New("handshake upgrades holds a value that is not a text");
    handshake.upgrades.push_back(u.get<std::string>());
  }
  return handshake;
}

std::string BuildURL(const sysconfig::WsConfig& ws) {
  return std::string(ws.Secure ? "wss://" : "ws://") + ws.URL + ":" + std::to_string(ws.Port) +
         "/socket.io/?EIO=3&transport=websocket";
}

}  // namespace pylonex::socket
