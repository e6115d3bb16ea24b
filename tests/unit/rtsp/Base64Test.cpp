/*
 * Checks Base64 encoding and decoding against fixed vectors, at line breaks, on foreign input, in
 * caller-sized buffers and by round trips. The string and vector forms hand back a new result,
 * while the buffer forms write to the caller's memory and return the count or -1. The wrapping
 * flag belongs to the encoder alone, since the decoder skips line breaks.
 */
#include "rtsp/Base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string Decoded(std::string_view in) {
  auto v = Base64Decode(in);
  return std::string(v.begin(), v.end());
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain, true), encoded) << plain;
    EXPECT_EQ(Decoded(encoded), plain) << encoded;
  }
}

TEST(Base64, WrapsAfter72CharactersUnlessTheLineEndsInPadding) {
  // 54 bytes give 18 groups of 4, so 72 characters and then a break; 53 also give 72 but end in
  // '=', so no break follows; 57 give 76 with a break inside, 78 in all.
  std::string in54(54, 'a'), in53(53, 'a'), in57(57, 'a');
  std::string out54 = Base64Encode(in54, true);
  EXPECT_EQ(out54.size(), 74u);
  EXPECT_EQ(out54.substr(72), "\r\n");
  std::string out53 = Base64Encode(in53, true);
  EXPECT_EQ(out53.size(), 72u);
  EXPECT_EQ(out53.back(), '=');
  std::string out57 = Base64Encode(in57, true);
  EXPECT_EQ(out57.size(), 78u);
  EXPECT_EQ(out57.substr(72, 2), "\r\n");
  EXPECT_EQ(Base64Encode(in57, false).size(), 76u);
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
  EXPECT_EQ(Decoded("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(Decoded("Zm9v\xff YmFy"), "foobar");
  EXPECT_EQ(Decoded("Zm8=Zm9v"), "fo");
  EXPECT_EQ(Decoded("Zm9vY"), "foo");  // a lone final character yields nothing
}

TEST(Base64, BufferFormsReportWhatDoesNotFit) {
  const uint8_t in[3] = {'f', 'o', 'o'};
  char out[4];
  EXPECT_EQ(Base64Encode(out, 3, in, 3), -1);
  EXPECT_EQ(Base64Encode(out, 4, in, 3), 4);
  uint8_t bytes[3];
  EXPECT_EQ(Base64Decode(bytes, 2, "Zm9v", 4), -1);
  EXPECT_EQ(Base64Decode(bytes, 3, "Zm9v", 4), 3);
  // Room is counted in real output: padding leaves 1 byte of the group's 3.
  EXPECT_EQ(Base64Decode(bytes, 1, "Zg==", 4), 1);
}

TEST(Base64, RoundTripsAnyLength) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 400; ++len) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(Base64Decode(Base64Encode(data, true)), data) << len;
    EXPECT_EQ(Base64Decode(Base64Encode(data, false)), data) << len;
  }
}

}  // namespace
