#pragma once
// The message transport under one job-channel connection, and the dialer
// that opens it. The production transport is a WebSocket (socket/websocket.h);
// unit tests of the connection use fakes.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "types/result.h"

namespace pylonex::socket {

struct Message {
  std::string data;
  bool binary = false;
};

// One open message stream. Read and Write may run at the same time on two
// threads (one reader, one writer); Close may be called from any thread.
class ITransport {
 public:
  virtual ~ITransport() = default;
  // Waits at most `limit` for the next whole message. Fails on a closed or
  // broken stream, when the limit runs out (which also breaks the stream), and
  // on a message over the size cap.
  virtual types::Result<Message> Read(std::chrono::milliseconds limit) = 0;
  // Sends one text message, waiting at most `limit`. A failure breaks the stream.
  virtual types::Error Write(std::string_view text, std::chrono::milliseconds limit) = 0;
  // Breaks the stream: pending and later Read/Write calls fail soon. Never
  // blocks; a second call does nothing.
  virtual void Close() = 0;
};

// Opens a transport to `url`. Returns early with an error when `stop` fires.
using Dialer =
    std::function<types::Result<std::unique_ptr<ITransport>>(const std::string& url, std::stop_token stop)>;

}  // namespace pylonex::socket
