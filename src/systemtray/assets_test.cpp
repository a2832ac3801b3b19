/*
 * Checks that the registered icons decode to the images the header describes, reading the PNG and
 * ICO header fields byte by byte. Also checks that Base64Decode accepts only well-formed padded
 * input.
 */
#include "systemtray/assets.h"

#include <cstdint>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pylonex::systemtray {
namespace {

uint32_t BigEndian32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}
// Reads `n` bytes starting at `at`, the byte at the highest address first, so bytes 01 00 give 1.
uint32_t LittleEndian(const std::string& bytes, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Width, height and colour type of a PNG image starting at `at`.
std::tuple<uint32_t, uint32_t, int> PngHeader(const std::string& bytes, size_t at) {
  EXPECT_EQ(bytes.substr(at, 8), kPngSignature);
  EXPECT_EQ(bytes.substr(at + 12, 4), "IHDR");
  // In a PNG the IHDR type follows the 8-byte signature and a 4-byte length, so width sits at 16,
  // height at 20 and the colour type at 25, after the bit-depth byte.
  return {BigEndian32(bytes, at + 16), BigEndian32(bytes, at + 20), static_cast<unsigned char>(bytes.at(at + 25))};
}

TEST(AssetsTest, RegisteredIconsAreTheDescribedImages) {
  RegisterAssets();
  EXPECT_THAT(Registry().List("../assets"), ::testing::ElementsAre("icon.ico", "icon.png"));

  types::Result<std::string> png = Registry().Read("../assets", "icon.png");
  ASSERT_TRUE(png.ok()) << png.error().Text();
  EXPECT_EQ(PngHeader(png.value(), 0), std::make_tuple(400u, 400u, 6));  // RGBA

  types::Result<std::string> ico = Registry().Read("../assets", "icon.ico");
  ASSERT_TRUE(ico.ok()) << ico.error().Text();
  const std::string& i = ico.value();
  EXPECT_EQ(LittleEndian(i, 0, 2), 0u);  // reserved
  EXPECT_EQ(LittleEndian(i, 2, 2), 1u);  // icon
  EXPECT_EQ(LittleEndian(i, 4, 2), 1u);  // one image
  EXPECT_EQ(LittleEndian(i, 6, 1), 0u);  // width 256
  EXPECT_EQ(LittleEndian(i, 7, 1), 0u);  // height 256
  EXPECT_EQ(LittleEndian(i, 12, 2), 32u);  // bits per pixel
  const uint32_t size = LittleEndian(i, 14, 4);
  const uint32_t offset = LittleEndian(i, 18, 4);
  // The single image's data must run exactly to the end of the file.
  EXPECT_EQ(offset + size, i.size());
  EXPECT_EQ(PngHeader(i, offset), std::make_tuple(256u, 256u, 6));

  for (const EmbeddedFile& f : EmbeddedAssets()) {
    SCOPED_TRACE(std::string(f.name));
    // The `size` recorded beside each embedded file must equal its decoded length.
    EXPECT_EQ(Registry().Read("../assets", f.name).value().size(), f.size);
  }
  EXPECT_FALSE(Registry().Read("../assets", "missing.png").ok());
  EXPECT_FALSE(Registry().Read("other", "icon.png").ok());
}

TEST(AssetsTest, Base64DecodingIsStrict) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // Failures: "Zg=" and "Zm9v\n" are not multiples of 4, "Z===" pads at position 1, "Zg==Zg=="
  // pads outside the last group, and "Zm-v" holds '-', which is outside the alphabet.
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg=", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg=a", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Zm-v", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    types::Result<std::string> decoded = Base64Decode(c.text);
    EXPECT_EQ(decoded.ok(), c.bytes.has_value());
    if (decoded.ok() && c.bytes) {
      EXPECT_EQ(decoded.value(), *c.bytes);
    }
  }
}

}  // namespace
}  // namespace pylonex::systemtray
