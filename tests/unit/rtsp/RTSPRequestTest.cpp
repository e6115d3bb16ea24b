/*
 * Pins down the exact bytes of the requests this client builds, and what Send writes, returns and
 * reports through its two flags. The builder tests need no connection: they compare GetText() with
 * literal text. The Send tests script a connection in memory, run Send against it and then look at
 * the bytes written and the response returned. Sequence numbers come from one counter shared by
 * all requests, so expected texts are completed with the number a builder hands back through its
 * reference argument, after the builder has run.
 */
#include "rtsp/RTSPRequest.h"

#include <gtest/gtest.h>

#include <clocale>
#include <set>
#include <thread>

#include "CommaLocale.h"
#include "rtsp/Base64.h"
#include "rtsp/RTSPParser.h"
#include "rtsp/RTSPResponse.h"
#include "ScriptedConnection.h"

namespace {

// Begins with the line break that ends the request line and stops before its own, so each case's
// tail starts with \r\n and either adds a header or closes the block.
const std::string kHead = "\r\nCSeq: {cseq}\r\nUser-Agent: TARQ RTSP Client (TARQ RTP Source Filter)";

// The placeholder must be present, since replace throws std::out_of_range when find returned npos.
// The 6 is the length of "{cseq}": with cseq 12 the header reads "CSeq: 12".
std::string WithCSeq(std::string expected, int32_t cseq) {
  size_t at = expected.find("{cseq}");
  return expected.replace(at, 6, std::to_string(cseq));
}

// Whole texts are compared, so header order and the closing blank line count too. An empty session
// id leaves the Session header out. In Setup the fourth argument picks the transport: 1 gives UDP
// with the port pair 23000-23001, 2 interleaved TCP, 4 multicast. The body "Renew-Stream: yes\r\n"
// is 17 characters plus the line break, hence the length of 19.
TEST(RTSPRequest, BuildersWriteTheExactText) {
  struct Case {
    const char* name;
    RTSPRequest (*build)(int32_t&);
    std::string expected;
  };
  // Static, so that the lambdas can use it without a capture; one with a capture would not convert
  // to the plain function pointer in Case.
  static const std::string u = "rtsp://cam/live";
  const Case cases[] = {
      // No session yet: no "Session:" without an id, which strict servers refuse.
      {"keep-alive without session", [](int32_t& c) { return RTSPRequest::KeepAlive(u, "", c); },
       "OPTIONS rtsp://cam/live RTSP/1.0" + kHead + "\r\n\r\n"},
      {"keep-alive", [](int32_t& c) { return RTSPRequest::KeepAlive(u, "s1", c); },
       "OPTIONS rtsp://cam/live RTSP/1.0" + kHead + "\r\nSession: s1\r\n\r\n"},
      {"keep-alive by GET_PARAMETER", [](int32_t& c) { return RTSPRequest::GetParameter(u, "s1", c); },
       "GET_PARAMETER rtsp://cam/live RTSP/1.0" + kHead + "\r\nSession: s1\r\n\r\n"},
      {"capability without session",
       [](int32_t& c) { return RTSPRequest::Options(u, "", "com.tarq.parameters-in-header", c); },
       "OPTIONS rtsp://cam/live RTSP/1.0" + kHead + "\r\nRequire: com.tarq.parameters-in-header\r\n\r\n"},
      {"capability", [](int32_t& c) { return RTSPRequest::Options(u, "ab12", "com.tarq.parameters-in-header", c); },
       "OPTIONS rtsp://cam/live RTSP/1.0" + kHead + "\r\nSession: ab12\r\nRequire: com.tarq.parameters-in-header\r\n\r\n"},
      {"describe", [](int32_t& c) { return RTSPRequest::Describe(u, c); },
       "DESCRIBE rtsp://cam/live RTSP/1.0" + kHead + "\r\nAccept: application/sdp\r\n\r\n"},
      {"setup udp", [](int32_t& c) { return RTSPRequest::Setup(u, "", 23000, 1, c); },
       "SETUP rtsp://cam/live RTSP/1.0" + kHead + "\r\nTransport: RTP/AVP;unicast;client_port=23000-23001\r\n\r\n"},
      {"setup tcp", [](int32_t& c) { return RTSPRequest::Setup(u, "", 0, 2, c); },
       "SETUP rtsp://cam/live RTSP/1.0" + kHead + "\r\nBlocksize: 65535\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n"},
      {"setup multicast with session", [](int32_t& c) { return RTSPRequest::Setup(u, "s1", 0, 4, c); },
       "SETUP rtsp://cam/live RTSP/1.0" + kHead + "\r\nTransport: RTP/AVP;multicast\r\nSession: s1\r\n\r\n"},
      {"play", [](int32_t& c) { return RTSPRequest::Play(u, "s1", c); },
       "PLAY rtsp://cam/live RTSP/1.0" + kHead + "\r\nSession: s1\r\n\r\n"},
      {"pause with empty session", [](int32_t& c) { return RTSPRequest::Pause(u, "", c); },
       "PAUSE rtsp://cam/live RTSP/1.0" + kHead + "\r\n\r\n"},
      {"teardown", [](int32_t& c) { return RTSPRequest::Teardown(u, "s1", c); },
       "TEARDOWN rtsp://cam/live RTSP/1.0" + kHead + "\r\nSession: s1\r\n\r\n"},
      {"set_parameter in header", [](int32_t& c) { return RTSPRequest::SetParameter("/live", "s1", true, c); },
       "SET_PARAMETER /live RTSP/1.0" + kHead + "\r\nSession: s1\r\nRenewStream: yes\r\n\r\n"},
      {"set_parameter in body", [](int32_t& c) { return RTSPRequest::SetParameter("/live", "s1", false, c); },
       "SET_PARAMETER /live RTSP/1.0" + kHead +
           "\r\nSession: s1\r\nContent-length: 19\r\nContent-Type: text/parameters\r\n\r\nRenew-Stream: yes\r\n"},
  };
  for (const Case& c : cases) {
    int32_t cseq = 0;
    RTSPRequest r = c.build(cseq);
    EXPECT_EQ(r.GetText(), WithCSeq(c.expected, cseq)) << c.name;
  }
}

// A negative end leaves the range open, as in 12.500-, while 0 to 30 is written 0.000-30.000.
TEST(RTSPRequest, RangeIsWrittenWithAPointInAnyLocale) {
  int32_t cseq = 0;
  RTSPRequest open = RTSPRequest::Play("rtsp://cam/live", "s1", cseq);
  open.AddRange(12.5, -1.0);
  EXPECT_NE(open.GetText().find("\r\nRange: npt=12.500-\r\n\r\n"), std::string::npos);
  RTSPRequest closed = RTSPRequest::Play("rtsp://cam/live", "s1", cseq);
  closed.AddRange(0, 30);
  EXPECT_NE(closed.GetText().find("\r\nRange: npt=0.000-30.000\r\n"), std::string::npos);

  // A host in a comma-decimal locale.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because a later setlocale call may overwrite the string the pointer refers to.
  std::string saved = old ? old : "C";
  ASSERT_TRUE(rtsptest::PrepareCommaLocale()) << "no de_DE.UTF-8 locale, and localedef could not build one";
  ASSERT_TRUE(std::setlocale(LC_NUMERIC, rtsptest::kCommaLocale));
  RTSPRequest german = RTSPRequest::Play("rtsp://cam/live", "s1", cseq);
  german.AddRange(12.5, -1.0);
  // The locale is process-wide, so it is put back before the check, which then runs, like the
  // tests after it, under the old one.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_NE(german.GetText().find("Range: npt=12.500-\r\n"), std::string::npos) << german.GetText();
}

TEST(RTSPRequest, CSeqNumbersAreConsecutiveAndUniqueAcrossThreads) {
  int32_t a = 0, b = 0, c = 0;
  RTSPRequest::Describe("rtsp://one/", a);
  RTSPRequest::Describe("rtsp://two/", b);
  RTSPRequest::Describe("rtsp://one/", c);
  // The middle request goes to another URL, so consecutive numbers show that the counter is not
  // kept per server.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);

  constexpr int kThreads = 8, kEach = 500;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<int32_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int32_t cseq = 0;
        RTSPRequest r = RTSPRequest::KeepAlive("rtsp://x/", "", cseq);
        // The number handed back must be the one in the text; a mismatch is recorded as -1 and
        // judged after the join.
        if (r.GetText().find("CSeq: " + std::to_string(cseq) + "\r\n") == std::string::npos) cseq = -1;
        seen[t].push_back(cseq);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int32_t> all;
  for (auto& v : seen) all.insert(v.begin(), v.end());
  // 8 threads with 500 requests make 4000 distinct numbers; a duplicate would shrink the set.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  // Needed besides the size: a single -1 among 3999 distinct numbers would still make 4000.
  EXPECT_EQ(all.count(-1), 0u);
}

TEST(RTSPRequest, RenewCSeqReplacesOnlyTheNumber) {
  int32_t cseq = 0;
  // The URL carries a look-alike of the header, which a search not tied to the start of a line
  // would hit first.
  RTSPRequest r = RTSPRequest::Play("rtsp://cam/CSeq: 1/", "s1", cseq);
  std::string before = r.GetText();
  int32_t renewed = 0;
  r.RenewCSeq(renewed);
  EXPECT_GT(renewed, cseq);
  std::string expected = before;
  std::string from = "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  expected.replace(expected.find(from), from.size(), "\r\nCSeq: " + std::to_string(renewed) + "\r\n");
  EXPECT_EQ(r.GetText(), expected);
}

TEST(RTSPRequest, CredentialsHaveNoLengthCapAndHeadersCannotSplitTheRequest) {
  int32_t cseq = 0;
  RTSPRequest r = RTSPRequest::Describe("rtsp://cam/", cseq);
  // 70 + 1 + 60 bytes become 176 Base64 characters, which must stay on one line, as a break inside
  // would end the header early.
  const std::string user(70, 'u'), password(60, 'p');
  r.AddBasicAuthorization(user, password);
  EXPECT_NE(r.GetText().find("\r\nAuthorization: Basic " + Base64Encode(user + ":" + password, false) + "\r\n\r\n"),
            std::string::npos);

  std::string before = r.GetText();
  // A refused header returns false and leaves the text as it was; a bare line feed is refused just
  // like a full line break.
  EXPECT_FALSE(r.AddHeader("Session: ", "x\r\nInjected: 1"));
  EXPECT_FALSE(r.AddAuthorization("Digest a\nb"));
  EXPECT_EQ(r.GetText(), before);

  // A server-given control or base URL cannot split the request line either.
  RTSPRequest setup = RTSPRequest::Setup("rtsp://cam/track 1\rInjected: 1\n\x7f", "", 0, 2, cseq);
  EXPECT_EQ(setup.GetText().substr(0, setup.GetText().find("\r\n")),
            "SETUP rtsp://cam/track%201%0DInjected:%201%0A%7F RTSP/1.0");
}

class RTSPRequestSend : public ::testing::Test {
 protected:
  RTSPParser parser{nullptr};
  ScriptedConnection conn;
  // Both start out true, so a false after Send shows that Send itself cleared them.
  bool timedOut = true, sendFailed = true;
};

TEST_F(RTSPRequestSend, WritesTheTextAndReturnsTheMatchingResponse) {
  int32_t cseq = 0;
  RTSPRequest r = RTSPRequest::Describe("rtsp://cam/", cseq);
  conn.Push("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: 3\r\n\r\nv=0");
  // The first connection is written to, the second read from. The flag after the parser asks for
  // an answer, the next one turns on the tunnel encoding, and the one before cseq says that
  // reading has started elsewhere.
  auto resp = r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 2, false, cseq);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->GetStatusCode(), 200);
  EXPECT_EQ(resp->GetBody(), "v=0");
  EXPECT_EQ(conn.Written(), r.GetText());
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(sendFailed);
}

TEST_F(RTSPRequestSend, TunnelEncodingWritesWrappedBase64) {
  int32_t cseq = 0;
  RTSPRequest r = RTSPRequest::Describe("rtsp://cam/", cseq);
  // No answer is asked for, so null comes back although the write succeeded; null alone does not
  // mean failure.
  EXPECT_EQ(r.Send(&conn, &conn, parser, false, true, 1000, timedOut, sendFailed, 3, false, cseq), nullptr);
  EXPECT_EQ(conn.Written(), Base64Encode(r.GetText(), true));
}

TEST_F(RTSPRequestSend, FailuresAreReportedThroughTheFlags) {
  int32_t cseq = 0;
  RTSPRequest r = RTSPRequest::Describe("rtsp://cam/", cseq);
  EXPECT_EQ(r.Send(nullptr, &conn, parser, true, false, 1000, timedOut, sendFailed, 2, false, cseq), nullptr);

  conn.SetWriteResult(IConnection::kReadError);
  EXPECT_EQ(r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 2, false, cseq), nullptr);
  EXPECT_TRUE(sendFailed);
  EXPECT_FALSE(timedOut);

  conn.SetWriteResult(IConnection::kReadTimeout);
  // sendFailed is still true from the call before, so this also checks that a timeout clears it.
  EXPECT_EQ(r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 2, false, cseq), nullptr);
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(sendFailed);

  conn.SetWriteResult(5);  // a short write is a failure, not a success
  EXPECT_EQ(r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 2, false, cseq), nullptr);
  EXPECT_TRUE(sendFailed);

  conn.SetWriteResult(0);
  conn.SetEndResult(IConnection::kReadTimeout);  // no answer
  // timedOut covers a missing answer as well as a write that ran out of time.
  EXPECT_EQ(r.Send(&conn, &conn, parser, true, false, 50, timedOut, sendFailed, 1, false, cseq), nullptr);
  EXPECT_TRUE(timedOut);
}

TEST_F(RTSPRequestSend, LeavesTheStreamToTheReaderOnceReadingStarted) {
  int32_t cseq = 0;
  RTSPRequest r = RTSPRequest::Play("rtsp://cam/", "s1", cseq);
  // One answer serves the whole test: the first two sends must leave it queued for the third to
  // find.
  conn.Push("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
  EXPECT_EQ(r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 2, true, cseq), nullptr);
  // A UDP session's control connection has its reader as well.
  EXPECT_EQ(r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 1, true, cseq), nullptr);
  EXPECT_EQ(conn.reads + conn.streamReads, 0);
  // Before, the send path reads its answer itself.
  auto resp = r.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 1, false, cseq);
  ASSERT_TRUE(resp);
  // Without a receive connection the answer is an empty response.
  auto empty = r.Send(&conn, nullptr, parser, true, false, 1000, timedOut, sendFailed, 1, false, cseq);
  ASSERT_TRUE(empty);
  // Status 0 tells this placeholder from a real answer, so a non-null response is not proof that
  // the server replied.
  EXPECT_EQ(empty->GetStatusCode(), 0);
}

TEST_F(RTSPRequestSend, RepliesToServerRequestsGoOutBeforeTheNextRequest) {
  int32_t cseq = 0;
  RTSPRequest first = RTSPRequest::KeepAlive("rtsp://cam/", "s1", cseq);
  // The server asks something before it answers.
  conn.Push("GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 77\r\nSession: s1\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: " +
            std::to_string(cseq) + "\r\n\r\n");
  ASSERT_TRUE(first.Send(&conn, &conn, parser, true, false, 1000, timedOut, sendFailed, 1, false, cseq));
  std::string sentFirst = conn.Written();
  // The reply to the server's request is not written during this call, even though Send has read
  // past that request to its own answer.
  EXPECT_EQ(sentFirst, first.GetText());

  RTSPRequest second = RTSPRequest::KeepAlive("rtsp://cam/", "s1", cseq);
  second.Send(&conn, &conn, parser, false, false, 1000, timedOut, sendFailed, 1, false, cseq);
  // Written() keeps growing across sends, so the first request is cut off. The pending reply
  // carries the server's CSeq 77 and goes out ahead of a request that is a new object; only the
  // parser and the connection are common to both sends.
  EXPECT_EQ(conn.Written().substr(sentFirst.size()),
            "RTSP/1.0 200 OK\r\nCSeq: 77\r\nSession: s1\r\n\r\n" + second.GetText());
}

}  // namespace
