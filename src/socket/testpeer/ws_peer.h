#pragma once
// A raw WebSocket server on 127.0.0.1 (port chosen by the system) that plays
// the job server at the frame level, for the connection's tests and the
// benchmark. It records every text frame it receives, sends what it is told,
// and can stay silent, drop a connection or refuse the handshake. All socket
// work runs on one thread of its own; every method is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pylonex::socket::testpeer {

class WsPeer {
 public:
  struct Options {
    // Sent right after each WebSocket handshake; empty: nothing.
    std::string open_frame =
        R"(0{"sid":"peer-sid","upgrades":[],"pingInterval":25000,"pingTimeout":60000})";
    bool answer_pings = true;       // "2" -> "3"
    bool accept_websocket = true;   // false: answer the handshake with 404
    bool answer_handshake = true;   // false: read the handshake, then say nothing
    bool record_frames = true;      // false: only the responder sees them (benchmarks)
  };

  WsPeer();
  explicit WsPeer(Options options);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  uint16_t Port() const;
  // ws://127.0.0.1:<port>/socket.io/?EIO=3&transport=websocket
  std::string Url() const;

  // Text frames received on connection `index` (accept order, from 0), or on
  // all connections with -1.
  std::vector<std::string> Frames(int index = -1) const;
  // WebSocket sessions accepted so far, and those still open.
  int Connections() const;
  int OpenConnections() const;
  // Request target and raw header block of the latest handshake.
  std::string LastTarget() const;
  std::string LastRequestHead() const;

  // To the newest open connection.
  void Send(std::string text);
  void SendBinary(std::string bytes);
  // Closes the newest connection's socket without a close frame.
  void Drop();
  void SetAnswerPings(bool on);
  // Runs for every received text frame on the peer's thread; the returned
  // frames go back on the same connection (after the automatic pong).
  void SetResponder(std::function<std::vector<std::string>(const std::string& frame)> responder);

  // Waits until `condition` holds (re-checked whenever something arrives or
  // changes, and every 20 ms); false on timeout.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pylonex::socket::testpeer
