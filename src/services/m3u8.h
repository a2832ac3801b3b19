#pragma once
// A strict decoder for the parts of HLS playlists (RFC 8216) that the HLS
// measurement reads: the #EXTM3U header, variant streams of a master
// playlist (EXT-X-STREAM-INF with BANDWIDTH and RESOLUTION), and the target
// duration and segments (EXTINF, URI) of a media playlist. Other tags are
// skipped, but a malformed value of a tag that is read is an error rather
// than being ignored.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace pylonex::services::m3u8 {

struct Variant {
  std::string URI;
  uint32_t Bandwidth = 0;   // BANDWIDTH, bits per second; 0 when absent
  std::string Resolution;   // RESOLUTION as written ("1280x720"); empty when absent
};

struct Segment {
  std::string URI;
  double Duration = 0;      // EXTINF, seconds; 0 when the segment had none
};

struct Playlist {
  enum class Kind { kMaster, kMedia };
  Kind kind = Kind::kMedia;
  std::vector<Variant> variants;   // master playlists, in playlist order
  double target_duration = 0;      // EXT-X-TARGETDURATION, seconds (media)
  std::vector<Segment> segments;   // media playlists, in playlist order
};

// Decodes a whole playlist. A playlist holding EXT-X-STREAM-INF (or another
// master-only tag) is a master playlist; anything else is a media playlist.
// Errors name the line: "line 3: invalid EXTINF duration \"abc\"".
types::Result<Playlist> Decode(std::string_view text);

// An attribute list (RFC 8216, section 4.2) as name/value pairs in order;
// quoted-string values keep their quotes off. Commas inside quotes belong to
// the value.
types::Result<std::vector<std::pair<std::string, std::string>>> ParseAttributeList(std::string_view text);

}  // namespace pylonex::services::m3u8
