#pragma once
// The HLS service: fetches a playlist, walks master playlists towards the
// best variant the node receives at least as fast as it plays, downloads the
// last segment of the chosen media playlist and reports how long that took.
//
// Each request is bounded by a 30-second overall limit (connection,
// redirects and body), sends the User-Agent "pylonex-hls/0.0.1", follows at
// most 10 redirects, and is checked by the destination guard. Playlists are
// held in memory up to 4 MiB, segments up to 64 MiB; master playlists that
// refer to further master playlists are followed 8 levels deep at most.
//
// One instance per job (it owns its HTTP client); not for concurrent use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/client.h"
#include "interfaces/IHLSService.h"
#include "netguard/guard.h"
#include "services/m3u8.h"

namespace pylonex::services {

struct HLSSettings {
  std::chrono::milliseconds request_timeout{30000};
  size_t max_playlist_bytes = size_t{4} << 20;
  size_t max_segment_bytes = size_t{64} << 20;
  int max_master_depth = 8;
  // Destination policy; unset: the build's default policy.
  std::optional<netguard::Policy> policy;
  // Clock of the segment download time (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class HLSService : public interfaces::IHLSService {
 public:
  static constexpr const char* kUserAgent = "pylonex-hls/0.0.1";

  HLSService();
  explicit HLSService(HLSSettings settings);
  ~HLSService() override;

  // The playlist walk of `url`; returns exactly what HandleHLS returns.
  types::HLSResult HLS(const std::string& url) override;

  // The playlist walk itself, also the bandwidth test of the machine
  // description: the response's Speed is the download speed in bytes per
  // second. On failure the response is all-empty and the error says why:
  // the HTTP client's message, the playlist decoder's message, "Invalid last
  // piece URI or duration", or "Received HTTP <status> for <segment URL>\n".
  types::HLSResult HandleHLS(const std::string& url);

  // Downloads one segment and computes its figures: Size, Time (whole
  // milliseconds since just before the request, truncated, including the
  // transfer and the Base64 encoding), Speed = Size / (Time + 1e-10) * 1000
  // and Ratio = Duration / Time (+inf when Time is 0).
  types::HLSResult DownloadMedia(const std::string& segment_url, int64_t duration_ms);

 private:
  types::HLSResult handleHLS(const std::string& url, int masters_above);
  types::HLSResult handleMasterPlaylist(const m3u8::Playlist& master, const std::string& playlist_url,
                                        int masters_above);
  types::HLSResult handleMediaPlaylist(const m3u8::Playlist& media, const std::string& playlist_url);
  types::Result<httpclient::Response> doRequest(httpclient::Request request, size_t max_body_bytes);

  HLSSettings settings_;
  netguard::Policy policy_;
  std::unique_ptr<httpclient::Client> HTTPClient;
};

// A playlist's URI as a URL to fetch: taken as it is when it begins with
// "http" (and has at least four characters), otherwise resolved against the
// playlist's URL (RFC 3986); then query-unescaped ("%XX" decoded, "+" a
// blank).
types::Result<std::string> ResolvePlaylistURI(const std::string& uri, const std::string& playlist_url);

}  // namespace pylonex::services
