/*
 * Checks Decode and ParseAttributeList against hand-written playlists: a master playlist, a media
 * playlist, a table of malformed inputs and a quoted attribute list. The rejection table pairs
 * each input with a fragment that must appear somewhere in the error text, so the messages can
 * carry more context without breaking the test. Each table case runs under SCOPED_TRACE so that a
 * failure names the case.
 */
#include "services/m3u8.h"

#include <gtest/gtest.h>

namespace pylonex::services::m3u8 {
namespace {

TEST(M3u8Test, DecodesAMasterPlaylistWithQuotedCommas) {
  // The first variant is written with three bytes ahead of #EXTM3U, CRLF line ends, and a blank
  // line and a comment line between its tag and its URI; Decode must still pair hi/index.m3u8 with
  // that tag. The second uses bare LF, a blank after the comma, an unknown PROGRAM-ID attribute,
  // and no newline after the final URI.
  const char* text =
      "\xEF\xBB\xBF#EXTM3U\r\n"
      "#EXT-X-VERSION:3\r\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1280000,CODECS=\"avc1.4d401f,mp4a.40.2\",RESOLUTION=1280x720\r\n"
      "\r\n"
      "# a comment between the tag and its URI\r\n"
      "hi/index.m3u8\r\n"
      "#EXT-X-STREAM-INF:PROGRAM-ID=1, BANDWIDTH=640000\n"
      "lo/index.m3u8";
  types::Result<Playlist> got = Decode(text);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The STREAM-INF tags alone make this a master playlist.
  ASSERT_EQ(got->kind, Playlist::Kind::kMaster);
  ASSERT_EQ(got->variants.size(), 2u);
  EXPECT_EQ(got->variants[0].URI, "hi/index.m3u8");
  EXPECT_EQ(got->variants[0].Bandwidth, 1280000u);
  EXPECT_EQ(got->variants[0].Resolution, "1280x720");
  EXPECT_EQ(got->variants[1].URI, "lo/index.m3u8");
  EXPECT_EQ(got->variants[1].Bandwidth, 640000u);
  // With no RESOLUTION attribute the field stays empty and is not an error.
  EXPECT_EQ(got->variants[1].Resolution, "");
}

// The EXTINF title holds a comma, so only the text before the first comma may be read as the
// duration. EXT-X-DISCONTINUITY sits between "#EXTINF:4," and seg2.ts without detaching that
// duration. seg3.ts has no EXTINF and gets 0. EXT-X-MEDIA-SEQUENCE must be accepted even though
// Playlist has no field for it.
TEST(M3u8Test, DecodesAMediaPlaylist) {
  const char* text =
      "#EXTM3U\n"
      "#EXT-X-TARGETDURATION:10\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:9.9999,title, with comma\n"
      "seg1.ts\n"
      "#EXTINF:4,\n"
      "#EXT-X-DISCONTINUITY\n"
      "seg2.ts\n"
      "seg3.ts\n"
      "#EXT-X-ENDLIST\n";
  types::Result<Playlist> got = Decode(text);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->kind, Playlist::Kind::kMedia);
  EXPECT_EQ(got->target_duration, 10);
  ASSERT_EQ(got->segments.size(), 3u);
  EXPECT_EQ(got->segments[0].URI, "seg1.ts");
  EXPECT_DOUBLE_EQ(got->segments[0].Duration, 9.9999);
  EXPECT_DOUBLE_EQ(got->segments[1].Duration, 4);
  EXPECT_EQ(got->segments[2].Duration, 0);  // a URI without EXTINF
}

TEST(M3u8Test, RejectsWhatIsNotAWellFormedPlaylist) {
  struct Case { const char* name; const char* text; const char* error; };
  const Case cases[] = {
      {"html error page", "<html><body>404 Not Found</body></html>", "not an M3U8 playlist"},
      {"empty", "", "#EXTM3U is missing"},
      {"header not first", "#EXT-X-VERSION:3\n#EXTM3U\n", "not an M3U8 playlist"},
      {"bad EXTINF", "#EXTM3U\n#EXTINF:abc,\nseg.ts\n", "line 2: invalid EXTINF duration \"abc\""},
      {"negative EXTINF", "#EXTM3U\n#EXTINF:-1,\nseg.ts\n", "invalid EXTINF duration"},
      {"EXTINF with two dots", "#EXTM3U\n#EXTINF:1.2.3,\nseg.ts\n", "invalid EXTINF duration"},
      {"bad target duration", "#EXTM3U\n#EXT-X-TARGETDURATION:ten\n", "invalid EXT-X-TARGETDURATION"},
      {"bad media sequence", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:x\n", "invalid EXT-X-MEDIA-SEQUENCE"},
      {"bad bandwidth", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=fast\na.m3u8\n", "invalid BANDWIDTH \"fast\""},
      {"bandwidth over 32 bits", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=4294967296\na.m3u8\n", "invalid BANDWIDTH"},
      {"bad resolution", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=hd\na.m3u8\n", "invalid RESOLUTION \"hd\""},
      {"unterminated quote", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"avc1\na.m3u8\n", "unterminated quoted value"},
      {"attribute without value", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH\na.m3u8\n", "attribute without a value"},
      {"variant without URI", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "line 2: #EXT-X-STREAM-INF without a URI"},
      {"two variant tags", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\nb.m3u8\n",
       "#EXT-X-STREAM-INF without a URI"},
      {"mixed kinds", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n#EXTINF:1,\nseg.ts\n", "mixes master and media"},
      {"URI without variant in a master", "#EXTM3U\nstray.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=1\na.m3u8\n",
       "line 2: URI without #EXT-X-STREAM-INF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::Result<Playlist> got = Decode(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }
}

// Quotes are stripped while the commas and '=' inside them stay part of the value. Order is kept:
// CODECS is entry 1, after BANDWIDTH.
TEST(M3u8Test, AttributeListKeepsQuotedValuesWhole) {
  auto got = ParseAttributeList("BANDWIDTH=1,CODECS=\"a,b\",NAME=\"x=y\",AUDIO=aac");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ(got.value()[1], (std::pair<std::string, std::string>{"CODECS", "a,b"}));
  EXPECT_EQ(got.value()[2], (std::pair<std::string, std::string>{"NAME", "x=y"}));
  EXPECT_EQ(got.value()[3], (std::pair<std::string, std::string>{"AUDIO", "aac"}));
}

}  // namespace
}  // namespace pylonex::services::m3u8
