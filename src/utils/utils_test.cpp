/*
 * Checks the string helpers against fixed expected outputs, and checks that the executable lookup
 * returns an absolute path naming this test binary.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

namespace pylonex::utils {
namespace {

TEST(UtilsTest, HashAndBase64) {
  EXPECT_EQ(GetHashFromByteArray("").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(GetHashFromByteArray("abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Inputs of one, two and three bytes need two, one and no padding characters; the last case uses
  // bytes above 0x7f.
  const std::pair<std::string, std::string> cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                                       {"\xff\xfe", "//4="}};
  for (const auto& [in, out] : cases) EXPECT_EQ(Base64Encode(in), out);
}

TEST(UtilsTest, QueryUnescape) {
  // Escapes decode with either hex case; a non-hex digit or an escape cut short at the end yields
  // nullopt.
  EXPECT_EQ(QueryUnescape("a%3Ab+c%2f").value(), "a:b c/");
  EXPECT_FALSE(QueryUnescape("%zz"));
  EXPECT_FALSE(QueryUnescape("ab%2"));
}

TEST(UtilsTest, ExecutableIsAbsolute) {
  types::Result<std::string> exe = GetCurrentlyExecutingBinary();
  ASSERT_TRUE(exe.ok());
  EXPECT_TRUE(exe.value().starts_with("/"));
  EXPECT_NE(exe.value().find("utils_test"), std::string::npos);
}

}  // namespace
}  // namespace pylonex::utils
