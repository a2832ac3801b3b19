#pragma once
// The WebSocket transport of the job channel (ws:// and wss://).
//
// Each transport drives its socket from one I/O thread of its own, so that the
// connection's reader and writer can block in Read and Write at the same time
// without sharing the stream. wss:// verifies the server certificate against
// the system's trusted roots for the host name and sends the name (SNI).
// Only the headers of the WebSocket handshake itself are sent.

#include <chrono>
#include <cstddef>
#include <string>

#include "socket/transport.h"

namespace pylonex::socket {

struct WebSocketOptions {
  // Whole dial: name resolution, TCP connect, TLS and WebSocket handshakes.
  std::chrono::milliseconds handshake_limit{30000};
  // A bigger message fails the read (and so closes the connection).
  std::size_t read_message_max = 16 * 1024 * 1024;
  // Extra trust anchors (PEM file) on top of the system's roots; tests only.
  std::string extra_ca_file;
};

// A dialer for "ws://host:port/target" and "wss://host:port/target" URLs
// (IPv6 hosts in brackets). Dial errors name the URL and what failed.
Dialer WebSocketDialer(WebSocketOptions options = {});

// Number of transport I/O threads running in the process (tests check for leftovers).
int LiveWebSocketThreads();

}  // namespace pylonex::socket
