/*
 * Tests record decoding and encoding. Decoded jobs are re-encoded and compared byte for byte,
 * wrong member types must fail, and the response and login layouts are checked against fixed
 * texts.
 */
#include "types/records.h"

#include <gtest/gtest.h>

namespace pylonex::types {
namespace {

TEST(RecordsTest, JobEchoesConfigurationCompactedOrNull) {
  struct Case { std::string in, out; };
  // Keys match case-insensitively and missing members take defaults (empty texts, frequency 0).
  // Unknown members are dropped. The configuration comes back compacted with its strings escaped,
  // or as null when it is absent or null.
  const Case cases[] = {
      {R"({"id":"1","endpoint":"http://x","type":"http_get","frequency":5})",
       R"({"id":"1","endpoint":"http://x","type":"http_get","frequency":5,"configuration":null})"},
      {R"({"Id":"2","TYPE":"ping","configuration": {"a": 1, "b": [1.50, "<x>"]}})",
       R"({"id":"2","endpoint":"","type":"ping","frequency":0,"configuration":{"a":1,"b":[1.50,"\u003cx\u003e"]}})"},
      {R"({"id":"3","configuration":null,"unknown":{"deep":[1]}})",
       R"({"id":"3","endpoint":"","type":"","frequency":0,"configuration":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Job> job = DecodeJob(c.in);
    ASSERT_TRUE(job.ok()) << job.error().Text();
    EXPECT_EQ(EncodeJob(job.value()), c.out);
  }
}

TEST(RecordsTest, JobDecodingRejectsWrongTypes) {
  for (std::string bad : {R"({"frequency":1.5})", R"({"frequency":"5"})", R"({"frequency":2147483648})",
                          R"({"id":5})", R"("a job")", R"([1])", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeJob(bad).ok());
  }
  // -2147483648 is the smallest int32 and is accepted, while 2147483648 above is one past the
  // largest and fails.
  EXPECT_TRUE(DecodeJob(R"({"frequency":-2147483648})").ok());
}

TEST(RecordsTest, ResponseSortsDataKeys) {
  // The data keys are listed out of order to check that the encoded data comes out sorted.
  JobResponse r{Job{"i", "e", "t", 1, std::nullopt}, JobResponseData{{"ms", 3}, {"error", "x"}}};
  EXPECT_EQ(EncodeJobResponse(r),
            R"({"job":{"id":"i","endpoint":"e","type":"t","frequency":1,"configuration":null},"data":{"error":"x","ms":3}})");
  r.Data.reset();
  EXPECT_TRUE(EncodeJobResponse(r).ends_with(",\"data\":null}"));
}

TEST(RecordsTest, LoginResponseLayouts) {
  LoginResponse l{"1", "N<", "a@b", "t", ""};
  EXPECT_EQ(EncodeLoginResponseIndented(l),
            "{\n \"id\": \"1\",\n \"name\": \"N\\u003c\",\n \"email\": \"a@b\",\n \"token\": \"t\",\n \"error\": \"\"\n}");
  EXPECT_EQ(EncodeAuthEmit({"tok"}), R"({"token":"tok"})");
  Result<LoginResponse> back = DecodeLoginResponse(EncodeLoginResponseIndented(l));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Name, "N<");
}

}  // namespace
}  // namespace pylonex::types
