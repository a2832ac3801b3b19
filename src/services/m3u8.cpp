/*
 * Decodes M3U8 text line by line into a Playlist. Tag lines set pending state, and each URI line
 * either completes a pending #EXT-X-STREAM-INF as a variant or becomes a segment carrying the last
 * #EXTINF duration. Tags are also sorted into master-only and media-only sets: at the end, a
 * playlist with master tags is a master playlist, anything else is a media playlist, and one with
 * both is refused. ParseAttributeList splits a tag's NAME=VALUE list for the variant attributes.
 * Errors name the 1-based line where it is known.
 */
#include "services/m3u8.h"

#include <charconv>
#include <cctype>
#include <limits>
#include <optional>

namespace pylonex::services::m3u8 {
namespace {

using types::Error;

// Strips blanks at both ends and a trailing \r, so CRLF files and padded values parse like plain
// ones.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// decimal-floating-point (non-negative), also accepting a decimal-integer.
std::optional<double> parseDecimal(std::string_view s) {
  // The shape is checked before from_chars: only digits and at most one dot, with digits on at
  // least one side. Signs, exponents, "inf" and a second dot are refused, while "4", "4.0" and
  // "9.9999" pass.
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  if (!whole.empty() && !allDigits(whole)) return std::nullopt;
  if (!frac.empty() && !allDigits(frac)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
  // A parse error or unread trailing text gives nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> parseInteger(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  uint64_t value = 0;
  // A value beyond uint64_t fails here with an out-of-range error and becomes nullopt.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool validResolution(std::string_view s) {
  size_t x = s.find('x');
  // Needs digits on both sides of a lowercase x: "1280x720" passes, while "x720" and "1280X720"
  // fail.
  return x != std::string_view::npos && allDigits(s.substr(0, x)) && allDigits(s.substr(x + 1));
}

Error lineError(size_t line, const std::string& message) {
  return Error::New("line " + std::to_string(line) + ": " + message);
}

// Tags found only in master playlists; seeing one marks the playlist as a master playlist.
bool isMasterTag(std::string_view name) {
  return name == "#EXT-X-STREAM-INF" || name == "#EXT-X-I-FRAME-STREAM-INF" || name == "#EXT-X-MEDIA" ||
         name == "#EXT-X-SESSION-DATA" || name == "#EXT-X-SESSION-KEY";
}

// Tags found only in media playlists; together with a master tag, they make Decode refuse the
// playlist.
bool isMediaTag(std::string_view name) {
  return name == "#EXTINF" || name == "#EXT-X-TARGETDURATION" || name == "#EXT-X-MEDIA-SEQUENCE" ||
         name == "#EXT-X-DISCONTINUITY-SEQUENCE" || name == "#EXT-X-ENDLIST" || name == "#EXT-X-PLAYLIST-TYPE" ||
         name == "#EXT-X-I-FRAMES-ONLY" || name == "#EXT-X-BYTERANGE" || name == "#EXT-X-DISCONTINUITY" ||
         name == "#EXT-X-KEY" || name == "#EXT-X-MAP" || name == "#EXT-X-PROGRAM-DATE-TIME" ||
         name == "#EXT-X-DATERANGE" || name == "#EXT-X-GAP" || name == "#EXT-X-BITRATE";
}

}  // namespace

// Returns the NAME/VALUE pairs in their order, with duplicates kept and quotes removed; empty text
// gives an empty list. Example: BANDWIDTH=1000,CODECS="a,b" yields two pairs, and the comma inside
// the quotes stays in the value.
types::Result<std::vector<std::pair<std::string, std::string>>> ParseAttributeList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    // The name runs to the next '=', so leftover text with no '=', such as a trailing " X", is an
    // error.
    size_t eq = text.find('=', i);
    if (eq == std::string_view::npos) return Error::New("attribute without a value in \"" + std::string(text) + "\"");
    std::string_view name = trim(text.substr(i, eq - i));
    if (name.empty()) return Error::New("attribute without a name in \"" + std::string(text) + "\"");
    for (char c : name) {
      // Names may hold only uppercase letters, digits and '-'.
      if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '-') {
        return Error::New("invalid attribute name \"" + std::string(name) + "\"");
      }
    }
    i = eq + 1;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      // A quoted value ends at the next quote; it may hold commas but not a quote.
      size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        return Error::New("unterminated quoted value of attribute " + std::string(name));
      }
      value = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
      while (i < text.size() && text[i] == ' ') ++i;
      // After the closing quote, only blanks may come before the separating comma or the end.
      if (i < text.size() && text[i] != ',') {
        return Error::New("unexpected text after the quoted value of attribute " + std::string(name));
      }
    } else {
      size_t comma = text.find(',', i);
      // An unquoted value runs to the next comma and is trimmed; "A=" gives an empty value.
      value = std::string(trim(text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i)));
      i = comma == std::string_view::npos ? text.size() : comma;
    }
    if (i < text.size()) ++i;  // the comma
    out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

types::Result<Playlist> Decode(std::string_view text) {
  // Skips this three-byte prefix when it is present, so the header test below still sees #EXTM3U
  // first.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  Playlist playlist;
  bool header_seen = false;
  bool master_tags = false;
  bool media_tags = false;
  std::optional<Variant> pending_variant;
  size_t pending_variant_line = 0;
  double pending_duration = 0;
  size_t orphan_uri_line = 0;  // first URI line outside a variant (wrong in a master playlist)

  size_t line_no = 0;
  size_t pos = 0;
  // The <= lets a last line without a newline be read. After a final newline, pos equals the size
  // once more and that empty pass is skipped; pos then moves past the end and the loop stops.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    ++line_no;
    if (line.empty()) continue;

    // The first non-blank line must be exactly #EXTM3U after trimming; anything else, such as an
    // HTML page, fails at once.
    if (!header_seen) {
      if (line != "#EXTM3U") return Error::New("not an M3U8 playlist: the first line is not #EXTM3U");
      header_seen = true;
      continue;
    }

    // The tag name runs to the first colon; tags not handled below only count towards the master
    // and media sets.
    if (line.starts_with("#EXT")) {
      size_t colon = line.find(':');
      std::string_view name = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (isMasterTag(name)) master_tags = true;
      if (isMediaTag(name)) media_tags = true;

      if (name == "#EXT-X-STREAM-INF") {
        // A second #EXT-X-STREAM-INF before a URI line is reported at the first one's line.
        if (pending_variant) return lineError(pending_variant_line, "#EXT-X-STREAM-INF without a URI");
        auto attributes = ParseAttributeList(value);
        if (!attributes.ok()) return lineError(line_no, attributes.error().Text());
        Variant variant;
        bool bandwidth_seen = false, resolution_seen = false;
        for (const auto& [key, v] : attributes.value()) {
          // Only the first BANDWIDTH and the first RESOLUTION count; later repeats are ignored
          // unchecked, and other attributes are skipped.
          if (key == "BANDWIDTH" && !bandwidth_seen) {
            bandwidth_seen = true;
            std::optional<uint64_t> bw = parseInteger(v);
            // BANDWIDTH must fit in 32 bits: 4294967295 is accepted and 4294967296 refused.
            if (!bw || *bw > std::numeric_limits<uint32_t>::max()) {
              return lineError(line_no, "invalid BANDWIDTH \"" + v + "\"");
            }
            variant.Bandwidth = static_cast<uint32_t>(*bw);
          } else if (key == "RESOLUTION" && !resolution_seen) {
            resolution_seen = true;
            if (!validResolution(v)) return lineError(line_no, "invalid RESOLUTION \"" + v + "\"");
            variant.Resolution = v;
          }
        }
        pending_variant = std::move(variant);
        pending_variant_line = line_no;
      } else if (name == "#EXTINF") {
        // The duration is the part before the first comma: "4.0,title" gives 4.0.
        std::string_view duration = trim(value.substr(0, value.find(',')));
        std::optional<double> seconds = parseDecimal(duration);
        if (!seconds) return lineError(line_no, "invalid EXTINF duration \"" + std::string(duration) + "\"");
        // Held for the next URI line; a second #EXTINF before that line overwrites the first.
        pending_duration = *seconds;
      } else if (name == "#EXT-X-TARGETDURATION") {
        std::optional<double> seconds = parseDecimal(trim(value));
        if (!seconds) return lineError(line_no, "invalid EXT-X-TARGETDURATION \"" + std::string(value) + "\"");
        playlist.target_duration = *seconds;
      } else if (name == "#EXT-X-MEDIA-SEQUENCE") {
        // Checked for form only; the value is not kept.
        if (!parseInteger(trim(value))) {
          return lineError(line_no, "invalid EXT-X-MEDIA-SEQUENCE \"" + std::string(value) + "\"");
        }
      }
      continue;
    }
    if (line.front() == '#') continue;  // a comment

    // A URI line.
    if (pending_variant) {
      // The URI completes the pending variant, which is added only now.
      pending_variant->URI = std::string(line);
      playlist.variants.push_back(std::move(*pending_variant));
      pending_variant.reset();
    } else {
      if (orphan_uri_line == 0) orphan_uri_line = line_no;
      // A segment takes the pending duration, which is then reset, so a URI with no #EXTINF before
      // it gets 0 seconds.
      playlist.segments.push_back(Segment{std::string(line), pending_duration});
      pending_duration = 0;
    }
  }

  // Reached when the text is empty or blank, because the loop never saw a non-blank line.
  if (!header_seen) return Error::New("not an M3U8 playlist: #EXTM3U is missing");
  if (pending_variant) return lineError(pending_variant_line, "#EXT-X-STREAM-INF without a URI");
  if (master_tags && media_tags) return Error::New("playlist mixes master and media playlist tags");
  if (master_tags) {
    // URI lines outside a variant are allowed only in media playlists; here the first such line is
    // reported.
    if (orphan_uri_line != 0) return lineError(orphan_uri_line, "URI without #EXT-X-STREAM-INF in a master playlist");
    playlist.kind = Playlist::Kind::kMaster;
    playlist.segments.clear();
  } else {
    // No master tag makes a media playlist, even one with no segments at all, like the nouri
    // playlist in the HLS tests.
    playlist.kind = Playlist::Kind::kMedia;
  }
  return playlist;
}

}  // namespace pylonex::services::m3u8
