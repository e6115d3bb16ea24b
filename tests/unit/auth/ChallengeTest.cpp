/*
 * Feeds lists of challenge header values to an Authenticator and checks which one it picks and
 * what Authorization value it then builds. A table drives most of this: each row gets a fresh
 * Authenticator, OnChallenge sets its state, and the getters and AuthorizationFor are compared
 * with the row. The order matters, because the answer is built from the challenge stored by
 * OnChallenge. The remaining tests call the parsing functions directly and check that Forget drops
 * the stored challenge.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/Authenticator.h"

namespace {

using Next = Authenticator::Next;
using Algorithm = Authenticator::Algorithm;

// One row of the table. The rows are filled by position, so a field that is moved or inserted here
// must be moved or inserted in each row too.
struct ChallengeCase {
  const char* name;
  std::vector<std::string> headers;
  bool enforceDigest;
  Next next;
  // Compared with GetScheme(); the rows write it as a number: 2 where a Digest is answered, 1 for
  // Basic, 0 when nothing can be.
  int32_t scheme;
  std::string realm;
  std::string nonce;  // GetParam("nonce") of the chosen Digest challenge
  std::string qop;    // what our answer carries
  // Checked for Digest rows only; the others carry kMD5 as a filler.
  Algorithm algorithm;
};

// These strings must stay above kCases: objects of one source file are constructed in the order
// they are defined, and the table copies them.
const std::string kGstRealm = "GStreamer RTSP Server";
const std::string kGstBasic = "Basic realm=\"GStreamer RTSP Server\"";
const std::string kGstDigest = "Digest realm=\"GStreamer RTSP Server\", nonce=\"a78a5b0f3792680a\"";

// The name of a row becomes part of the test name, so names must still differ once punctuation and
// blanks have been turned into underscores.
const ChallengeCase kCases[] = {
    {"gst Digest", {kGstDigest}, false, Next::kAskCredentials, 2, kGstRealm, "a78a5b0f3792680a", "", Algorithm::kMD5},
    {"scheme and names in any case", {"dIgEsT REALM=\"r\", Nonce=\"n\""}, false, Next::kAskCredentials, 2, "r", "n", "",
     Algorithm::kMD5},
    {"nonce before realm", {"Digest nonce=\"n\", realm=\"r\""}, false, Next::kAskCredentials, 2, "r", "n", "",
     Algorithm::kMD5},
    {"unquoted values end at a comma or blank",
     {"Digest realm=r, nonce=abc/def== , stale=FALSE, qop=auth"}, false, Next::kAskCredentials, 2, "r", "abc/def==",
     "auth", Algorithm::kMD5},
    {"missing comma between parameters", {"Digest realm=\"r\" nonce=\"n\""}, false, Next::kAskCredentials, 2, "r", "n",
     "", Algorithm::kMD5},
    {"quoted comma and escaped quotes", {"Digest realm=\"a, \\\"b\\\"\", nonce=\"n\""}, false, Next::kAskCredentials, 2,
     "a, \"b\"", "n", "", Algorithm::kMD5},
    {"gst both: Basic header first, Digest wins", {kGstBasic, kGstDigest}, false, Next::kAskCredentials, 2, kGstRealm,
     "a78a5b0f3792680a", "", Algorithm::kMD5},
    {"two challenges in one value", {"Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\""}, false,
     Next::kAskCredentials, 2, "d", "n", "", Algorithm::kMD5},
    {"qop chosen from a list", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\""}, false,
     Next::kAskCredentials, 2, "r", "n", "auth", Algorithm::kMD5},
    {"SHA-256 preferred over an MD5 listed first",
     {"Digest realm=\"r\", nonce=\"m\", algorithm=MD5", "Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256"}, false,
     Next::kAskCredentials, 2, "r", "s", "", Algorithm::kSHA256},
    {"MD5-sess", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=\"md5-SESS\""}, false,
     Next::kAskCredentials, 2, "r", "n", "auth", Algorithm::kMD5Sess},
    {"Digest without realm is answered", {"Digest nonce=\"n\""}, false, Next::kAskCredentials, 2, "", "n", "",
     Algorithm::kMD5},
    {"Basic only", {kGstBasic}, false, Next::kAskCredentials, 1, kGstRealm, "", "", Algorithm::kMD5},
    {"Basic without realm", {"Basic"}, false, Next::kAskCredentials, 1, "", "", "", Algorithm::kMD5},
    {"Basic after an unknown scheme", {"Bearer realm=\"x\", error=\"invalid\", Basic realm=\"y\""}, false,
     Next::kAskCredentials, 1, "y", "", "", Algorithm::kMD5},
    {"Digest we cannot answer falls back to the Basic offered",
     {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "Basic realm=\"b\""}, false, Next::kAskCredentials, 1, "b",
     "", "", Algorithm::kMD5},
    // Refusals and nothing usable: no credentials may follow.
    {"Basic refused when Digest is enforced", {kGstBasic}, true, Next::kBasicRefused, 0, "", "", "", Algorithm::kMD5},
    {"enforced Digest still answers Digest", {kGstBasic, kGstDigest}, true, Next::kAskCredentials, 2, kGstRealm,
     "a78a5b0f3792680a", "", Algorithm::kMD5},
    {"only auth-int", {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}, false, Next::kGiveUp, 0, "", "", "",
     Algorithm::kMD5},
    {"unsupported algorithm", {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"}, false, Next::kGiveUp, 0, "",
     "", "", Algorithm::kMD5},
    {"unknown schemes", {"Negotiate", "NTLM TlRMTVNTUAABAAAAB4IIog=="}, false, Next::kGiveUp, 0, "", "", "",
     Algorithm::kMD5},
    {"Digest with a token68", {"Digest abc=="}, false, Next::kGiveUp, 0, "", "", "", Algorithm::kMD5},
    {"no header", {}, false, Next::kGiveUp, 0, "", "", "", Algorithm::kMD5},
    {"garbage", {"@@@ \"unterminated, ,,=", "realm=\"r\", nonce=\"n\""}, false, Next::kGiveUp, 0, "", "", "",
     Algorithm::kMD5},
};

class ChallengeTable : public ::testing::TestWithParam<ChallengeCase> {};

TEST_P(ChallengeTable, ChoosesTheChallengeToAnswer) {
  const ChallengeCase& c = GetParam();
  // A new object for each row, so no nonce or scheme of an earlier row can influence the choice.
  Authenticator auth;
  EXPECT_EQ(auth.OnChallenge(c.headers, c.enforceDigest), c.next);
  EXPECT_EQ(auth.GetScheme(), c.scheme);
  // Checked for refused rows as well: there the realm must be empty.
  EXPECT_EQ(auth.GetRealm(), c.realm);
  if (c.scheme == Authenticator::kDigest) {
    EXPECT_EQ(auth.GetParam("nonce"), c.nonce);
    EXPECT_EQ(auth.GetAlgorithm(), c.algorithm);
    const std::string value = auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw");
    EXPECT_EQ(value.find("Digest "), 0u) << value;
    // Tests presence, not the value: a row with an empty qop must give an answer without the
    // field, and a row with "auth" must give one with it.
    EXPECT_EQ(value.find("qop=\"") != std::string::npos, !c.qop.empty()) << value;
  } else if (c.scheme == Authenticator::kBasic) {
    // The Base64 form of "u:pw": four bytes make eight characters, the last two of them padding.
    EXPECT_EQ(auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw"), "Basic dTpwdw==");
  } else {
    // With no challenge chosen the value is empty, so there are no credentials to send.
    EXPECT_EQ(auth.AuthorizationFor("DESCRIBE", "/p", "u", "pw"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Auth, ChallengeTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChallengeCase>& info) {
                           // GoogleTest takes letters, digits and underscores in a parameter name.
                           // Each run of other characters becomes one underscore, and a run at the
                           // start is dropped: "gst both: Basic" gives "gst_both_Basic".
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             const char ch = *p;
                             if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
                               name += ch;
                             else if (!name.empty() && name.back() != '_')
                               name += '_';
                           }
                           return name;
                         });

TEST(ParseChallenges, SplitsChallengesAndKeepsTheirParametersAndToken68) {
  // Commas here separate parameters as well as challenges, and the quoted title holds escaped
  // quotes, so splitting at commas alone would not tell where a challenge begins.
  const auto challenges =
      ParseChallenges("Newauth realm=\"apps\", type=1,  title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\", "
                      "NTLM abc/+==, Digest realm=x");
  // An ASSERT, since the lines below index the vector and must not run when it is shorter.
  ASSERT_EQ(challenges.size(), 4u);
  EXPECT_EQ(challenges[0].scheme, "Newauth");
  ASSERT_EQ(challenges[0].params.size(), 3u);
  EXPECT_EQ(challenges[0].params[1], (std::pair<std::string, std::string>("type", "1")));
  // Param finds names in any case and gives the value with its quotes and backslashes removed.
  EXPECT_EQ(*challenges[0].Param("TITLE"), "Login to \"apps\"");
  EXPECT_EQ(challenges[1].scheme, "Basic");
  EXPECT_EQ(*challenges[1].Param("realm"), "simple");
  // The trailing "==" belongs to the token; it must not be read as a parameter with an empty name
  // or value.
  EXPECT_EQ(challenges[2].token68, "abc/+==");
  EXPECT_TRUE(challenges[2].params.empty());
  EXPECT_EQ(*challenges[3].Param("realm"), "x");
  // A missing parameter is a null pointer, which differs from one that is present but empty.
  EXPECT_EQ(challenges[3].Param("nonce"), nullptr);
}

TEST(ParseChallenges, AuthenticationInfoIsAParameterList) {
  // The same name=value syntax as in a challenge, but with no scheme word in front.
  const auto params = ParseAuthParams("nextnonce=\"abc\", qop=auth, rspauth=\"d0\", cnonce=\"c\", nc=00000001");
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0], (std::pair<std::string, std::string>("nextnonce", "abc")));
  // The count stays text, so its leading zeros are kept, and the list keeps the order of the
  // header.
  EXPECT_EQ(params[4], (std::pair<std::string, std::string>("nc", "00000001")));
}

}  // namespace

TEST(Authenticator, ForgetLeavesNoChallengeToAnswer) {
  Authenticator auth;
  auth.OnChallenge({"Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\""}, false);
  // Shows first that there is a challenge and an answer to lose; without this the checks after
  // Forget could pass on an object that never held any.
  ASSERT_EQ(auth.GetScheme(), Authenticator::kDigest);
  ASSERT_FALSE(auth.AuthorizationFor("DESCRIBE", "/x", "user", "secret").empty());
  auth.Forget();
  EXPECT_EQ(auth.GetScheme(), Authenticator::kNone);
  EXPECT_EQ(auth.GetNonceCount(), 0);
  EXPECT_TRUE(auth.AuthorizationFor("DESCRIBE", "/x", "user", "secret").empty());
}
