/*
 * Checks the url functions: Resolve against the RFC 3986 section 5.4 examples and against
 * malformed input, QueryUnescape, and RequestURL with Describe. Parse is exercised only through
 * those callers. Tables run each case under SCOPED_TRACE.
 */
#include "services/url.h"

#include <gtest/gtest.h>

namespace pylonex::services::url {
namespace {

TEST(UrlTest, ResolvesReferencesAgainstABase) {
  // RFC 3986, section 5.4, with the base http://a/b/c/d;p?q.
  struct Case { const char* ref; const char* want; };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"http:g", "http:g"},
      {"seg%201.ts", "http://a/b/c/seg%201.ts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    types::Result<std::string> got = Resolve("http://a/b/c/d;p?q", c.ref);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got.value(), c.want);
  }
  // A base with an authority and an empty path.
  EXPECT_EQ(Resolve("http://h:8080", "seg.ts").value(), "http://h:8080/seg.ts");
}

TEST(UrlTest, RejectsMalformedReferences) {
  struct Case { const char* base; const char* ref; const char* want; };
  // Covers a non-hex escape, an escape cut short at the end, a scheme starting with a digit, an
  // embedded newline, a non-numeric port, and a base with no scheme at all.
  const Case cases[] = {
      {"http://a/b", "seg%zz.ts", "invalid URL escape \"%zz\""},
      {"http://a/b", "seg%2", "invalid URL escape \"%2\""},
      {"http://a/b", "1ab:c", "first path segment in URL cannot contain colon"},
      {"http://a/b", "seg\n.ts", "invalid control character"},
      {"http://a/b", "//h:port/x", "invalid port \":port\" after host"},
      {"relative/base", "x", "base URL is not absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    types::Result<std::string> got = Resolve(c.base, c.ref);
    // Printing value() when the call wrongly succeeds shows the URL it produced.
    ASSERT_FALSE(got.ok()) << got.value();
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
  }
}

TEST(UrlTest, QueryUnescapeDecodesEscapesAndPlus) {
  struct Case { const char* in; const char* want; const char* error; };
  // Lowercase hex ("%2f") is decoded too. The error cases are compared whole with EXPECT_EQ, so
  // QueryUnescape carries no "parse" prefix.
  const Case cases[] = {
      {"a+b", "a b", nullptr},
      {"a%2Bb", "a+b", nullptr},
      {"%41%62%2f", "Ab/", nullptr},
      {"100%", nullptr, "invalid URL escape \"%\""},
      {"%G1", nullptr, "invalid URL escape \"%G1\""},
      {"plain", "plain", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    types::Result<std::string> got = QueryUnescape(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

TEST(UrlTest, RequestURLChecksSchemeAndHostAndEncodesForTheWire) {
  struct Case { const char* in; const char* want; const char* error; };
  // Blanks in the path and the query are encoded and the fragment is dropped. UTF-8 bytes are
  // encoded one by one in uppercase hex. "%41" is left as it is. "httpseg1.ts" and "localhost/x"
  // have no scheme, so the quoted scheme is empty. "localhost:8080/x" parses with the scheme
  // "localhost". The CRLF case is rejected before any encoding.
  const Case cases[] = {
      {"http://127.0.0.1:8080/a b.ts?x=1 2#frag", "http://127.0.0.1:8080/a%20b.ts?x=1%202", nullptr},
      {"HTTPS://Example.com/caf\xC3\xA9", "https://Example.com/caf%C3%A9", nullptr},
      {"http://h/%41", "http://h/%41", nullptr},
      {"httpseg1.ts", nullptr, "unsupported protocol scheme \"\""},
      {"127.0.0.1:8080/x", nullptr, "first path segment in URL cannot contain colon"},
      {"localhost:8080/x", nullptr, "unsupported protocol scheme \"localhost\""},
      {"localhost/x", nullptr, "unsupported protocol scheme \"\""},
      {"ftp://h/x", nullptr, "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", nullptr, "unsupported protocol scheme \"file\""},
      {"http:///x", nullptr, "no Host in request URL"},
      {"http:x", nullptr, "no Host in request URL"},
      {"http://h/a%zzb", nullptr, "invalid URL escape \"%zz\""},
      {"http://h/a\r\nX-Injected: 1", nullptr, "invalid control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    types::Result<std::string> got = RequestURL(c.in);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << got.value();
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(got.value(), c.want);
    }
  }
  EXPECT_EQ(Describe("GET", "http://h/"), "Get \"http://h/\"");
}

}  // namespace
}  // namespace pylonex::services::url
