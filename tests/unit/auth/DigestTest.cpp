#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rtsp/Authenticator.h"
#include "rtsp/Base64.h"

namespace {

using Next = Authenticator::Next;
using Algorithm = Authenticator::Algorithm;

// The parameters of an Authorization value we built, quotes removed.
std::map<std::string, std::string> Fields(const std::string& value) {
  std::map<std::string, std::string> out;
  EXPECT_EQ(value.rfind("Digest ", 0), 0u) << value;
  for (const auto& [name, v] : ParseAuthParams(value.substr(7))) out[name] = v;
  return out;
}

TEST(DigestHash, RfcExampleResponses) {
  // RFC 2617 section 3.5.
  EXPECT_EQ(Authenticator::DigestHash({Algorithm::kMD5, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "auth", "GET",
                                       "/dir/index.html"}),
            "6629fae49393a05397450978507c4ef1");
  // RFC 7616 section 3.9.1, MD5 and SHA-256.
  Authenticator::DigestInput rfc7616{Algorithm::kMD5,
                                     "Mufasa",
                                     "http-auth@example.org",
                                     "Circle of Life",
                                     "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                                     "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
                                     "00000001",
                                     "auth",
                                     "GET",
                                     "/dir/index.html"};
  EXPECT_EQ(Authenticator::DigestHash(rfc7616), "8ca523f5e9506fed4657c9700eebdbec");
  rfc7616.algorithm = Algorithm::kSHA256;
  EXPECT_EQ(Authenticator::DigestHash(rfc7616), "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
  // MD5-sess and the server's rspauth (method empty) for the RFC 2617 inputs, from Python's hashlib.
  EXPECT_EQ(Authenticator::DigestHash({Algorithm::kMD5Sess, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "auth", "GET",
                                       "/dir/index.html"}),
            "8e3825c57e897f5a0dec6c2d4e5059d0");
  EXPECT_EQ(Authenticator::DigestHash({Algorithm::kMD5, "Mufasa", "testrealm@host.com", "Circle Of Life",
                                       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "00000001", "auth", "",
                                       "/dir/index.html"}),
            "376602cfd2f4e8e5e78b948a85263e85");
}

TEST(DigestAnswer, WithoutQopIsTheFormGstAccepts) {
  Authenticator auth;
  ASSERT_EQ(auth.OnChallenge({"Digest realm=\"GStreamer RTSP Server\", nonce=\"a7bcb7142fb99aa2\""}, false),
            Next::kAskCredentials);
  // response from Python's hashlib over user:GStreamer RTSP Server:secret and DESCRIBE:/test.
  EXPECT_EQ(auth.AuthorizationFor("DESCRIBE", "/test", "user", "secret"),
            "Digest username=\"user\", realm=\"GStreamer RTSP Server\", algorithm=\"MD5\", "
            "nonce=\"a7bcb7142fb99aa2\", uri=\"/test\", response=\"b7b9d08ec630e0c33d9a71eebf9a159e\"");
}

TEST(DigestAnswer, WithQopHasTheFieldsInOrderAndAFreshClientNonceEachTime) {
  Authenticator auth;
  ASSERT_EQ(auth.OnChallenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\", opaque=\"o\""}, false),
            Next::kAskCredentials);
  const std::regex form(
      "Digest username=\"u\", realm=\"r\", algorithm=\"MD5\", nonce=\"n\", uri=\"/p\", qop=\"auth\", "
      "nc=0000000[12], cnonce=\"[0-9a-f]{32}\", response=\"[0-9a-f]{32}\", opaque=\"o\"");
  const std::string first = auth.AuthorizationFor("PLAY", "/p", "u", "pw");
  const std::string second = auth.AuthorizationFor("PLAY", "/p", "u", "pw");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  auto f = Fields(first);
  EXPECT_EQ(f["nc"], "00000001");
  EXPECT_EQ(Fields(second)["nc"], "00000002");
  EXPECT_NE(f["cnonce"], Fields(second)["cnonce"]);
  EXPECT_EQ(f["response"], Authenticator::DigestHash({Algorithm::kMD5, "u", "r", "pw", "n", f["cnonce"], "00000001",
                                                      "auth", "PLAY", "/p"}));
}

TEST(DigestAnswer, SHA256AndSessionVariantsNameTheirAlgorithm) {
  for (const auto& [offered, named, hexLength] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"SHA-256", "SHA-256", 64}, {"MD5-sess", "MD5-sess", 32}, {"SHA-256-sess", "SHA-256-sess", 64}}) {
    Authenticator auth;
    ASSERT_EQ(auth.OnChallenge({"Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=" + offered}, false),
              Next::kAskCredentials);
    auto first = Fields(auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw"));
    auto second = Fields(auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw"));
    EXPECT_EQ(first["algorithm"], named);
    EXPECT_EQ(first["response"].size(), hexLength) << offered;
    EXPECT_EQ(first["response"], Authenticator::DigestHash({auth.GetAlgorithm(), "u", "r", "pw", "n", first["cnonce"],
                                                            "00000001", "auth", "DESCRIBE", "/p"}));
    // The session key binds one client nonce for the life of the server nonce.
    EXPECT_EQ(first["cnonce"] == second["cnonce"], named.find("-sess") != std::string::npos) << offered;
  }
}

TEST(DigestAnswer, NonceCountIsEightHexDigitsAndRestartsOnEveryNewNonce) {
  Authenticator auth;
  auth.OnChallenge({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""}, false);
  std::vector<std::string> counts;
  for (int i = 0; i < 16; ++i) counts.push_back(Fields(auth.AuthorizationFor("OPTIONS", "/p", "u", "pw"))["nc"]);
  EXPECT_EQ(counts[0], "00000001");
  EXPECT_EQ(counts[9], "0000000a");
  EXPECT_EQ(counts[15], "00000010");

  // A new challenge with a new nonce (wrong password, or a server restart) starts again at 1,
  // and so does one that repeats the nonce only when it is stale.
  auth.OnChallenge({"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\""}, false);
  auto f = Fields(auth.AuthorizationFor("OPTIONS", "/p", "u", "pw"));
  EXPECT_EQ(f["nonce"], "n2");
  EXPECT_EQ(f["nc"], "00000001");
  auth.OnChallenge({"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\""}, false);
  EXPECT_EQ(Fields(auth.AuthorizationFor("OPTIONS", "/p", "u", "pw"))["nc"], "00000002");
}

TEST(DigestAnswer, NextNonceIsTakenOverOnceAndAFreshChallengeOverridesIt) {
  Authenticator auth;
  auth.OnChallenge({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""}, false);
  auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw");
  auth.AuthorizationFor("SETUP", "/p", "u", "pw");
  // Only a nextnonce and no qop: accepted, and later answers keep their qop.
  EXPECT_TRUE(auth.CheckAuthenticationInfo("nextnonce=\"n2\"", "u", "pw"));
  auto f = Fields(auth.AuthorizationFor("PLAY", "/p", "u", "pw"));
  EXPECT_EQ(f["nonce"], "n2");
  EXPECT_EQ(f["nc"], "00000001");
  EXPECT_EQ(f["qop"], "auth");
  EXPECT_EQ(Fields(auth.AuthorizationFor("PLAY", "/p", "u", "pw"))["nonce"], "n2");

  // The same nonce again changes nothing.
  EXPECT_TRUE(auth.CheckAuthenticationInfo("nextnonce=\"n2\"", "u", "pw"));
  EXPECT_EQ(Fields(auth.AuthorizationFor("PLAY", "/p", "u", "pw"))["nc"], "00000003");

  // A challenge that comes after the nextnonce wins over it.
  EXPECT_TRUE(auth.CheckAuthenticationInfo("nextnonce=\"n3\"", "u", "pw"));
  auth.OnChallenge({"Digest realm=\"r\", nonce=\"n4\", qop=\"auth\""}, false);
  EXPECT_EQ(Fields(auth.AuthorizationFor("PLAY", "/p", "u", "pw"))["nonce"], "n4");
}

TEST(DigestAnswer, ServerDigestInAuthenticationInfoIsChecked) {
  Authenticator auth;
  auth.OnChallenge({"Digest realm=\"r\", nonce=\"n\", qop=\"auth\""}, false);
  auto f = Fields(auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw"));
  const std::string rspauth =
      Authenticator::DigestHash({Algorithm::kMD5, "u", "r", "pw", "n", f["cnonce"], f["nc"], "auth", "", "/p"});
  const std::string info = "qop=auth, rspauth=\"" + rspauth + "\", cnonce=\"" + f["cnonce"] + "\", nc=" + f["nc"];
  EXPECT_TRUE(auth.CheckAuthenticationInfo(info, "u", "pw"));
  EXPECT_FALSE(auth.CheckAuthenticationInfo(info, "u", "other"));
  std::string upper = rspauth;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_FALSE(auth.CheckAuthenticationInfo("rspauth=\"" + upper + "\"", "u", "pw"));
  EXPECT_FALSE(auth.CheckAuthenticationInfo("rspauth=\"00000000000000000000000000000000\"", "u", "pw"));
  EXPECT_TRUE(auth.CheckAuthenticationInfo("", "u", "pw"));

  // Without qop there is nothing an rspauth could be bound to: accepted, as after Basic.
  Authenticator plain;
  plain.OnChallenge({"Digest realm=\"r\", nonce=\"n\""}, false);
  plain.AuthorizationFor("DESCRIBE", "/p", "u", "pw");
  EXPECT_TRUE(plain.CheckAuthenticationInfo("rspauth=\"00000000000000000000000000000000\"", "u", "pw"));
}

TEST(DigestAnswer, StaleIsAnsweredAtOnceButNotForever) {
  Authenticator auth;
  // Stale before we ever answered says nothing about the password.
  EXPECT_EQ(auth.OnChallenge({"Digest realm=\"r\", nonce=\"n0\", qop=auth, stale=true"}, false), Next::kAskCredentials);
  auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw");
  auth.AuthorizationFor("SETUP", "/p", "u", "pw");

  // The nonce expires: re-sent with the new nonce and nc 1, quoted or not, in any case.
  EXPECT_EQ(auth.OnChallenge({"Digest realm=\"r\", nonce=\"n1\", qop=auth, stale=\"TRUE\""}, false), Next::kResendNow);
  EXPECT_TRUE(auth.IsStale());
  auto f = Fields(auth.AuthorizationFor("PLAY", "/p", "u", "pw"));
  EXPECT_EQ(f["nonce"], "n1");
  EXPECT_EQ(f["nc"], "00000001");
  // The answer with the fresh nonce was called stale again, and again: the server refuses us.
  EXPECT_EQ(auth.OnChallenge({"Digest realm=\"r\", nonce=\"n2\", qop=auth, stale=true"}, false), Next::kResendNow);
  auth.AuthorizationFor("PLAY", "/p", "u", "pw");
  EXPECT_EQ(auth.OnChallenge({"Digest realm=\"r\", nonce=\"n3\", qop=auth, stale=true"}, false), Next::kGiveUp);

  // A stale nonce that was accepted before is a new expiry, however many came before; a stale
  // that repeats the nonce still restarts the count.
  Authenticator longRun;
  longRun.OnChallenge({"Digest realm=\"r\", nonce=\"a\", qop=auth"}, false);
  longRun.AuthorizationFor("DESCRIBE", "/p", "u", "pw");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(longRun.OnChallenge({"Digest realm=\"r\", nonce=\"a\", qop=auth, stale=true"}, false), Next::kResendNow) << i;
    EXPECT_EQ(Fields(longRun.AuthorizationFor("OPTIONS", "/p", "u", "pw"))["nc"], "00000001");
    longRun.AuthorizationFor("OPTIONS", "/p", "u", "pw");  // accepted: the next request goes out
  }
  EXPECT_EQ(longRun.OnChallenge({"Digest realm=\"r\", nonce=\"b\", stale=FALSE"}, false), Next::kAskCredentials);
}

TEST(DigestAnswer, ValuesAreQuotedSafelyOrNotSentAtAll) {
  Authenticator auth;
  auth.OnChallenge({"Digest realm=\"a \\\"b\\\"\", nonce=\"n\""}, false);
  const std::string value = auth.AuthorizationFor("DESCRIBE", "/p", "us\"er\\", "pw");
  EXPECT_NE(value.find("username=\"us\\\"er\\\\\", realm=\"a \\\"b\\\"\""), std::string::npos) << value;
  // The hash covers the values themselves, not their escaped forms.
  EXPECT_EQ(Fields(value)["response"],
            Authenticator::DigestHash({Algorithm::kMD5, "us\"er\\", "a \"b\"", "pw", "n", "", "", "", "DESCRIBE", "/p"}));
  // A line break would split the request: nothing is sent.
  EXPECT_EQ(auth.AuthorizationFor("DESCRIBE", "/p", "user\r\nX-Injected: 1", "pw"), "");
  EXPECT_EQ(auth.AuthorizationFor("DESCRIBE", "/p\n", "user", "pw"), "");
}

TEST(BasicAnswer, AnyLengthOnOneLine) {
  Authenticator auth;
  ASSERT_EQ(auth.OnChallenge({"Basic realm=\"cam\""}, false), Next::kAskCredentials);
  const std::string password(300, 'p');
  const std::string value = auth.AuthorizationFor("DESCRIBE", "/p", "a-rather-long-user-name", password);
  ASSERT_EQ(value.rfind("Basic ", 0), 0u);
  EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);
  const std::vector<uint8_t> decoded = Base64Decode(value.substr(6));
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "a-rather-long-user-name:" + password);
}

}  // namespace
