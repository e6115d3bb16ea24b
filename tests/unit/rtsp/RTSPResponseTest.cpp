/*
 * Feeds recorded and hand-written RTSP answers to RTSPResponse and checks the status, headers,
 * body and transport numbers read from them. In all but one test the getters are called straight
 * after construction, so they have to work without a prior Parse. What cannot be read comes back
 * as a default, such as status 0 or CSeq -1, or as a false result.
 */
#include "rtsp/RTSPResponse.h"

#include <gtest/gtest.h>

#include "ScriptedConnection.h"

namespace {

TEST(RTSPResponse, RecordedGstAnswers) {
  RTSPResponse describe(ReadFixture("describe-gst-h264-pcmu.txt"));
  EXPECT_EQ(describe.GetStatusCode(), 200);
  EXPECT_EQ(describe.GetStatusText(), "200 OK");
  EXPECT_EQ(describe.GetCSeq(), 3);
  EXPECT_EQ(describe.GetContentBase(), "rtsp://127.0.0.1/test/");
  EXPECT_EQ(describe.GetContentLength(), 709);
  // The announced length and the bytes after the blank line must agree, so the fixture's CRLFs
  // have to survive checkout and reading unchanged.
  EXPECT_EQ(describe.GetBody().size(), 709u);
  EXPECT_EQ(describe.GetBody().substr(0, 5), "v=0\r\n");

  RTSPResponse options(ReadFixture("options-gst-require-551.txt"));
  EXPECT_EQ(options.GetStatusCode(), 551);
  EXPECT_EQ(options.GetStatusText(), "551 Option not supported");
  EXPECT_EQ(options.GetHeader("Unsupported"), "com.tarq.parameters-in-header");
  EXPECT_EQ(options.GetBody(), "");

  int32_t a = 0, b = 0;
  RTSPResponse tcp(ReadFixture("setup-gst-tcp-stream1.txt"));
  // Interleaved channels and UDP ports are alternatives: each helper returns false when the
  // Transport header holds only the other kind.
  ASSERT_TRUE(tcp.GetIdRtp(a, b));
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 3);
  EXPECT_FALSE(tcp.GetServerPorts(a, b));

  RTSPResponse udp(ReadFixture("setup-gst-udp.txt"));
  EXPECT_FALSE(udp.GetIdRtp(a, b));
  ASSERT_TRUE(udp.GetServerPorts(a, b));
  EXPECT_EQ(a, 35506);
  EXPECT_EQ(b, 35507);
}

TEST(RTSPResponse, HeaderVariantsOfOtherServers) {
  RTSPResponse r(ReadFixture("describe-cseq-last-lowercase-length.txt"));
  EXPECT_EQ(r.GetCSeq(), 3);
  EXPECT_EQ(r.GetContentBase(), "rtsp://10.0.0.9:8554/cam/");
  EXPECT_EQ(r.GetBody().size(), static_cast<size_t>(r.GetContentLength()));

  RTSPResponse noBlank(ReadFixture("cseq-no-blank-rtpinfo-dollar.txt"));
  EXPECT_EQ(noBlank.GetCSeq(), 41);

  RTSPResponse missing(ReadFixture("set-parameter-501-no-cseq.txt"));
  EXPECT_EQ(missing.GetStatusCode(), 501);
  EXPECT_EQ(missing.GetCSeq(), -1);
}

TEST(RTSPResponse, MalformedInputYieldsDefaults) {
  struct Case {
    const char* text;
    bool parses;
    int status;
    int cseq;
  };
  // A CSeq counts only if its whole value is a number that fits int32_t: "12abc" gives -1 and not
  // 12, and 99999999999 exceeds 2147483647. A CSeq after the blank line belongs to the body and is
  // not found.
  const Case cases[] = {
      {"", false, 0, -1},
      {"RTSP/1.0\r\n\r\n", false, 0, -1},
      {"RTSP/1.0 20 OK\r\nCSeq: 1\r\n\r\n", false, 0, -1},
      {"RTSP/1.0 200\r\nCSeq: 12\r\n\r\n", true, 200, 12},
      {"RTSP/1.0 200 OK\r\nCSeq: 12abc\r\n\r\n", true, 200, -1},
      {"RTSP/1.0 200 OK\r\nCSeq: 99999999999\r\n\r\n", true, 200, -1},
      {"RTSP/1.0 200 OK\r\nX: 1\r\n\r\nCSeq: 5\r\n", true, 200, -1},
      {"HTTP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", false, 0, -1},
  };
  for (const Case& c : cases) {
    RTSPResponse r{std::string(c.text)};
    EXPECT_EQ(r.Parse(), c.parses) << c.text;
    EXPECT_EQ(r.GetStatusCode(), c.status) << c.text;
    EXPECT_EQ(r.GetCSeq(), c.cseq) << c.text;
  }
}

TEST(RTSPResponse, TransportHelpersReadOnlyTheTransportHeader) {
  struct Case {
    const char* transport;
    bool idOk;
    int rtp, rtcp;
    bool portsOk;
    int p1, p2;
  };
  // A single channel 4 gets 5 as its partner, but a single port 5000 leaves the second port at -1.
  // Channel 300 is refused, since an interleaved frame holds its channel in one byte.
  const Case cases[] = {
      {"RTP/AVP/TCP;unicast;interleaved=2-3", true, 2, 3, false, 0, 0},
      {"RTP/AVP/TCP;unicast;interleaved=4", true, 4, 5, false, 0, 0},
      {"RTP/AVP/TCP;unicast;interleaved=300-301", false, 0, 0, false, 0, 0},
      {"RTP/AVP;unicast;server_port=6970-6971;ssrc=1234", false, 0, 0, true, 6970, 6971},
      {"RTP/AVP;unicast;server_port=5000", false, 0, 0, true, 5000, -1},
      {"RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001", false, 0, 0, true, 5000, 5001},
      {"RTP/AVP;unicast;client_port=23000-23001", false, 0, 0, true, 23000, 23001},
  };
  for (const Case& c : cases) {
    // A later header holds what a search of the whole text would wrongly take.
    RTSPResponse r("RTSP/1.0 200 OK\r\nCSeq: 1\r\nTransport: " + std::string(c.transport) +
                   "\r\nSession: 1-2;timeout=60\r\nX-Note: interleaved=7-8;server_port=1-2;\r\n\r\n");
    int32_t a = 0, b = 0;
    EXPECT_EQ(r.GetIdRtp(a, b), c.idOk) << c.transport;
    // The outputs are compared only after a success; on false these tests promise nothing about
    // them.
    if (c.idOk) {
      EXPECT_EQ(a, c.rtp);
      EXPECT_EQ(b, c.rtcp);
    }
    EXPECT_EQ(r.GetServerPorts(a, b), c.portsOk) << c.transport;
    if (c.portsOk) {
      EXPECT_EQ(a, c.p1);
      EXPECT_EQ(b, c.p2);
    }
  }
}

}  // namespace
