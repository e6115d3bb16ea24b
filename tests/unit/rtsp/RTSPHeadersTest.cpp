/*
 * Checks the functions that find headers in an RTSP message and those that turn the values of
 * Transport, Session, RTP-Info and Range into numbers and strings. The parsers get the bare value,
 * without the header's name, so their tests need no message around it. Most cases sit in tables,
 * where -1, a null pointer or an empty optional stands for a part that is absent or was refused. A
 * bad parameter usually costs just itself and the rest of the value is kept, while a Session
 * without a usable id or a Range that cannot be read gives no result at all.
 */
#include "rtsp/RTSPHeaders.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace rtsp;

TEST(RTSPHeaders, NamesMatchWithoutCaseAtLineStartsInTheHeaderBlockOnly) {
  // Each line is a trap for a plain text search: "Session" stands in the status line, inside
  // X-Session-Info and after the blank line, and "CSeq: 9" stands inside the value of Transport.
  // The length has no space after its colon and must still be found.
  const std::string msg =
      "RTSP/1.0 454 Session Not Found\r\n"
      "Cseq: 5\r\n"
      "content-length:3\r\n"
      "X-Session-Info: not this\r\n"
      "Transport: RTP/AVP;x-CSeq: 9\r\n"
      "\r\n"
      "Session: in the body\r\n";
  EXPECT_EQ(FindHeader(msg, "CSeq").value_or("?"), "5");
  EXPECT_EQ(FindHeader(msg, "Content-Length").value_or("?"), "3");
  EXPECT_FALSE(FindHeader(msg, "Session"));  // not the status line, another header's name, or the body
  EXPECT_FALSE(FindHeader(msg, "Found"));

  // A server may offer several schemes under one repeated header. FindHeaders returns the values
  // in the order of the message, so the Digest offer is at index 1 although its name is spelled in
  // another case.
  const std::string two = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"a\"\r\n"
                          "Www-Authenticate: Digest realm=\"a\", nonce=\"b\"\r\n\r\n";
  auto all = FindHeaders(two, "WWW-Authenticate");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], "Digest realm=\"a\", nonce=\"b\"");
}

// A channel must fit in one byte: "4" alone means 4 and 5, but "255" alone would need 256 and is
// refused. Server ports are refused as a pair when out of range, as 0-1 and 70000-70001 are. The
// ssrc is read as hexadecimal of at most 32 bits, so the nine digits of "123456789" count as
// absent. Of several transports separated by commas the first is used.
TEST(RTSPHeaders, Transport) {
  struct Case {
    const char* value;
    int rtp, rtcp;                 // interleaved; -1 when not valid
    int serverFirst, serverSecond;  // -1 when absent
    const char* source;
    int64_t ssrc;  // -1 when absent
  };
  const Case cases[] = {
      // gst-rtsp-server 1.22
      {"RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=F16A9512;mode=\"PLAY\"", 0, 1, -1, -1, "", 0xF16A9512},
      {"RTP/AVP;unicast;client_port=23000-23001;server_port=52756-52757;ssrc=1664A435;mode=\"PLAY\"", -1, -1, 52756,
       52757, "", 0x1664A435},
      {"RTP/AVP/TCP;unicast;interleaved=4", 4, 5, -1, -1, "", -1},  // one channel: RTCP on the next
      {"RTP/AVP/TCP;unicast;interleaved=255", -1, -1, -1, -1, "", -1},
      {"RTP/AVP/TCP;unicast;interleaved=2-256", -1, -1, -1, -1, "", -1},
      {"RTP/AVP/TCP;interleaved=x-1", -1, -1, -1, -1, "", -1},
      {"RTP/AVP;unicast;server_port=5000", -1, -1, 5000, -1, "", -1},  // last parameter, no ";"
      {"RTP/AVP;unicast;server_port=998-1001;", -1, -1, 998, 1001, "", -1},
      {"RTP/AVP;unicast;server_port=0-1;source=10.0.0.5", -1, -1, -1, -1, "10.0.0.5", -1},
      {"RTP/AVP;unicast;server_port=70000-70001", -1, -1, -1, -1, "", -1},
      {" RTP/AVP ; Unicast ; SOURCE = 192.168.1.9 ; SSRC=123456789", -1, -1, -1, -1, "192.168.1.9", -1},
      {"RTP/AVP;unicast;server_port=6970-6971,RTP/AVP/TCP;interleaved=0-1", -1, -1, 6970, 6971, "", -1},
  };
  for (const Case& c : cases) {
    TransportInfo t = ParseTransport(c.value);
    EXPECT_EQ(t.interleaved ? t.interleaved->rtp : -1, c.rtp) << c.value;
    EXPECT_EQ(t.interleaved ? t.interleaved->rtcp : -1, c.rtcp) << c.value;
    EXPECT_EQ(t.serverPort ? t.serverPort->first : -1, c.serverFirst) << c.value;
    // For "server_port=5000" the pair exists and its second port is itself -1, so here -1 does not
    // mean that the whole parameter was missing.
    EXPECT_EQ(t.serverPort ? t.serverPort->second : -1, c.serverSecond) << c.value;
    EXPECT_EQ(t.source, c.source) << c.value;
    // Widened to 64 bits so that a large ssrc such as F16A9512 stays positive and -1 remains free
    // to mean absent.
    EXPECT_EQ(t.ssrc ? int64_t{*t.ssrc} : -1, c.ssrc) << c.value;
  }
  TransportInfo m = ParseTransport("RTP/AVP;multicast;destination=239.255.42.1;port=5000-5001;ttl=16");
  EXPECT_TRUE(m.multicast);
  EXPECT_EQ(m.destination, "239.255.42.1");
  ASSERT_TRUE(m.port);
  EXPECT_EQ(m.port->first, 5000);
}

// The interval is half the time-out less one second, held between 1 s and one hour: 60 gives 30 -
// 1 = 29 s, 10 gives 4 s, 2 would give 0 and is raised to 1 s, and 7202 gives exactly 3600 s. A
// missing time-out counts as 60, and so does one that is negative or beyond 32 bits; 4294967295
// still fits and is cut to the hour.
TEST(RTSPHeaders, SessionAndKeepAliveInterval) {
  struct Case {
    const char* value;
    const char* id;  // nullptr: no usable session
    int32_t keepAliveMs;
  };
  const Case cases[] = {
      {"lUjE8Rkv4pD95KiE", "lUjE8Rkv4pD95KiE", 29000},
      {"-ux2.34tDVqbuPkj;timeout=60", "-ux2.34tDVqbuPkj", 29000},
      {"12345678; timeout = 10", "12345678", 4000},
      {"abc;timeout=1", "abc", 1000},
      {"abc;timeout=2", "abc", 1000},
      {"abc;timeout=0", "abc", 1000},
      {"abc;timeout=abc", "abc", 29000},   // unparsable is absent
      {"abc;timeout=-5", "abc", 29000},
      {"abc;timeout=99999999999", "abc", 29000},
      {"abc;timeout=4294967295", "abc", 3600000},
      {"abc;Timeout=7202", "abc", 3600000},
      {"", nullptr, 0},
      {";timeout=60", nullptr, 0},
      {"a\x01" "b", nullptr, 0},
      {"\"t;80;t", "\"t", 29000},
  };
  for (const Case& c : cases) {
    auto s = ParseSession(c.value);
    // Rows without an id expect no session, so there is nothing to dereference further down.
    if (!c.id) {
      EXPECT_FALSE(s) << c.value;
      continue;
    }
    ASSERT_TRUE(s) << c.value;
    EXPECT_EQ(s->id, c.id);
    EXPECT_EQ(KeepAliveIntervalMs(s->timeoutSec), c.keepAliveMs) << c.value;
  }
}

TEST(RTSPHeaders, RtpInfoParametersInAnyOrderWithUnsignedRtpTime) {
  auto e = ParseRtpInfo(
      "url=rtsp://127.0.0.1:18554/test/stream=0;seq=11453;rtptime=1157148200, "
      "url=rtsp://127.0.0.1:18554/test/stream=1;seq=14077;rtptime=2918438113");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].url, "rtsp://127.0.0.1:18554/test/stream=0");
  EXPECT_EQ(e[1].seq.value_or(0), 14077u);
  // 2918438113 is above 2147483647, so reading it as a signed 32-bit number would fail or turn it
  // negative.
  EXPECT_EQ(e[1].rtptime.value_or(0), 2918438113u);

  // Separators inside quotes belong to the URL, and a parameter is split at its first "=", so
  // "url=trackID=2" keeps the second one in its value.
  e = ParseRtpInfo("rtptime=4294967295;seq=1;url=\"rtsp://h/a;b,c\",url=trackID=2;seq=7");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].url, "rtsp://h/a;b,c");
  EXPECT_EQ(e[0].rtptime.value_or(0), 4294967295u);
  EXPECT_EQ(e[1].url, "trackID=2");
  EXPECT_EQ(e[1].seq.value_or(0), 7u);
  EXPECT_FALSE(e[1].rtptime);

  // 4294967296 is one more than 32 bits hold; the time is dropped rather than wrapped to 0, and
  // the entry stays.
  e = ParseRtpInfo("url=x;seq=1;rtptime=4294967296");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_FALSE(e[0].rtptime);
}

// RFC 2326 12.33: seq and rtptime are each optional; an entry keeps what it has.
TEST(RTSPHeaders, RtpInfoEntriesWithoutSeqOrRtpTime) {
  // The three vectors run in parallel: index i in each describes entry i, with nullopt where the
  // parameter is missing or, as in "seq=", has no value.
  struct Case {
    const char* value;
    std::vector<std::string> urls;
    std::vector<std::optional<uint32_t>> seqs;
    std::vector<std::optional<uint32_t>> rtptimes;
  } cases[] = {
      {"url=rtsp://h/s/track1;seq=45102", {"rtsp://h/s/track1"}, {45102u}, {std::nullopt}},
      {"url=rtsp://h/s/track1;rtptime=3450012", {"rtsp://h/s/track1"}, {std::nullopt}, {3450012u}},
      {"url=rtsp://h/s/track1", {"rtsp://h/s/track1"}, {std::nullopt}, {std::nullopt}},
      {" url = rtsp://h/s/track1 ; seq = 7 ", {"rtsp://h/s/track1"}, {7u}, {std::nullopt}},
      {"url=rtsp://h/s/track1;seq=, url=rtsp://h/s/track2;rtptime=",
       {"rtsp://h/s/track1", "rtsp://h/s/track2"},
       {std::nullopt, std::nullopt},
       {std::nullopt, std::nullopt}},
      {"url=rtsp://h/s/video;seq=1, url=rtsp://h/s/audio;rtptime=2, url=rtsp://h/s/meta",
       {"rtsp://h/s/video", "rtsp://h/s/audio", "rtsp://h/s/meta"},
       {1u, std::nullopt, std::nullopt},
       {std::nullopt, 2u, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto e = ParseRtpInfo(c.value);
    ASSERT_EQ(e.size(), c.urls.size());
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(e[i].url, c.urls[i]);
      EXPECT_EQ(e[i].seq, c.seqs[i]);
      EXPECT_EQ(e[i].rtptime, c.rtptimes[i]);
    }
  }
}

// Only the word "now" makes a range live; a start of 0.000 does not. An end of -1 means open.
// Clock times are converted to seconds, so 00:01:02.5 is 62.5, and "-20" runs from 0 to 20.
// Decimal commas, exponents and ranges in other units than npt are refused.
TEST(RTSPHeaders, Range) {
  struct Case {
    const char* value;
    bool ok, live;
    double start, end;
  };
  const Case cases[] = {
      {"npt=now-", true, true, 0.0, -1.0},
      {"npt=0.000-", true, false, 0.0, -1.0},
      {"npt=16.209228-", true, false, 16.209228, -1.0},  // not live by this rule, though the server is
      {"npt=0-30.5", true, false, 0.0, 30.5},
      {"npt=00:01:02.5-1:00:00", true, false, 62.5, 3600.0},
      {"npt = 5 - 10;time=19970123T143720Z", true, false, 5.0, 10.0},
      {"npt=-20", true, false, 0.0, 20.0},
      {"clock=19961108T142300Z-", false, false, 0, 0},
      {"npt=1,5-", false, false, 0, 0},
      {"npt=1e3-", false, false, 0, 0},
      {"npt=abc-", false, false, 0, 0},
      {"npt=", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    auto r = ParseRange(c.value);
    EXPECT_EQ(r.has_value(), c.ok) << c.value;
    // A mismatch has been reported by the line above; the fields can be read only when there is a
    // value.
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->live, c.live) << c.value;
    EXPECT_DOUBLE_EQ(r->start, c.start) << c.value;
    EXPECT_DOUBLE_EQ(r->end, c.end) << c.value;
  }
}

}  // namespace
