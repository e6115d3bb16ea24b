/*
 * Compares the hex digests of cMD5 with known values, first with a new object for each text, then
 * with one object reused, where state left from an earlier text would show.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtsp/cMD5.h"

TEST(cMD5, Rfc1321TestSuite) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-byte text leaves no room in its 64-byte block for the padding and length, and the
  // 80-byte text itself spans two blocks.
  for (const auto& c : cases) {
    cMD5 md5;
    EXPECT_STREQ(md5.HexDigest(c.text), c.digest) << '"' << c.text << '"';
  }
}

TEST(cMD5, OneObjectComputesEachTextOnItsOwn) {
  cMD5 md5;
  EXPECT_STREQ(md5.HexDigest("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(md5.HexDigest("a"), "0cc175b9c0f1b6a831c399e269772661");
  // Bytes after a NUL count in the view form, and end the text in the C-string form.
  const std::string withNul("a\0b", 3);
  // This is the digest of "a" alone, which stopping at the NUL would give.
  EXPECT_STRNE(md5.HexDigest(withNul), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_STREQ(md5.HexDigest(withNul.c_str()), "0cc175b9c0f1b6a831c399e269772661");
}
