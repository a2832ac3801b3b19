/*
 * Tests the JSON helpers: JsonQuote escaping, CompactJson whitespace removal and rejection of
 * malformed input, JsonObject lookup with case-folded keys and type checks, and DumpJson output.
 */
#include "types/json.h"

#include <gtest/gtest.h>

namespace pylonex::types {
namespace {

TEST(JsonTest, QuoteEscapesHtmlAndSeparators) {
  EXPECT_EQ(JsonQuote("a<b>&\"\\\n\x01"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\"");
  EXPECT_EQ(JsonQuote("x\xE2\x80\xA8y\xE2\x80\xA9"), "\"x\\u2028y\\u2029\"");
  // Other multi-byte UTF-8, such as this two-byte sequence, passes through unchanged.
  EXPECT_EQ(JsonQuote("h\xC3\xA9"), "\"h\xC3\xA9\"");
}

TEST(JsonTest, CompactKeepsNumbersKeysAndEscapes) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"{\"a\": 1}", "{\"a\":1}"},
      {" { \"z\" : [ 1.50 , 1e2 , \"a b\" ] , \"a\" : null } ", "{\"z\":[1.50,1e2,\"a b\"],\"a\":null}"},
      {"\"s\\u0041 \"", "\"s\\u0041 \""},
      {"-0.5E-3", "-0.5E-3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = CompactJson(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r.value(), c.out);
  }
  // Each of these makes CompactJson fail: empty input, an unclosed container, a missing colon, a
  // trailing comma, a leading zero, two top-level values, a misspelt literal, and a raw control
  // byte inside a string.
  for (std::string bad : {"", "{", "{\"a\" 1}", "[1,]", "01", "1 2", "{\"a\":tru}", "\"\x01\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(CompactJson(bad).ok());
  }
}

TEST(JsonTest, ObjectReadsCaseInsensitivelyAndChecksTypes) {
  Result<JsonObject> o = JsonObject::Parse(R"({"ID":"x","Freq":7,"big":3000000000,"f":1.5,"s":"\u00e9\ud83d\ude00","n":null})");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  std::string id, s = "keep";
  // The Read methods return an Error, so EXPECT_FALSE means the read succeeded, and the key "id"
  // finds the "ID" member.
  EXPECT_FALSE(o->ReadString("id", id));
  EXPECT_EQ(id, "x");
  int32_t freq = 0;
  EXPECT_FALSE(o->ReadInt32("freq", freq));
  EXPECT_EQ(freq, 7);
  EXPECT_TRUE(o->ReadInt32("big", freq));
  EXPECT_TRUE(o->ReadInt32("f", freq));
  EXPECT_TRUE(o->ReadString("freq", id));
  EXPECT_FALSE(o->ReadString("n", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(o->ReadString("s", s));
  EXPECT_EQ(s, "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(JsonObject::Parse("\"text\"").error());
  EXPECT_TRUE(JsonObject::Parse("null").ok());
}

TEST(JsonTest, ExactKeyWinsOverFoldedAndLastDuplicateWins) {
  Result<JsonObject> o = JsonObject::Parse(R"({"a":"exact","A":"folded","b":"1","b":"2"})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o->Find("a"), "\"exact\"");
  EXPECT_EQ(*o->Find("b"), "\"2\"");
}

TEST(JsonTest, DumpEscapesAndWritesNonFiniteAsNull) {
  nlohmann::json j = {{"b", "<&>"}, {"a", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(DumpJson(j), "{\"a\":null,\"b\":\"\\u003c\\u0026\\u003e\"}");
}

}  // namespace
}  // namespace pylonex::types
