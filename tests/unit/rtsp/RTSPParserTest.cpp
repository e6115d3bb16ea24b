#include "rtsp/RTSPParser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rtsp/RTSPResponse.h"
#include "ScriptedConnection.h"
#include "../session/EventTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Records what the parser hands over, with packets and modes growing together so that the same
// index belongs to the same packet. The two plain fields steer the parser: what OnRtcpPacket
// returns, and how long our last report was.
class FakeRtcp : public IRTCPSink {
 public:
  bool OnRtcpPacket(const uint8_t* data, size_t length, unsigned mode) override {
    // Copied, so that the bytes can be compared after the parser has moved on in its buffer.
    packets.emplace_back(reinterpret_cast<const char*>(data), length);
    modes.push_back(mode);
    return byeOnNext;
  }
  int32_t LastSentRtcpLength() const override { return lastSent; }
  std::vector<std::string> packets;
  std::vector<unsigned> modes;
  // Stays set until a test changes it; while it is true, every RTCP packet is reported as a BYE.
  bool byeOnNext = false;
  int32_t lastSent = 0;
};

// An interleaved frame is "$", a channel byte and the payload's length in two bytes, high byte
// first: 300 bytes give 01 2C. The payload may have at most 65535 bytes, or the length would be
// cut off.
std::string Frame(uint8_t channel, const std::string& payload) {
  std::string f = "$";
  f += static_cast<char>(channel);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xFF);
  return f + payload;
}

// Lines in extra must bring their own CRLF, because the blank line that ends the headers follows
// directly. A body announced there has to be appended by the caller.
std::string Response(int cseq, const std::string& extra = "") {
  return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// The size must not be 0, or the loop would never advance. The last chunk may be shorter.
std::vector<std::string> Chunks(const std::string& s, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += size) out.push_back(s.substr(i, size));
  return out;
}

// One return of ReadPacket: a positive result is the payload's length, while 0 stands for a call
// that used up input without media, such as an answer, an empty frame or a frame on an unknown
// channel.
struct Item {
  int32_t result;
  unsigned mode;
  std::string data;
};

// Reads packets until the script is used up (a time-out).
std::vector<Item> ReadAll(RTSPParser& parser, IConnection& conn, bool* bye = nullptr) {
  std::vector<Item> items;
  for (int guard = 0; guard < 100000; ++guard) {
    std::vector<uint8_t> packet;
    unsigned mode = 0;
    bool b = false;
    int32_t n = parser.ReadPacket(conn, 100, 100, packet, mode, b);
    if (bye && b) *bye = true;
    if (n < 0) break;
    items.push_back({n, mode, std::string(packet.begin(), packet.end())});
  }
  return items;
}

class RTSPParserTest : public ::testing::Test {
 protected:
  // Declared before the parser, which gets its address: members are built in this order and
  // destroyed in the reverse one.
  FakeRtcp rtcp;
  RTSPParser parser{&rtcp};
  // Mode 1 gets channel 0 for RTP and 1 for RTCP, mode 2 gets 2 and 3. Channel 9 is left
  // unassigned, and the tests use it as the unknown one.
  void Interleave() {
    parser.SetChannelIds(1, 0, 1);
    parser.SetChannelIds(2, 2, 3);
  }
};

// Send's read: every split of a response, each followed by the next message that must survive.
TEST_F(RTSPParserTest, ResponsesSplitAtEveryByteArriveWholeAndKeepWhatFollows) {
  struct Case {
    const char* fixture;
    int32_t cseq;
  };
  const Case cases[] = {
      {"options-gst-empty-session.txt", 1},
      {"options-gst-require-551.txt", 2},
      {"describe-gst-h264-pcmu.txt", 3},
      {"setup-gst-tcp-stream0.txt", 4},
      {"setup-gst-udp.txt", 12},
      {"play-gst-rtpinfo.txt", 14},
      {"set-parameter-gst-451.txt", 15},
      {"teardown-gst.txt", 16},
      {"describe-cseq-last-lowercase-length.txt", 3},
      {"cseq-no-blank-rtpinfo-dollar.txt", 41},
  };
  for (const Case& c : cases) {
    const std::string answer = ReadFixture(c.fixture);
    ASSERT_FALSE(answer.empty()) << c.fixture;
    const std::string next = Response(c.cseq + 1);
    const std::string stream = answer + next;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      RTSPParser p(nullptr);
      ScriptedConnection conn(SplitAt(stream, {cut}));
      bool timedOut = false;
      auto r = p.ReadResponse(conn, c.cseq, 1000, timedOut);
      ASSERT_TRUE(r) << c.fixture << " cut at " << cut;
      EXPECT_EQ(r->GetText(), answer);
      auto second = p.ReadResponse(conn, c.cseq + 1, 1000, timedOut);
      ASSERT_TRUE(second) << c.fixture << " cut at " << cut;
      EXPECT_EQ(second->GetText(), next);
    }
    {
      // Awaiting the second: the late answer to the first is passed over whole, body and all.
      RTSPParser p(nullptr);
      ScriptedConnection conn({stream});
      bool timedOut = false;
      p.ExpectResponse(c.cseq, 1000);
      auto second = p.ReadResponse(conn, c.cseq + 1, 1000, timedOut);
      ASSERT_TRUE(second) << c.fixture;
      EXPECT_EQ(second->GetText(), next);
      EXPECT_EQ(p.UnexpectedResponses(), 1u);
    }
    RTSPParser p(nullptr);
    ScriptedConnection bytewise(Chunks(stream, 1));
    bool timedOut = false;
    auto r = p.ReadResponse(bytewise, c.cseq, 1000, timedOut);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetBody(), RTSPResponse(answer).GetBody());
  }
}

TEST_F(RTSPParserTest, RecordedInterleavedPlayWithKeepAliveInTheMedia) {
  const std::string recorded = ReadFixture("play-gst-tcp-frames-keepalive.bin");
  ASSERT_FALSE(recorded.empty());
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{1000}, recorded.size()}) {
    for (bool sendReadsFirst : {false, true}) {
      RTSPParser p(&rtcp);
      p.SetChannelIds(1, 0, 1);
      p.SetChannelIds(2, 2, 3);
      rtcp.packets.clear();
      rtcp.modes.clear();
      p.ExpectResponse(6, 1000);  // PLAY
      p.ExpectResponse(7, 1000);  // the keep-alive sent while the media flow
      ScriptedConnection conn(Chunks(recorded, chunk));
      if (sendReadsFirst) {
        // PLAY's answer read by the send path; the frames behind it stay for the reader.
        bool timedOut = false;
        auto play = p.ReadResponse(conn, 6, 1000, timedOut);
        ASSERT_TRUE(play);
        EXPECT_EQ(play->GetHeader("Range"), "npt=now-");
      }
      int video = 0, audio = 0, answers = 0;
      for (const Item& i : ReadAll(p, conn)) {
        if (i.result == 0) ++answers;
        else if (i.mode == 1) ++video;
        else if (i.mode == 2) ++audio;
        if (i.result > 0) {
          EXPECT_EQ(static_cast<size_t>(i.result), i.data.size());
          EXPECT_EQ(static_cast<uint8_t>(i.data[0]) >> 6, 2) << "RTP version, chunk " << chunk;
        }
      }
      EXPECT_EQ(video, 56) << chunk;
      EXPECT_EQ(audio, 12) << chunk;
      EXPECT_EQ(answers, sendReadsFirst ? 1 : 2) << chunk;
      ASSERT_EQ(rtcp.packets.size(), 1u);
      EXPECT_EQ(rtcp.modes[0], 2u);
      EXPECT_EQ(static_cast<uint8_t>(rtcp.packets[0][1]), 200) << "a sender report";
      EXPECT_EQ(p.WaitForResponse(6, 0) != nullptr, !sendReadsFirst);
      auto keepAlive = p.WaitForResponse(7, 0);
      ASSERT_TRUE(keepAlive);
      EXPECT_EQ(keepAlive->GetStatusCode(), 200);
      EXPECT_EQ(conn.Remaining(), 0u);
    }
  }
}

TEST_F(RTSPParserTest, FramesAroundResponsesAndBodies) {
  Interleave();
  const std::string body = "a$b$c\r\n\r\n$";
  ScriptedConnection conn({Response(12) + Frame(0, "12345") + Frame(2, "ab") +
                           Response(13, "Content-Length: " + std::to_string(body.size()) + "\r\n") + body +
                           Frame(0, "xyz")});
  parser.ExpectResponse(12, 1000);
  parser.ExpectResponse(13, 1000);
  std::vector<Item> items = ReadAll(parser, conn);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].result, 0);
  auto first = parser.WaitForResponse(12, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(items[1].result, 5);
  EXPECT_EQ(items[1].mode, 1u);
  EXPECT_EQ(items[1].data, "12345");
  EXPECT_EQ(items[2].mode, 2u);
  EXPECT_EQ(items[3].result, 0);
  auto second = parser.WaitForResponse(13, 0);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetBody(), body);
  EXPECT_EQ(items[4].data, "xyz");
}

TEST_F(RTSPParserTest, ZeroLengthUnknownChannelAndGarbageKeepTheFraming) {
  Interleave();
  std::string garbage(70000, 'x');
  garbage += "\r\nRtsp/1.0 200 OK\r\n";  // not "RTSP" or "rtsp": not a response
  ScriptedConnection conn({Frame(0, ""), Frame(9, std::string("$\x00\x00\x05" "abcde", 9)), garbage + Frame(0, "ok"),
                           "rtsp/1.0 200 OK\r\nCSeq: 3\r\n\r\n" + Frame(2, "au")});
  parser.ExpectResponse(3, 1000);
  std::vector<Item> items = ReadAll(parser, conn);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].result, 0);  // zero-length frame
  EXPECT_EQ(items[0].mode, 1u);
  EXPECT_EQ(items[1].result, 0);  // unknown channel: its payload is passed over by its length
  EXPECT_EQ(items[2].data, "ok");
  EXPECT_EQ(items[3].result, 0);
  EXPECT_TRUE(parser.WaitForResponse(3, 0));
  EXPECT_EQ(items[4].data, "au");
}

// Each of the 50 frames still returns its own 0, so the media frame is item 50; just the log
// message is held back after the first.
TEST_F(RTSPParserTest, AStreamOnAnUnknownChannelDoesNotFloodTheLog) {
  Interleave();
  event_test::LogCapture log;
  std::string frames;
  for (int i = 0; i < 50; ++i) frames += Frame(9, "extra stream");
  ScriptedConnection conn({frames + Frame(0, "ok")});
  std::vector<Item> items = ReadAll(parser, conn);
  ASSERT_EQ(items.size(), 51u);
  EXPECT_EQ(items[50].data, "ok");
  EXPECT_EQ(log.Count("Received RTP packet with unknown ID"), 1u);
}

TEST_F(RTSPParserTest, LargestFrameArrivesWholeOverManyReads) {
  Interleave();
  // 65535 is the most the two length bytes can express. With 1500 bytes per chunk the frame takes
  // more than 40 reads.
  std::string payload(65535, '\0');
  // The pattern repeats after 256 bytes and 1500 is no multiple of that, so a chunk lost, doubled
  // or swapped would change the contents and not just the length.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  payload[0] = '\x80';
  ScriptedConnection conn(Chunks(Frame(0, payload) + Frame(0, "next"), 1500));
  std::vector<Item> items = ReadAll(parser, conn);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].result, 65535);
  EXPECT_EQ(items[0].data, payload);
  EXPECT_EQ(items[1].data, "next");
}

TEST_F(RTSPParserTest, RtcpSplitOverReadsIsCompletedAndByeEndsTheCall) {
  Interleave();
  const std::string sr(28, '\x80');
  std::string stream = Frame(3, sr) + Frame(2, "audio");
  std::vector<std::string> chunks = SplitAt(stream, {2, 5, 17});
  ScriptedConnection conn(chunks);
  std::vector<uint8_t> packet;
  unsigned mode = 0;
  bool bye = false;
  EXPECT_EQ(parser.ReadPacket(conn, 100, 100, packet, mode, bye), 5);
  EXPECT_EQ(mode, 2u);
  ASSERT_EQ(rtcp.packets.size(), 1u);
  EXPECT_EQ(rtcp.packets[0], sr);
  EXPECT_FALSE(bye);

  rtcp.byeOnNext = true;
  ScriptedConnection byeConn({Frame(1, "BYE!"), Frame(0, "v")});
  EXPECT_EQ(parser.ReadPacket(byeConn, 100, 100, packet, mode, bye), 0);
  EXPECT_TRUE(bye);
  EXPECT_EQ(parser.ReadPacket(byeConn, 100, 100, packet, mode, bye), 1);
}

// The echo has no "$" header, so its end is known only from the length of the report last sent.
// Here that is 4 + 28 = 32 bytes, which agrees with the report's own length field: (7 + 1) * 4.
TEST_F(RTSPParserTest, EchoOfOurReceiverReportIsPassedOverWhenItsLengthIsKnown) {
  Interleave();
  std::string echo("\x81\xC9\x00\x07", 4);
  // Filled with "$" so that a parser which looked for the next frame inside the echo would take
  // these bytes for frame headers.
  echo += std::string(28, '$');
  rtcp.lastSent = 32;
  ScriptedConnection conn(SplitAt(echo + Frame(0, "after"), {2, 10}));
  std::vector<Item> items = ReadAll(parser, conn);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, "after");

  // Before any report was sent, or with a length beyond the frame room, there is nothing to skip by.
  for (int32_t bogus : {0, 4, -1, 70000}) {
    rtcp.lastSent = bogus;
    RTSPParser p(&rtcp);
    p.SetChannelIds(1, 0, 1);
    ScriptedConnection c({std::string("\x81\xC9\x00\x07xx", 6) + Frame(0, "after")});
    std::vector<Item> got = ReadAll(p, c);
    ASSERT_EQ(got.size(), 1u) << bogus;
    EXPECT_EQ(got[0].data, "after");
  }
}

TEST_F(RTSPParserTest, ServerRequestsAreAnsweredNotTakenForResponses) {
  ScriptedConnection conn({ReadFixture("announce-before-response.txt")});
  int notified = 0;
  // The parser does not write to the connection itself. It queues the reply and calls this, and
  // the owner fetches the text with TakeReplies, which also empties the queue: 90 does not turn up
  // again below.
  parser.SetReplyNotify([&] { ++notified; });
  bool timedOut = false;
  auto r = parser.ReadResponse(conn, 41, 1000, timedOut);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->GetHeader("Session"), "8fd2a1;timeout=60");
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(parser.TakeReplies(), std::vector<std::string>{"RTSP/1.0 501 Not Implemented\r\nCSeq: 90\r\n\r\n"});

  // Interleaved: a request in the media, with a CSeq equal to the one awaited.
  Interleave();
  // OPTIONS and GET_PARAMETER get 200 and other methods 501, each with the request's own CSeq. The
  // five "$" are a request body and must be skipped by Content-Length, or they would be read as a
  // frame. Requests give no item, so just the two media frames are counted.
  ScriptedConnection media({Frame(0, "a") + "OPTIONS * RTSP/1.0\r\nCSeq: 50\r\n\r\n" +
                            "GET_PARAMETER rtsp://cam/ RTSP/1.0\r\nCSeq: 51\r\nContent-Length: 5\r\n\r\n$$$$$" +
                            "PLAY rtsp://cam/ RTSP/1.0\r\nCSeq: 52\r\n\r\n" + Frame(0, "b")});
  std::vector<Item> items = ReadAll(parser, media);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].data, "b");
  // The request with CSeq 50 must not have been queued as if it were the answer to our own request
  // 50.
  EXPECT_EQ(parser.WaitForResponse(50, 0), nullptr);
  EXPECT_EQ(parser.TakeReplies(), (std::vector<std::string>{"RTSP/1.0 200 OK\r\nCSeq: 50\r\n\r\n",
                                                           "RTSP/1.0 200 OK\r\nCSeq: 51\r\n\r\n",
                                                           "RTSP/1.0 501 Not Implemented\r\nCSeq: 52\r\n\r\n"}));
}

TEST_F(RTSPParserTest, OversizedOrMalformedMessagesStopTheStream) {
  struct Case {
    const char* name;
    std::string bytes;
    rtsp::FramingError error;
  };
  const Case cases[] = {
      {"header block over 64 KiB", "RTSP/1.0 200 OK\r\nCSeq: 1\r\nX: " + std::string(70000, 'a'),
       rtsp::FramingError::kHeaderTooLarge},
      {"terminated header over 64 KiB", "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       rtsp::FramingError::kHeaderTooLarge},
      {"body over 4 MiB", Response(1, "Content-Length: 4194305\r\n"), rtsp::FramingError::kBodyTooLarge},
      {"huge body", Response(1, "Content-Length: 99999999999999999999999\r\n"), rtsp::FramingError::kBodyTooLarge},
      {"negative length", Response(1, "Content-Length: -1\r\n"), rtsp::FramingError::kBadContentLength},
      {"text length", Response(1, "Content-Length: ten\r\n"), rtsp::FramingError::kBadContentLength},
      {"server request over 64 KiB", "ANNOUNCE rtsp://cam/ RTSP/1.0\r\nX: " + std::string(70000, 'a'),
       rtsp::FramingError::kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    for (bool sendPath : {true, false}) {
      RTSPParser p(nullptr);
      ScriptedConnection conn(Chunks(c.bytes + Response(1), 4096));
      bool timedOut = false;
      std::vector<uint8_t> packet;
      unsigned mode = 0;
      bool bye = false;
      if (sendPath) EXPECT_EQ(p.ReadResponse(conn, 1, 1000, timedOut), nullptr) << c.name;
      else EXPECT_EQ(p.ReadPacket(conn, 1000, 1000, packet, mode, bye), IConnection::kReadError) << c.name;
      EXPECT_FALSE(timedOut);
      EXPECT_EQ(p.LastError(), c.error) << c.name;
      EXPECT_EQ(p.ReadPacket(conn, 1000, 1000, packet, mode, bye), IConnection::kReadError) << c.name;
      p.Reset();
      EXPECT_EQ(p.LastError(), rtsp::FramingError::kNone);
    }
  }
}

// Only answers to requests we sent and wait for are queued, one each, and only for as long as
// their request may wait: a server cannot fill the queue with answers nobody claims.
TEST_F(RTSPParserTest, OnlyAwaitedAnswersAreQueuedAndOnlyWhileTheirRequestWaits) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    void (*before)(RTSPParser& p);  // what was sent
    std::vector<int> arrive;         // CSeqs of the answers, in order
    int claim;
    bool found;
    uint64_t dropped;  // on arrival
  } cases[] = {
      {"an answer to a request sent", [](RTSPParser& p) { p.ExpectResponse(20, 1000); }, {20}, 20, true, 0},
      {"never sent", [](RTSPParser&) {}, {20, 21, 999999}, 20, false, 3},
      {"others around the awaited one", [](RTSPParser& p) { p.ExpectResponse(21, 1000); }, {20, 21, 22}, 21, true, 2},
      {"a second answer to one request", [](RTSPParser& p) { p.ExpectResponse(20, 1000); }, {20, 20}, 20, true, 1},
      {"sent without waiting", [](RTSPParser& p) {
         p.ExpectResponse(20, 1000);
         p.IgnoreResponse(20);
       }, {20}, 20, false, 1},
      {"an older request once a newer one waits", [](RTSPParser& p) {
         p.ExpectResponse(20, 1000);
         EXPECT_EQ(p.WaitForResponse(21, 1), nullptr);
       }, {20}, 20, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTSPParser p(nullptr);
    c.before(p);
    for (int cseq : c.arrive) p.OnResponse(std::make_unique<RTSPResponse>(Response(cseq)));
    EXPECT_EQ(p.UnexpectedResponses(), c.dropped);
    EXPECT_EQ(p.WaitForResponse(c.claim, 0) != nullptr, c.found);
    EXPECT_EQ(p.WaitForResponse(c.claim, 0), nullptr);  // claimed once
  }

  // A queued answer nobody claims goes when its request's time is up, and so does the
  // expectation of one that never came.
  parser.ExpectResponse(30, 20);
  parser.OnResponse(std::make_unique<RTSPResponse>(Response(30)));
  parser.ExpectResponse(31, 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(20 + RTSPParser::kAnswerGraceMs + 50));
  parser.OnResponse(std::make_unique<RTSPResponse>(Response(31)));
  EXPECT_EQ(parser.UnexpectedResponses(), 1u);
  EXPECT_EQ(parser.WaitForResponse(30, 0), nullptr);
  EXPECT_EQ(parser.WaitForResponse(31, 0), nullptr);

  // A wait keeps its answer wanted for as long as it waits, past the request's own time.
  parser.ExpectResponse(40, 0);
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(RTSPParser::kAnswerGraceMs + 100));
    parser.OnResponse(std::make_unique<RTSPResponse>(Response(40)));
  });
  EXPECT_TRUE(parser.WaitForResponse(40, 5000));
  late.join();

  // The send path's read drops what nobody awaits, and a server that never answers an ignored
  // request (or answers it without a CSeq) costs nothing.
  parser.IgnoreResponse(50);
  ScriptedConnection conn({Response(49) + ReadFixture("set-parameter-501-no-cseq.txt") + Response(51)});
  bool timedOut = false;
  EXPECT_TRUE(parser.ReadResponse(conn, 51, 1000, timedOut));
  EXPECT_EQ(parser.WaitForResponse(49, 0), nullptr);
}

TEST_F(RTSPParserTest, TheQueueIsCapped) {
  for (int c = 1000; c < 1100; ++c) parser.ExpectResponse(c, 1000);
  for (int c = 1000; c < 1100; ++c) parser.OnResponse(std::make_unique<RTSPResponse>(Response(c)));
  // Thirty-two requests are awaited at most, the newest; of their answers sixteen are kept.
  EXPECT_EQ(parser.UnexpectedResponses(), 68u);
  EXPECT_EQ(parser.WaitForResponse(1083, 0), nullptr);
  EXPECT_TRUE(parser.WaitForResponse(1084, 0));
  EXPECT_TRUE(parser.WaitForResponse(1099, 0));
}

TEST_F(RTSPParserTest, WaitHasAnAbsoluteDeadlineAndAbortEndsIt) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int c = 1000; !stop; ++c) {
      parser.OnResponse(std::make_unique<RTSPResponse>(Response(c)));
      std::this_thread::sleep_for(2ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  EXPECT_EQ(parser.WaitForResponse(500, 150, &timedOut), nullptr);
  auto waited = std::chrono::steady_clock::now() - start;
  stop = true;
  flood.join();
  EXPECT_TRUE(timedOut);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);

  std::thread waiter([&] {
    EXPECT_EQ(parser.WaitForResponse(5000, IConnection::kWaitForever), nullptr);
  });
  std::this_thread::sleep_for(20ms);
  parser.Abort();
  waiter.join();
  EXPECT_EQ(parser.WaitForResponse(5000, 1000), nullptr);  // stays aborted until Reset
  parser.Reset();
  parser.ExpectResponse(5000, 1000);
  parser.OnResponse(std::make_unique<RTSPResponse>(Response(5000)));
  EXPECT_TRUE(parser.WaitForResponse(5000, 0));
}

TEST_F(RTSPParserTest, APeerThatNeverStopsTalkingCannotHoldAReaderPastItsDeadline) {
  Interleave();
  for (const std::string& noise : {Response(7) + "junk\n" + Frame(9, "x"), Frame(1, std::string(40, 'r'))}) {
    ScriptedConnection conn;
    conn.SetEndless(noise);
    auto start = std::chrono::steady_clock::now();
    bool timedOut = false;
    EXPECT_EQ(parser.ReadResponse(conn, 500, 100, timedOut), nullptr);
    EXPECT_TRUE(timedOut);
    if (noise[0] == '$') {  // RTCP only, no RTP: no packet within the time-out
      std::vector<uint8_t> packet;
      unsigned mode = 0;
      bool bye = false;
      EXPECT_EQ(parser.ReadPacket(conn, 100, 100, packet, mode, bye), IConnection::kReadTimeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    parser.Reset();
    Interleave();
  }
}

// A server that has begun a frame and then sends nothing, or a byte now and then.
class Trickle : public ScriptedConnection {
 public:
  Trickle(std::string head, std::chrono::milliseconds gap) : head_(std::move(head)), gap_(gap) {}
  int ReadStream(uint8_t* buffer, unsigned length, unsigned timeoutMs) override {
    if (!head_.empty()) {
      const size_t n = std::min<size_t>(length, head_.size());
      std::memcpy(buffer, head_.data(), n);
      head_.erase(0, n);
      return static_cast<int>(n);
    }
    const auto wait = std::chrono::milliseconds(timeoutMs);
    if (gap_.count() == 0 || wait < gap_) {
      std::this_thread::sleep_for(wait);
      return kReadTimeout;
    }
    std::this_thread::sleep_for(gap_);
    buffer[0] = 0;
    return 1;
  }
  int Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) override { return ReadStream(buffer, length, timeoutMs); }

 private:
  std::string head_;
  std::chrono::milliseconds gap_;
};

TEST_F(RTSPParserTest, ABegunFrameMustCompleteWithinOneDeadline) {
  Interleave();
  const std::string head = std::string("$\x00\xFF\xFF", 4) + '\x80';  // video, 65535 bytes, one of them here
  for (const auto gap : {0ms, 40ms}) {
    SCOPED_TRACE(gap.count());
    Trickle conn(head, gap);
    std::vector<uint8_t> packet;
    unsigned mode = 0;
    bool bye = false;
    const auto start = std::chrono::steady_clock::now();
    // Each read of the trickle is well within the call's time-out; the frame as a whole is not.
    EXPECT_EQ(parser.ReadPacket(conn, 1000, 300, packet, mode, bye), IConnection::kReadTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 600ms);
    parser.Reset();
    Interleave();
  }
}

TEST_F(RTSPParserTest, CloseWakesASendWaitingOnTheConnection) {
  ScriptedConnection conn;
  // At the end of its script the connection now blocks instead of reporting a time-out, so nothing
  // but the closing thread can end the read.
  conn.SetBlockAtEnd(true);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    // Abort comes first, so that a reader woken by Close already finds the parser aborted and does
    // not start another wait.
    parser.Abort();
    conn.Close();
  });
  bool timedOut = false;
  EXPECT_EQ(parser.ReadResponse(conn, 1, IConnection::kWaitForever, timedOut), nullptr);
  closer.join();
  // With an unlimited wait the null result must come from the close, and the caller has to be able
  // to tell that from a time-out.
  EXPECT_FALSE(timedOut);
}

}  // namespace
