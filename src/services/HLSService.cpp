/*
 * Measures how fast the media of an HLS stream can be fetched. HLS downloads a playlist, walks
 * from master playlists down to a media playlist, and downloads that playlist's last segment.
 * Every request goes through doRequest, which sets the User-Agent, time-out, redirect and size
 * limits, and checks each connection address against the policy chosen at construction. Variants
 * of a master playlist are tried from the highest bandwidth down, recursing through handleHLS with
 * a depth counter. Each download's Ratio, media duration over download time, decides whether that
 * variant is kept.
 */
#include "services/HLSService.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "services/url.h"
#include "utils/utils.h"

namespace pylonex::services {
namespace {

using types::Error;
using types::HLSResult;

// A failure carries an empty response next to the error.
HLSResult failed(Error err) { return HLSResult{types::HLSResponse{}, std::move(err)}; }

}  // namespace

// A URI starting with "http" is taken as absolute, and any other is resolved against the
// playlist's URL; either way, the whole text then goes through url::QueryUnescape.
types::Result<std::string> ResolvePlaylistURI(const std::string& uri, const std::string& playlist_url) {
  std::string text = uri;
  if (!(uri.size() >= 4 && uri.starts_with("http"))) {
    types::Result<std::string> resolved = url::Resolve(playlist_url, uri);
    if (!resolved.ok()) return resolved.error();
    text = std::move(resolved).value();
  }
  return url::QueryUnescape(text);
}

HLSService::HLSService() : HLSService(HLSSettings{}) {}

// Without a policy in the settings, netguard::DefaultPolicy() is used.
HLSService::HLSService(HLSSettings settings)
    : settings_(std::move(settings)),
      policy_(settings_.policy ? *settings_.policy : netguard::DefaultPolicy()),
      HTTPClient(std::make_unique<httpclient::Client>()) {}

HLSService::~HLSService() = default;

HLSResult HLSService::HLS(const std::string& url) { return HandleHLS(url); }

HLSResult HLSService::HandleHLS(const std::string& url) { return handleHLS(url, 0); }

types::Result<httpclient::Response> HLSService::doRequest(httpclient::Request request, size_t max_body_bytes) {
  // Removes every User-Agent header, whatever its case, before adding kUserAgent, so each request
  // carries exactly one.
  std::erase_if(request.headers, [](const auto& h) {
    return h.first.size() == 10 && std::equal(h.first.begin(), h.first.end(), "user-agent", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
  request.headers.emplace_back("User-Agent", kUserAgent);
  httpclient::Options options;
  options.timeout = settings_.request_timeout;
  options.max_redirects = 10;
  options.max_body_bytes = max_body_bytes;
  // The guard lambda captures this, so the service must outlive each request.
  options.guard = [this](const sockaddr* addr, socklen_t len) { return policy_.Check(addr, len); };
  return HTTPClient->Do(request, options);
}

// masters_above counts the master playlists already passed on the way here; the top call starts at
// 0.
HLSResult HLSService::handleHLS(const std::string& url, int masters_above) {
  // A URL that cannot be turned into its wire form fails with a "GET <url>" description around the
  // error.
  types::Result<std::string> wire = url::RequestURL(url);
  if (!wire.ok()) return failed(Error::Wrap(wire.error(), url::Describe("GET", url)));
  httpclient::Request request;
  request.method = "GET";
  request.url = wire.value();
  types::Result<httpclient::Response> response = doRequest(std::move(request), settings_.max_playlist_bytes);
  if (!response.ok()) return failed(response.error());
  if (response->body_error) return failed(response->body_error);

  types::Result<m3u8::Playlist> playlist = m3u8::Decode(response->body);
  if (!playlist.ok()) return failed(playlist.error());
  if (playlist->kind == m3u8::Playlist::Kind::kMaster) {
    // Relative URIs inside the playlist are resolved against the wire form of its URL.
    return handleMasterPlaylist(playlist.value(), wire.value(), masters_above);
  }
  return handleMediaPlaylist(playlist.value(), wire.value());
}

HLSResult HLSService::handleMasterPlaylist(const m3u8::Playlist& master, const std::string& playlist_url,
                                           int masters_above) {
  // A master playlist that leads back to itself would be followed for ever.
  if (masters_above >= settings_.max_master_depth) {
    // With a limit of 2, for example, the top master (0) and one nested master (1) are followed,
    // and a third nested master (2) fails here.
    return failed(Error::New("Master playlists nested more than " + std::to_string(settings_.max_master_depth) +
                             " levels deep at " + playlist_url));
  }
  std::vector<m3u8::Variant> variants = master.variants;
  // The stable sort keeps playlist order among equal bandwidths.
  std::stable_sort(variants.begin(), variants.end(),
                   [](const m3u8::Variant& a, const m3u8::Variant& b) { return a.Bandwidth > b.Bandwidth; });

  HLSResult last;
  for (const m3u8::Variant& variant : variants) {
    types::Result<std::string> uri = ResolvePlaylistURI(variant.URI, playlist_url);
    if (!uri.ok()) return failed(uri.error());
    HLSResult result = handleHLS(uri.value(), masters_above + 1);
    // A failure in any variant ends the whole search, not just that variant.
    if (result.error) return failed(result.error);
    result.response.Resolution = variant.Resolution;
    result.response.Bandwidth = variant.Bandwidth;
    // The first variant that downloads at least as fast as real time (Ratio of at least 1) is
    // returned; otherwise the last one tried, the lowest bandwidth, is returned. With no variants,
    // the result is a default HLSResult.
    if (result.response.Ratio >= 1) return result;
    last = std::move(result);
  }
  return last;
}

HLSResult HLSService::handleMediaPlaylist(const m3u8::Playlist& media, const std::string& playlist_url) {
  // The last non-zero segment duration and the last non-empty URI win independently;
  // target_duration applies when no segment gives a duration.
  double duration = media.target_duration;
  std::string uri;
  for (const m3u8::Segment& segment : media.segments) {
    if (segment.Duration != 0) duration = segment.Duration;
    if (!segment.URI.empty()) uri = segment.URI;
  }
  // A 6 s segment, for example, gives 6000 ms; the negated comparison below also rejects NaN.
  double duration_ms = duration * 1000;
  // Beyond about 292 million years of media the milliseconds no longer fit.
  if (uri.empty() || duration == 0 || !(duration_ms < 9.2e18)) {
    return failed(Error::New("Invalid last piece URI or duration"));
  }
  types::Result<std::string> segment_url = ResolvePlaylistURI(uri, playlist_url);
  if (!segment_url.ok()) return failed(segment_url.error());
  return DownloadMedia(segment_url.value(), static_cast<int64_t>(duration_ms));
}

HLSResult HLSService::DownloadMedia(const std::string& segment_url, int64_t duration_ms) {
  // The clock starts before URL conversion and stops after Base64 encoding, so the measured time
  // includes both.
  const auto started = settings_.clock();
  types::Result<std::string> wire = url::RequestURL(segment_url);
  if (!wire.ok()) return failed(Error::Wrap(wire.error(), url::Describe("GET", segment_url)));
  httpclient::Request request;
  request.method = "GET";
  request.url = wire.value();
  types::Result<httpclient::Response> response = doRequest(std::move(request), settings_.max_segment_bytes);
  if (!response.ok()) return failed(response.error());
  // Only status 200 counts as a download; the error text ends with a newline.
  if (response->status != 200) {
    return failed(Error::New("Received HTTP " + std::to_string(response->status) + " for " + segment_url + "\n"));
  }
  if (response->body_error) return failed(response->body_error);

  types::HLSResponse out;
  out.Size = static_cast<int64_t>(response->body.size());
  out.Body = utils::Base64Encode(response->body);
  const auto elapsed = settings_.clock() - started;
  response->body = std::string();  // the raw bytes are not needed beside their Base64 form

  out.File = segment_url;
  out.Duration = duration_ms;
  out.Time = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // Speed is in bytes per second, and the tiny addend keeps the division finite at 0 ms; 1,000,000
  // bytes in 500 ms gives 2,000,000.
  out.Speed = static_cast<double>(out.Size) / (static_cast<double>(out.Time) + 0.0000000001) * 1000;
  // For example, 6000 ms of media fetched in 500 ms gives a Ratio of 12.
  out.Ratio = static_cast<double>(out.Duration) / static_cast<double>(out.Time);
  return HLSResult{std::move(out), Error()};
}

}  // namespace pylonex::services
