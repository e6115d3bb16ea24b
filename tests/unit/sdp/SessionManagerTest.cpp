/*
 * Feeds session descriptions as text to a SessionManager and checks the stream records, session
 * values, log lines and posted errors that come out. The text enters by three routes with
 * different rules: ParseSDP for the bare parse, ParseDescribeBody for a server's reply, and
 * ParseSdpFile for a file with the address it came from. Most tests are tables run in a loop, each
 * row with a fresh manager and a SCOPED_TRACE that names it on failure. Some tests parse again
 * with the same manager, to show that nothing of the earlier text remains. LogLines holds the
 * debug output sink while it lives, so it must exist before the call whose lines are wanted.
 */
#include "net/SessionManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SdpTestSupport.h"

namespace {

using namespace sdptest;

// The default mask for the tests: with the three mode bits set, a stream missing from the records
// was left out by the parser's other rules and not by the mask.
constexpr uint32_t kAll = kMediaModeVideo | kMediaModeAudio | kMediaModeMeta;

// Gives two lower-case digits per byte, so expected configurations have to be written in lower
// case. The bytes 0x00 0x1b become "001b", and an empty vector becomes "".
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Parses as the DESCRIBE body (c= ignored) or as an SDP file at url.
struct Parsed {
  // The address chooses the route, so one table can hold both kinds of row. The 1 given to the
  // manager comes back as connectFlag in the records.
  explicit Parsed(const std::string& text, uint32_t mask = kAll, const char* fileUrl = nullptr)
      : manager(&sink, 1, mask) {
    if (fileUrl != nullptr) {
      // The empty last field names no multicast interface; a non-empty one ends up in the records'
      // multicastInterface.
      result = manager.ParseSdpFile({fileUrl, "user", "pw", ""}, text);
    } else {
      // The HRESULT is folded into 0 or -1, because ParseSdpFile answers with a plain number.
      // SUCCEEDED also accepts S_FALSE.
      result = SUCCEEDED(manager.ParseDescribeBody(text)) ? 0 : -1;
    }
  }
  // A missing record fails the test but still returns a usable reference, to an empty static
  // record, so the checks after it run on instead of dereferencing null.
  const SubSessionDesc& At(uint32_t i) const {
    const SubSessionDesc* r = manager.GetSubsession(i);
    EXPECT_NE(r, nullptr) << i;
    static const SubSessionDesc none;
    return r ? *r : none;
  }
  // Must stay declared before manager: members are built in this order and destroyed in reverse,
  // so the pointer the manager was given stays valid for the manager's whole life.
  RecordingSink sink;
  SessionManager manager;
  int32_t result = 0;
};

// Takes a plain function pointer, so the lambdas passed in must not capture anything. The
// separator depends on the index and not on the text so far, so empty fields still show: two
// records without a control give "," and one gives "".
std::string Join(const Parsed& p, std::string (*field)(const SubSessionDesc&)) {
  std::string out;
  for (uint32_t i = 0; i < p.manager.GetSubsessionCount(); ++i) out += (i ? "," : "") + field(p.At(i));
  return out;
}

TEST(SdpCaptures, ServersDescriptionsGiveTheirStreams) {
  struct Case {
    const char* file;
    const char* url;  // parsed as an SDP file from there; null: as a DESCRIBE body
    const char* summary;
    const char* controls;
    const char* addresses;
    const char* ports;
    // Bytes of SubSessionDesc::config per record. For H.264 this counts a two-byte length before
    // each parameter set: sets of 27 and 4 bytes give 2 + 27 + 2 + 4 = 35. A 0 means the record
    // has no configuration.
    const char* configLengths;
    // -1.0 stands for a range without an end.
    double rangeEnd;
    int32_t result = 0;  // 1: a record without port (a DESCRIBE body read as a file)
  };
  const Case cases[] = {
      {"gst-h264-aac.sdp", nullptr, "VIDEO 96 961 90000; AUDIO 97 255 48000", "stream=0,stream=1", ",", "0,0", "35,5",
       -1.0},
      {"gst-mjpeg-pcmu.sdp", nullptr, "VIDEO 26 26 90000; AUDIO 0 0 90000", "stream=0,stream=1", ",", "0,0", "0,0", -1.0},
      {"gst-audio-aac.sdp", nullptr, "AUDIO 96 255 48000", "stream=0", "", "0", "5", -1.0},
      {"gst-h264-pcma.sdp", nullptr, "VIDEO 96 961 90000", "stream=0", "", "0", "35", -1.0},  // PCMA is not read
      {"gst-h264-recorded.sdp", nullptr, "VIDEO 96 961 90000", "stream=0", "", "0", "35", 4.999999999},
      {"gst-h264-multicast.sdp", nullptr, "VIDEO 96 961 90000; AUDIO 0 0 90000", "stream=0,stream=1", ",", "0,0",
       "35,0", -1.0},
      {"gst-h264-multicast.sdp", "http://cam/x.sdp", "VIDEO 96 961 90000; AUDIO 0 0 90000", "stream=0,stream=1",
       "239.255.42.1,239.255.42.1", "0,0", "35,0", -1.0, 1},
      {"ffmpeg-h264-session-c.sdp", "http://cam/x.sdp", "VIDEO 96 961 90000", "", "239.1.2.3", "5000", "0", -1.0},
      {"ffmpeg-h264-aac-two-groups.sdp", "http://cam/x.sdp", "VIDEO 96 961 90000; AUDIO 97 255 16000", ",",
       "239.1.2.3,239.1.2.4", "5000,5002", "35,5", -1.0},
      {"ffmpeg-mp4v-config.sdp", "http://cam/mpeg4/2/video.sdp", "VIDEO 96 960 90000", "", "239.1.2.3", "5000", "47",
       -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Parsed p(ReadFixture(c.file), kAll, c.url);
    EXPECT_EQ(p.result, c.result);
    // Result 1 comes with exactly one message here, although two records of that row lack a port.
    EXPECT_EQ(p.sink.posted.size(), c.result == 0 ? 0u : 1u);
    EXPECT_EQ(Summary(p.manager), c.summary);
    EXPECT_EQ(Join(p, [](const SubSessionDesc& r) { return r.control; }), c.controls);
    EXPECT_EQ(Join(p, [](const SubSessionDesc& r) { return r.connectionAddress; }), c.addresses);
    EXPECT_EQ(Join(p, [](const SubSessionDesc& r) { return std::to_string(r.port); }), c.ports);
    EXPECT_EQ(Join(p, [](const SubSessionDesc& r) { return std::to_string(r.ConfigLength()); }), c.configLengths);
    EXPECT_EQ(p.manager.GetRangeStart(), 0.0);
    EXPECT_EQ(p.manager.GetRangeEnd(), c.rangeEnd);
    // The range belongs to the session, and each record carries a copy of its end.
    for (uint32_t i = 0; i < p.manager.GetSubsessionCount(); ++i) EXPECT_EQ(p.At(i).rangeEnd, c.rangeEnd);
    // The expectation rests on the fixture's file name: those starting with "gst" give the session
    // control "*", the others none. A new fixture has to follow that naming or this line has to
    // change.
    EXPECT_EQ(p.manager.GetSessionControl(), std::string(c.file).starts_with("gst") ? "*" : "");
  }
}

TEST(SdpCaptures, DecoderConfigurationsAreTheParameterSetsAndConfigBytes) {
  // The expected bytes are a big-endian 16-bit length followed by the set itself, twice: 001b is
  // 27 and 0004 is 4. No start codes are stored.
  Parsed gst(ReadFixture("gst-h264-aac.sdp"));
  // Lengths come from the decoded sets: 27 + 4 bytes, not (3 x n) / 4 and (3 x n - 3) / 4.
  EXPECT_EQ(Hex(gst.At(0).config),
            "001b6742c014da0507ec05a830303528000003000800000301e478a155"
            "000468ce3c80");
  // No header parsers are installed here, so profile and level come from the profile-level-id
  // parameter and not from the decoded set. Its first byte is the profile and its third the level.
  EXPECT_EQ(gst.At(0).profile, 0x42);
  EXPECT_EQ(gst.At(0).level, 0x14);
  EXPECT_EQ(gst.At(0).frameRate, 30.0f);
  EXPECT_EQ(Hex(gst.At(1).config), "118856e500");
  EXPECT_EQ(gst.At(1).profile, 0);  // profile-level-id of AAC is not the H.264 one

  // A 6-byte PPS from 8 characters, after "; " separators.
  Parsed ff(ReadFixture("ffmpeg-h264-aac-two-groups.sdp"), kAll, "http://cam/x.sdp");
  EXPECT_EQ(Hex(ff.At(0).config),
            "001967f4000d919b28283f6022000003000200000300641e28532c"
            "000668ebe3c44844");
  EXPECT_EQ(ff.At(0).profile, 0xF4);
  EXPECT_EQ(ff.At(0).level, 0x0D);
  EXPECT_EQ(Hex(ff.At(1).config), "140856e500");

  Parsed mp4v(ReadFixture("ffmpeg-mp4v-config.sdp"), kAll, "http://cam/mpeg4/2/video.sdp");
  // Sixteen hex digits are the first eight bytes, beginning with the MPEG-4 start code 000001b0.
  // The full length of 47 bytes is checked in the captures test.
  EXPECT_EQ(Hex(mp4v.At(0).config).substr(0, 16), "000001b001000001");
  // MPEG-4 video sets forceGos, while H.264 leaves it at 0. The restart address is built from the
  // file's own address, whose path /mpeg4/2/ supplies camera=2, and the user name and password are
  // handed on from the request.
  EXPECT_EQ(mp4v.At(0).forceGos, 1);
  EXPECT_EQ(mp4v.At(0).restartUrl, "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=2");
  EXPECT_EQ(mp4v.At(0).userName, "user");
  EXPECT_EQ(mp4v.At(0).password, "pw");
  EXPECT_EQ(mp4v.At(0).connectFlag, 1);
}

// Hand-written descriptions: what is counted, in which order, and whether the parse ran to the end.
TEST(SdpParse, EdgeCases) {
  struct Case {
    const char* what;
    std::string text;
    int32_t result;
    const char* summary;
    uint32_t mask = kAll;
  };
  // Port 0 is fine in these rows, since ParseSDP and ParseDescribeBody do not check ports; that
  // check belongs to ParseSdpFile.
  const std::string video = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  const std::string audio = "m=audio 0 RTP/AVP 0\n";
  const std::string meta = "m=application 0 RTP/AVP 107\na=rtpmap:107 vnd.onvif.metadata/90000\n";
  // The number after "G726-" becomes the record's format, in the same field where 961 means H.264
  // and 255 means AAC. Names such as G726-961 and G726-255 therefore must not pass as those
  // codecs. The NUL row builds its byte with std::string(1, '\0'), because a NUL inside a literal
  // would end the literal when it is appended. Records without a usable rtpmap show the default
  // clock rate of 90000, even for audio.
  const Case cases[] = {
      {"LF only", kHead + video + audio, 0, "VIDEO 96 961 90000; AUDIO 0 0 90000"},
      {"CRLF", Crlf(kHead + video + audio), 0, "VIDEO 96 961 90000; AUDIO 0 0 90000"},
      {"bare CR", "v=0\rs=x\rm=audio 0 RTP/AVP 0\r", 0, "AUDIO 0 0 90000"},
      {"byte-order mark", "\xEF\xBB\xBFv=0\n" + audio, 0, "AUDIO 0 0 90000"},
      {"leading and inner blank lines", "\r\n" + kHead + "\n\n" + video + "\r\n\r\n" + audio, 0,
       "VIDEO 96 961 90000; AUDIO 0 0 90000"},
      {"text ends at a NUL", kHead + video + std::string(1, '\0') + audio, 0, "VIDEO 96 961 90000"},
      {"no m= line", kHead, 0, ""},
      {"upper-case line stops, earlier records stay", kHead + video + "A=x\n" + audio, 1, "VIDEO 96 961 90000"},
      {"digit line stops the session part", kHead + "1=x\n" + video, 1, ""},
      {"invalid line ends the section it is in", kHead + video + audio + "a=control:x\nb\n" + meta, 1,
       "VIDEO 96 961 90000; AUDIO 0 0 90000"},
      {"PT 8 without rtpmap is dropped", kHead + "m=audio 0 RTP/AVP 8\n" + video, 0, "VIDEO 96 961 90000"},
      {"PT 0", kHead + audio, 0, "AUDIO 0 0 90000"},
      {"PT 26 without rtpmap", kHead + "m=video 0 RTP/AVP 26\n", 0, "VIDEO 26 - 90000"},
      {"PT 32", kHead + "m=video 0 RTP/AVP 32\n", 0, "VIDEO 32 - 90000"},
      {"PT 97 is audio whatever its map", kHead + "m=audio 0 RTP/AVP 97\na=rtpmap:97 L16/8000\n", 0, "AUDIO 97 - 90000"},
      {"G726-16 on PT 98 is dropped", kHead + "m=audio 0 RTP/AVP 98\na=rtpmap:98 G726-16/8000\n", 0, ""},
      {"G726-16 on PT 97", kHead + "m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-16/8000\n", 0, "AUDIO 97 16 8000"},
      {"G726-24", kHead + "m=audio 0 RTP/AVP 98\na=rtpmap:98 g726-24/8000\n", 0, "AUDIO 98 24 8000"},
      {"G726-961 is no H.264", kHead + "m=audio 0 RTP/AVP 98\na=rtpmap:98 G726-961/8000\n", 0, ""},
      {"G726-255 on PT 97 is no AAC", kHead + "m=audio 0 RTP/AVP 97\na=rtpmap:97 G726-255/8000\n", 0, "AUDIO 97 - 8000"},
      {"AAC with two fields", kHead + "m=audio 0 RTP/AVP 96\na=rtpmap:96 mpeg4-generic/16000\n", 0,
       "AUDIO 96 255 16000"},
      {"encoding names in any case",
       kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 h264/90000\nm=audio 0 RTP/AVP 96\na=rtpmap:96 Mpeg4-Generic/8000/2\n"
               "m=application 0 RTP/AVP 98\na=rtpmap:98 VND.ONVIF.METADATA/90000\n",
       0, "VIDEO 96 961 90000; AUDIO 96 255 8000; META 98 980 90000"},
      {"MP4V-ES", kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n", 0, "VIDEO 96 960 90000"},
      {"unknown dynamic format", kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 H265/90000\n", 0, ""},
      {"clock rate 0 keeps 90000", kHead + "m=audio 0 RTP/AVP 96\na=rtpmap:96 MPEG4-GENERIC/0/1\n", 0,
       "AUDIO 96 255 90000"},
      {"clock rate above 1 MHz keeps 90000", kHead + "m=audio 0 RTP/AVP 96\na=rtpmap:96 MPEG4-GENERIC/2000000\n", 0,
       "AUDIO 96 255 90000"},
      {"negative clock rate keeps 90000", kHead + "m=audio 0 RTP/AVP 96\na=rtpmap:96 MPEG4-GENERIC/-8000\n", 0,
       "AUDIO 96 255 90000"},
      {"rtpmap of the m= payload type wins over a later one",
       kHead + "m=video 0 RTP/AVP 96 97\na=rtpmap:96 H264/90000\na=rtpmap:97 MP4V-ES/90000\n", 0, "VIDEO 96 961 90000"},
      {"rtpmap of the m= payload type wins over an earlier one",
       kHead + "m=video 0 RTP/AVP 96 97\na=rtpmap:97 MP4V-ES/90000\na=rtpmap:96 H264/90000\n", 0, "VIDEO 96 961 90000"},
      {"a mismatched rtpmap is used when none matches", kHead + "m=video 0 RTP/AVP 96\na=rtpmap:98 H264/90000\n", 0,
       "VIDEO 96 961 90000"},
      {"RTP/AVPF", kHead + "m=video 0 RTP/AVPF 96\na=rtpmap:96 H264/90000\n", 0, "VIDEO 96 961 90000"},
      {"port count", kHead + "m=video 5000/2 RTP/AVP 96\na=rtpmap:96 H264/90000\n", 0, "VIDEO 96 961 90000"},
      {"RTP/SAVP section dropped, the next one read",
       kHead + "m=video 0 RTP/SAVP 96\na=rtpmap:96 H264/90000\n" + audio, 0, "AUDIO 0 0 90000"},
      {"TCP/RTP/AVP and RTP/AVP/TCP dropped",
       kHead + "m=video 9 TCP/RTP/AVP 96\nm=video 0 RTP/AVP/TCP 96\n" + audio, 0, "AUDIO 0 0 90000"},
      {"port 70000 is a bad m= line", kHead + video + "m=audio 70000 RTP/AVP 0\n", 1, "VIDEO 96 961 90000"},
      {"port -1 is a bad m= line", kHead + "m=audio -1 RTP/AVP 0\n", 1, ""},
      {"PT 300 is a bad m= line", kHead + "m=audio 0 RTP/AVP 300\n", 1, ""},
      {"missing PT is a bad m= line", kHead + "m=audio 0 RTP/AVP\n", 1, ""},
      {"bad port count", kHead + "m=audio 5000/x RTP/AVP 0\n", 1, ""},
      {"fourth m= section stops", kHead + video + audio + meta + audio, 1,
       "VIDEO 96 961 90000; AUDIO 0 0 90000; META 107 980 90000"},
      {"a second stream of a mode is dropped", kHead + video + "m=video 0 RTP/AVP 26\n" + audio, 0,
       "VIDEO 96 961 90000; AUDIO 0 0 90000"},
      {"media mask 1 counts video only", kHead + audio + meta + video + audio, 0, "VIDEO 96 961 90000",
       kMediaModeVideo},
      {"masked streams do not take a place", kHead + audio + audio + audio + video, 0, "VIDEO 96 961 90000",
       kMediaModeVideo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p(c.text, c.mask);
    // ParseDescribeBody succeeds for each row, also where ParseSDP returns 1 because it stopped
    // early: a damaged tail does not cost the streams already read.
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.manager.ParseSDP(c.text), c.result);  // a second parse replaces the first
    EXPECT_EQ(Summary(p.manager), c.summary);
  }
}

// Every stream of the description that gets no record is kept, with what names it in a message,
// so that the host can be told; the media mask's choice is not among them.
TEST(SdpParse, StreamsLeftOutAreKeptWithTheirNames) {
  // H.264 comes first in most rows, so that a record exists beside the dropped stream.
  const std::string video = "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n";
  const struct {
    const char* what;
    std::string text;
    const char* encodings;  // of the records
    // There are two kinds of dropped stream. One that nothing can read is marked "no source". One
    // that could be read but came second in its mode, like MP4V-ES after H.264, is marked "record"
    // and brings its complete description along.
    const char* dropped;    // mode, name, whether no source reads it, whether a record comes along
    uint32_t mask = kAll;
  } cases[] = {
      {"gst H.264 and AAC", ReadFixture("gst-h264-aac.sdp"), "H264,MPEG4-GENERIC", ""},
      {"gst H.264 and G.711 A-law", ReadFixture("gst-h264-pcma.sdp"), "H264", "AUDIO PCMA no source"},
      {"gst JPEG and G.711 mu-law", ReadFixture("gst-mjpeg-pcmu.sdp"), "JPEG,PCMU", ""},
      {"MPEG-4 beside H.264", ReadFixture("h264-and-mp4v-video.sdp"), "H264", "VIDEO MP4V-ES record"},
      {"another profile", kHead + video + "m=audio 0 RTP/SAVP 97\na=rtpmap:97 MPEG4-GENERIC/8000\n", "H264",
       "AUDIO RTP/SAVP no source"},
      {"unknown codecs", kHead + video + "m=audio 0 RTP/AVP 98\na=rtpmap:98 opus/48000/2\nm=text 0 RTP/AVP 99\n",
       "H264", "AUDIO OPUS no source; META RTP/AVP 99 no source"},
      {"the server's name cleaned",
       kHead + "m=audio 0 RTP/AVP 98\na=rtpmap:98 x\x1b[31m%s\xe2\x80\xae y/8000\n" + video,
       "H264", "AUDIO X31MSY no source"},
      {"chosen away by the address", ReadFixture("gst-h264-pcma.sdp"), "H264", "", kMediaModeVideo},
  };
  // Names come out in upper case. In the cleaning row the escape character, the bracket, the
  // percent sign, the blank and the three bytes of the direction mark disappear, which leaves
  // X31MSY of the server's text. A stream without an rtpmap is named by its profile and payload
  // type instead, as in "RTP/AVP 99".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p(c.text, c.mask);
    EXPECT_EQ(Join(p, [](const SubSessionDesc& r) { return r.encoding; }), c.encodings);
    std::string dropped;
    for (const DroppedStream& d : p.manager.GetDroppedStreams()) {
      dropped += (dropped.empty() ? "" : "; ") + std::string(MediaModeName(d.mediaMode)) + " " + d.encoding +
                 (d.noSource ? " no source" : "") + (d.record ? " record" : "");
      // The pointer is null for a stream without a source, so it is tested before use. The single
      // row that has one is the MPEG-4 stream beside H.264.
      if (d.record) {
        EXPECT_EQ(d.record->payloadFormat, kPayloadFormatMPEG4);
      }
    }
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(SdpParse, FailuresAreLogged) {
  struct Case {
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {kHead + "m=audio 0 RTP/AVP 8\n", "Unknown payload format: 8"},
      {kHead + "m=audio 0 RTP/AVP x\n", "Bad SDP \"m=\" line: m=audio 0 RTP/AVP x"},
      {kHead + "X=1\n", "Invalid SDP line: X=1"},
      {kHead + "m=audio 0 RTP/SAVP 0\n", "m=audio 0 RTP/SAVP 0"},
      {kHead + "m=audio 0 RTP/AVP 0\nm=audio 0 RTP/AVP 0\n", "Second AUDIO stream dropped"},
      {kHead + "m=audio 0 RTP/AVP 96\na=rtpmap:96 MPEG4-GENERIC/0\n", "Invalid clock rate, kept 90000"},
      {"a=range:npt=5-1\n", "Media range out of bounds, ignored: a=range:npt=5-1"},
      {"a=range:npt=1.5-20\n", "Media range: 1.500 - 20.000 (s)"},
      {kHead + "m=audio 0 RTP/AVP \x01\n", "Bad SDP \"m=\" line: m=audio 0 RTP/AVP \\x01"},  // escaped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Created inside the loop so that each row sees its own lines and a message from an earlier
    // row cannot satisfy the check.
    LogLines log;
    SessionManager m(nullptr, 0, kAll);
    m.ParseSDP(c.text);
    EXPECT_TRUE(log.Contains(c.line)) << log.All();
    // Holds for each row: the raw control byte must not reach the log, which gets the four
    // characters \x01 in its place.
    EXPECT_EQ(log.All().find('\x01'), std::string::npos);
  }
}

TEST(SdpParse, SessionRange) {
  struct Case {
    const char* line;
    double start, end;
  };
  // A refused range leaves both ends at their defaults, 0 and -1, and never just one of them.
  // Clock notation adds up to seconds: 1:02:03.5 is 3600 + 120 + 3.5 = 3723.5. The value 1e400
  // does not fit a double, and 5-4 ends before it starts.
  const Case cases[] = {
      {"a=range:npt=0-", 0.0, -1.0},
      {"a=range:npt=now-", 0.0, -1.0},
      {"a=range:npt=10.5-70", 10.5, 70.0},
      {"a=range:npt=00:00:10-00:01:00", 10.0, 60.0},
      {"a=range:npt=1:02:03.5-", 3723.5, -1.0},
      {"a=range:npt=nan-inf", 0.0, -1.0},
      {"a=range:npt=1e400-", 0.0, -1.0},
      {"a=range:npt=2000000000-", 0.0, -1.0},
      {"a=range:npt=5-4", 0.0, -1.0},
      {"a=range:npt=-5", 0.0, -1.0},
      {"a=range:clock=19961108T143720.25Z-", 0.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SessionManager m(nullptr, 0, kAll);
    // The second range stands after the m= line with values no row expects, so reading it by
    // mistake would show in each row. The result stays 0, because a bad range is ignored and does
    // not stop the parse.
    EXPECT_EQ(m.ParseSDP(kHead + c.line + "\nm=audio 0 RTP/AVP 0\na=range:npt=100-200\n"), 0);
    EXPECT_EQ(m.GetRangeStart(), c.start);
    EXPECT_EQ(m.GetRangeEnd(), c.end);  // a media-level range is not read
    ASSERT_EQ(m.GetSubsessionCount(), 1u);
    EXPECT_EQ(m.GetSubsession(0)->rangeStart, c.start);
    EXPECT_EQ(m.GetSubsession(0)->rangeEnd, c.end);
  }
}

TEST(SdpParse, MediaAttributes) {
  SessionManager m(nullptr, 1, kAll);
  const std::string text = kHead +
                           "a=control:rtsp://10.0.0.1/live\n"
                           "m=video 0 RTP/AVP 96\n"
                           "a=rtpmap:96 H264/90000\n"
                           "a=x-dimensions: 1280, 720\n"
                           "a=framerate:29.97\n"
                           "a=x-bitrate:2000\n"
                           "a=control:rtsp://10.0.0.1/live/track1 trailing\n"
                           "a=transform:1,0,0;0,-1,0;0,0,1\n"
                           "m=audio 0 RTP/AVP 97\n"
                           "a=rtpmap:97 G726-32/8000\n"
                           "a=x-samplerate:8000\n"
                           "a=control:track2\n"
                           "m=application 0 RTP/AVP 98\n"
                           "a=rtpmap:98 vnd.onvif.metadata/90000\n"
                           "a=transform:ignored\n";
  // ASSERT and not EXPECT, here and for the count, because the lines below dereference records
  // that would not exist after a failed parse.
  ASSERT_EQ(m.ParseSDP(text), 0);
  ASSERT_EQ(m.GetSubsessionCount(), 3u);
  EXPECT_EQ(m.GetSessionControl(), "rtsp://10.0.0.1/live");
  // This reference and the audio one belong to the first parse. The later parses with this manager
  // fetch their record again, and so must new checks added below them.
  const SubSessionDesc& v = *m.GetSubsession(0);
  EXPECT_EQ(v.width, 1280);
  EXPECT_EQ(v.height, 720);
  EXPECT_FLOAT_EQ(v.frameRate, 29.97f);  // whatever the process locale
  EXPECT_EQ(v.bitrate, 2000);
  // The value ends at the first blank, so " trailing" is not part of the control address.
  EXPECT_EQ(v.control, "rtsp://10.0.0.1/live/track1");
  EXPECT_EQ(v.forceGos, 0);
  const SubSessionDesc& a = *m.GetSubsession(1);
  EXPECT_EQ(a.payloadFormat, 32u);
  EXPECT_EQ(a.sampleRate, 8000);
  EXPECT_EQ(a.control, "track2");
  EXPECT_EQ(a.connectFlag, 1);
  // Metadata takes the video's transform in place of its own.
  EXPECT_EQ(m.GetSubsession(2)->transform, "1,0,0;0,-1,0;0,0,1");
  std::string transform;
  EXPECT_TRUE(m.GetVideoTransform(transform));
  EXPECT_EQ(transform, "1,0,0;0,-1,0;0,0,1");
  // An index equal to the count gives null, which is how a caller notices the end.
  EXPECT_EQ(m.GetSubsession(3), nullptr);

  // Motion JPEG under a dynamic payload type.
  EXPECT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 jpeg/90000\n"), 0);
  // The format comes from the encoding name here. The same JPEG under static type 26 needs no
  // rtpmap to get a record.
  EXPECT_EQ(m.GetSubsession(0)->payloadFormat, kPayloadFormatMJPEG);
  EXPECT_EQ(m.GetSubsession(0)->encoding, "JPEG");
  // framesize repeats the payload type before the size: in "26 640-480" the 26 is not a dimension.
  // x-dimensions has no such prefix and separates its numbers with a comma.
  EXPECT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 26\na=framesize:26 640-480\n"), 0);
  EXPECT_EQ(m.GetSubsession(0)->width, 640);
  EXPECT_EQ(m.GetSubsession(0)->height, 480);
  // The control address of the first description is gone, since this text has none. A leftover
  // would be combined with streams of another session.
  EXPECT_TRUE(m.GetSessionControl().empty());
  EXPECT_EQ(m.ParseSDP(kHead + "m=audio 0 RTP/AVP 0\n"), 0);
  // Without a video record there is no transform. The string passed in still holds the earlier
  // one, so the return value is what counts.
  EXPECT_FALSE(m.GetVideoTransform(transform));
}

TEST(SdpParse, OutOfRangeValuesAreIgnored) {
  // A size is taken as a pair or not at all: "0,480" must not change the height although 480 alone
  // would do. Digits too many for an integer are refused like other values outside the range, not
  // wrapped or clamped.
  const char* lines[] = {
      "a=x-dimensions:-5,99999999999", "a=x-dimensions:0,480",      "a=x-dimensions:16385,480",
      "a=framesize:26 640-0",          "a=framerate:0",             "a=framerate:-25",
      "a=framerate:nan",               "a=framerate:inf",           "a=framerate:1e9",
      "a=x-samplerate:-1",             "a=x-samplerate:384001",     "a=x-bitrate:-1",
      "a=x-bitrate:99999999999999999999999",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    SessionManager m(nullptr, 0, kAll);
    // The good values come first and the bad line last, so a parser that reset a field on bad
    // input would fail as well as one that stored it.
    ASSERT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 26\na=x-dimensions:320,240\na=framerate:25\na=x-samplerate:8000\n"
                                 "a=x-bitrate:64\n" +
                         line + "\n"),
              0);
    const SubSessionDesc& r = *m.GetSubsession(0);
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, 240);
    EXPECT_EQ(r.frameRate, 25.0f);
    EXPECT_EQ(r.sampleRate, 8000);
    EXPECT_EQ(r.bitrate, 64);
  }
}

TEST(SdpParse, ConnectionAddresses) {
  struct Case {
    const char* what;
    std::string text;
    const char* addresses;
  };
  const std::string sessionC = "c=IN IP4 239.0.0.1/16\n";
  // The part after "/" in an address is cut off. 45 characters is the longest textual IPv6
  // address. The row with 46 also has a session address, yet expects an empty one: a media c= line
  // that cannot be used does not fall back to the session's.
  const Case cases[] = {
      {"session c= for media without their own", kHead + sessionC + "m=video 0 RTP/AVP 26\nm=audio 0 RTP/AVP 0\n",
       "239.0.0.1,239.0.0.1"},
      {"media c= first", kHead + sessionC + "m=video 0 RTP/AVP 26\nc=IN IP4 239.0.0.2/1\nm=audio 0 RTP/AVP 0\n",
       "239.0.0.2,239.0.0.1"},
      {"IPv6", kHead + "m=video 0 RTP/AVP 26\nc=IN IP6 ff15::1234/3\n", "ff15::1234"},
      {"46 characters are skipped, not cut",
       kHead + sessionC + "m=video 0 RTP/AVP 26\nc=IN IP6 " + std::string(46, 'a') + "\n", ""},
      {"45 characters fit", kHead + "m=video 0 RTP/AVP 26\nc=IN IP6 " + std::string(45, 'a') + "\n",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"other network types", kHead + "m=video 0 RTP/AVP 26\nc=ATM NSAP 47.0005\nc=IN IPX 1\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With port 0 the file parse reports an error, which is not checked here; the records and
    // their addresses are there all the same.
    Parsed file(c.text, kAll, "http://cam/x.sdp");
    EXPECT_EQ(Join(file, [](const SubSessionDesc& r) { return r.connectionAddress; }), c.addresses);
    Parsed described(c.text);  // DESCRIBE: the server's c= lines are not used
    // Finding nothing but commas means that each address is empty, however many records there are.
    EXPECT_EQ(Join(described, [](const SubSessionDesc& r) { return r.connectionAddress; }).find_first_not_of(','),
              std::string::npos);
  }
}

TEST(SdpFmtp, H264ParameterSets) {
  struct Case {
    const char* value;
    const char* config;  // hex; empty: none
  };
  // Four base64 characters give three bytes, so aOvjxEhE is 6 bytes (0006) and aM48gA== is 4
  // (0004). Three characters without padding still give 2 bytes, but one left over holds just 6
  // bits and refuses the value. A missing or empty second set is written as length 0000, while a
  // malformed one, like a missing first set, drops the whole configuration.
  const Case cases[] = {
      {"Z0LAFNoFB+wFqDAwNSgAAAMACAAAAwHkeKFV,aM48gA==",
       "001b6742c014da0507ec05a830303528000003000800000301e478a155000468ce3c80"},
      {"aOvjxEhE,aOvjxEhE", "000668ebe3c44844000668ebe3c44844"},
      {"aOvjxEhE", "000668ebe3c448440000"},                // no second set
      {"aOvjxEhE,", "000668ebe3c448440000"},               // an empty one
      {"aOvjxEhE , aM48gA== ", "000668ebe3c44844000468ce3c80"},  // blanks around sets
      {"aOvjxEhE,aM48gA==,BgUE", "000668ebe3c44844000468ce3c80"},  // a third set is not used
      {"aOvj", "000368ebe30000"},
      {"", ""},
      {",aM48gA==", ""},
      {"aOv*xEhE,aM48gA==", ""},  // not base64
      {"aOvjxEhE,aM4", "000668ebe3c44844000268ce"},
      {"aOvjx,aM48gA==", ""},  // a lone final character
      {"aOvjxEhE,a===", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SessionManager m(nullptr, 0, kAll);
    // The parameter name is in capitals to show that case does not matter, and its value may
    // contain "=" as padding, so only the first "=" can separate name and value.
    ASSERT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1;"
                                 "SPROP-PARAMETER-SETS=" +
                         c.value + ";profile-level-id=4d0029\n"),
              0);
    EXPECT_EQ(Hex(m.GetSubsession(0)->config), c.config);
    // Holds for the refused sets too: a bad sprop-parameter-sets does not stop the parameters
    // after it. In 4d0029 the first byte is the profile, the middle one is skipped and the last is
    // the level.
    EXPECT_EQ(m.GetSubsession(0)->profile, 0x4d);
    EXPECT_EQ(m.GetSubsession(0)->level, 0x29);
  }
}

TEST(SdpFmtp, HexConfig) {
  struct Case {
    const char* value;
    const char* config;
  };
  // Decoding stops at the first pair that is not two hex digits and keeps what came before:
  // "12G456" gives the byte 12, and the valid 456 after the G is not picked up again.
  const Case cases[] = {
      {"000001B0F5", "000001b0f5"}, {"1210 ", "1210"},     {"121", "12"},  // the odd digit is dropped
      {"12G456", "12"},             {"zz", ""},            {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    for (const char* map : {"MP4V-ES/90000", "mpeg4-generic/8000/1"}) {
      SessionManager m(nullptr, 0, kAll);
      ASSERT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 " + map + "\na=fmtp:96 profile-level-id=1;Config=" +
                           c.value + "\n"),
                0);
      EXPECT_EQ(Hex(m.GetSubsession(0)->config), c.config) << map;
      // profile-level-id=1 means something else in these formats, so it must not end up in the
      // H.264 profile field.
      EXPECT_EQ(m.GetSubsession(0)->profile, 0) << map;
    }
  }
}

TEST(SdpFmtp, OrderAndChoiceOfLines) {
  struct Case {
    const char* what;
    const char* section;
    const char* config;
  };
  // How an fmtp line is read depends on the format already known from the rtpmap, hence the order
  // matters. A change of format discards the configuration, as bytes made for one decoder are no
  // use to another. Outside H.264, sprop-parameter-sets is read as hex like config, and it wins
  // even when it comes second.
  const Case cases[] = {
      {"fmtp before rtpmap is not read", "a=fmtp:96 config=1234\na=rtpmap:96 MP4V-ES/90000\n", ""},
      {"the last of two fmtp lines wins", "a=rtpmap:96 MP4V-ES/90000\na=fmtp:96 config=1234\na=fmtp:96 config=5678\n",
       "5678"},
      {"fmtp of another payload type is not read",
       "a=rtpmap:96 MP4V-ES/90000\na=fmtp:96 config=1234\na=fmtp:97 config=5678\n", "1234"},
      {"a mismatched fmtp is read when none matches", "a=rtpmap:96 MP4V-ES/90000\na=fmtp:97 config=5678\n", "5678"},
      {"fmtp of a format without parameters", "a=rtpmap:96 G726-32/8000\na=fmtp:96 config=1234\n", ""},
      {"a config name inside another name", "a=rtpmap:96 MP4V-ES/90000\na=fmtp:96 xconfig=1234\n", ""},
      {"a later rtpmap of another format drops the config",
       "a=rtpmap:96 MP4V-ES/90000\na=fmtp:96 config=1234\na=rtpmap:96 mpeg4-generic/8000\n", ""},
      {"sprop-parameter-sets before config", "a=rtpmap:96 MP4V-ES/90000\na=fmtp:96 config=1234;sprop-parameter-sets=56\n",
       "56"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionManager m(nullptr, 0, kAll);
    // The m= line offers 96 and 97. The record takes the first, so 96 is the type that rtpmap and
    // fmtp lines have to match.
    ASSERT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 96 97\n" + c.section), 0);
    ASSERT_EQ(m.GetSubsessionCount(), 1u);
    EXPECT_EQ(Hex(m.GetSubsession(0)->config), c.config);
  }
}

TEST(SdpFmtp, VideoHeaderParsersFillThePictureFields) {
  // Captured by reference in the h264 parser, so it must outlive the manager that keeps a copy of
  // the parsers; it is declared first for that reason.
  std::vector<uint8_t> seen;
  VideoHeaderParsers parsers;
  parsers.h264 = [&](std::span<const uint8_t> config, VideoHeader& out) {
    // The bytes are copied because a span does not own them.
    seen.assign(config.begin(), config.end());
    out.width = 1920;
    out.height = 1080;
    out.headerValue3 = 3;
    out.headerValue4 = 4;
    out.aspectWidth = 16;
    out.aspectHeight = 11;
    out.profile = 100;
    out.level = 40;
    return true;
  };
  parsers.mpeg4 = [](std::span<const uint8_t>, VideoHeader& out) {
    // One bad dimension refuses both: the height of 1 must not replace 480 while the width stays
    // 640.
    out.width = 99999;  // out of range: the SDP's size stays
    out.height = 1;
    return true;
  };
  SessionManager m(nullptr, 0, kAll);
  m.SetVideoHeaderParsers(parsers);
  ASSERT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\n"
                               "a=fmtp:96 sprop-parameter-sets=aOvjxEhE,aM48gA==;profile-level-id=42c014\n"),
            0);
  // The parser gets the stored form, with the two-byte lengths before the sets, and has to skip
  // them itself.
  EXPECT_EQ(Hex(seen), "000668ebe3c44844000468ce3c80");
  const SubSessionDesc& r = *m.GetSubsession(0);
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
  EXPECT_EQ(r.headerValue3, 3);
  EXPECT_EQ(r.headerValue4, 4);
  EXPECT_EQ(r.aspectWidth, 16);
  EXPECT_EQ(r.aspectHeight, 11);
  EXPECT_EQ(r.profile, 100);  // the parameter sets over profile-level-id
  EXPECT_EQ(r.level, 40);

  ASSERT_EQ(m.ParseSDP(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\na=x-dimensions:640,480\n"
                               "a=fmtp:96 config=000001B0\n"),
            0);
  EXPECT_EQ(m.GetSubsession(0)->width, 640);
  EXPECT_EQ(m.GetSubsession(0)->height, 480);

  // Without parsers nothing is read from the configuration.
  SessionManager plain(nullptr, 0, kAll);
  ASSERT_EQ(plain.ParseSDP(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 sprop-parameter-sets=aOvjxEhE\n"),
            0);
  EXPECT_EQ(plain.GetSubsession(0)->width, 0);
}

TEST(SdpFmtp, AacBitrateFromFormatParametersOfPayloadType97) {
  struct Case {
    const char* tail;
    int32_t bitrate;
  };
  // Once an a=fmtp:97 is found, the search for bitrate= runs on to the end of the text, so the
  // second row takes 32000 from the video section. A negative or overflowing number, or no
  // a=fmtp:97 at all, leaves the 8 from x-bitrate.
  const Case cases[] = {
      {"a=fmtp:97 streamtype=5;bitrate=64000;config=1410\n", 64000},
      {"a=fmtp:97 config=1410\nm=video 0 RTP/AVP 26\na=fmtp:26 bitrate=32000\n", 32000},  // read to the end
      {"a=fmtp:97 bitrate=-5\n", 8},
      {"a=fmtp:97 bitrate=99999999999999999999\n", 8},
      {"a=fmtp:96 bitrate=64000\n", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    SessionManager m(nullptr, 0, kAll);
    ASSERT_EQ(m.ParseSDP(kHead + "m=audio 0 RTP/AVP 97\na=rtpmap:97 mpeg4-generic/16000/1\na=x-bitrate:8\n" + c.tail), 0);
    EXPECT_EQ(m.GetSubsession(0)->bitrate, c.bitrate);
  }
}

TEST(SdpParse, OverLongLines) {
  const std::string control(3000, 'c');
  const std::string text = kHead + "a=tool:" + std::string(100000, 't') + "\n" +
                           "m=video 0 RTP/AVP 96\n"
                           "a=rtpmap:96 H264/90000/" + std::string(200, 'x') + "\n" +
                           "a=control:" + control + "\n" + "a=x-" + std::string(50000, 'y') + "\n";
  SessionManager m(nullptr, 0, kAll);
  // The text is far longer than kMaxSdpBytes: that limit belongs to ParseDescribeBody, Describe
  // and ParseSdpFile, while ParseSDP takes what it is given. Long lines are neither cut nor
  // refused, and the control keeps its 3000 characters.
  ASSERT_EQ(m.ParseSDP(text), 0);
  ASSERT_EQ(Summary(m), "VIDEO 96 961 90000");
  EXPECT_EQ(m.GetSubsession(0)->control, control);
}

TEST(SdpParse, ManySectionsAreReadInOneSweep) {
  // Dropped sections take no place, so their number is not bounded: the bit-rate scan from each
  // m= line must not read the rest of the text again.
  std::string text = kHead;
  // Each line has 20 bytes, which makes 2 MB of text. Reading the rest again from each of 100000
  // m= lines would touch about 100 GB and the test would seem to hang.
  for (int i = 0; i < 100000; ++i) text += "m=audio 0 RTP/AVP 0\n";
  text += "m=video 0 RTP/AVP 26\na=fmtp:97 bitrate=5\n";
  SessionManager m(nullptr, 0, kMediaModeVideo);
  ASSERT_EQ(m.ParseSDP(text), 0);
  EXPECT_EQ(Summary(m), "VIDEO 26 - 90000");
  // The bit rate is kept by the manager even though no audio record exists to carry it.
  EXPECT_EQ(m.GetAacBitrate(), 5u);
}

TEST(SdpFile, RestartAddressAndCameraNumber) {
  struct Case {
    const char* url;
    const char* restart;  // empty: none
  };
  // The host is used without user name, password and port, but keeps its IPv6 brackets. The camera
  // is what stands between "/mpeg4/" and the next slash: 3 in the first row. If that is empty or
  // video.sdp it becomes 1, while another file name is taken as it is. Without "/mpeg4/" the
  // address from its seventh character on is used.
  const Case cases[] = {
      {"http://cam/mpeg4/3/video.sdp", "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=3"},
      {"http://u:p@cam:8080/mpeg4/2/video.sdp", "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=2"},
      {"http://cam/mpeg4/media.sdp", "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=media.sdp"},
      {"http://cam/mpeg4/video.sdp", "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=1"},
      {"http://cam/mpeg4/", "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=1"},
      {"http://cam/x", "http://cam/tarq-cgi/mpeg4/restart_stream.cgi?camera=/cam/x"},  // from the seventh character
      {"http://[fe80::1]:80/mpeg4/4/video.sdp", "http://[fe80::1]/tarq-cgi/mpeg4/restart_stream.cgi?camera=4"},
      {"cam", ""},  // no host
      {"http:///mpeg4/1/video.sdp", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Parsed p(kHead + "m=video 5000 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n", kAll, c.url);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.At(0).restartUrl, c.restart);
    EXPECT_EQ(p.At(0).forceGos, 1);
  }
  // Without a file address there is nothing to build the restart address from, but forceGos
  // depends on the format alone and is still set.
  Parsed described(kHead + "m=video 0 RTP/AVP 96\na=rtpmap:96 MP4V-ES/90000\n");
  EXPECT_TRUE(described.At(0).restartUrl.empty());
  EXPECT_EQ(described.At(0).forceGos, 1);
}

TEST(SdpFile, RecordsAreChecked) {
  struct Case {
    const char* what;
    std::string text;
    int32_t result;
    bool posted;
  };
  // Result 1 does not promise a message: a record without a port posts one, whereas a file that
  // yields no records fails silently, leaving it to the caller to tell the user.
  const Case cases[] = {
      {"usable", kHead + "m=video 5000 RTP/AVP 26\nm=audio 5002 RTP/AVP 0\n", 0, false},
      {"port 0", kHead + "m=video 5000 RTP/AVP 26\nm=audio 0 RTP/AVP 0\n", 1, true},
      {"no records", kHead + "m=audio 5000 RTP/AVP 8\n", 1, false},
      {"empty", "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parsed p(c.text, kAll, "http://cam/x.sdp");
    EXPECT_EQ(p.result, c.result);
    // ASSERT protects the access to posted[0] below.
    ASSERT_EQ(p.sink.posted.size(), c.posted ? 1u : 0u);
    if (c.posted) {
      EXPECT_EQ(p.sink.posted[0].code, SessionManager::kConnectError);
      EXPECT_EQ(p.sink.posted[0].messageId, 301);
      EXPECT_EQ(p.sink.posted[0].titleId, 200);
    }
  }
}

TEST(SdpFile, TruncatedFileIsLoggedAndStillParsed) {
  const std::string start = kHead + "m=video 5000 RTP/AVP 26\na=control:v\na=tool:";
  // Subtracting the start and one byte for the line end makes the body exactly kMaxSdpBytes long.
  std::string body = start + std::string(SessionManager::kMaxSdpBytes - start.size() - 1, 't') + "\n";
  ASSERT_EQ(body.size(), SessionManager::kMaxSdpBytes);
  // A file of exactly the limit is already logged as truncated, the same as a longer one, whereas
  // a DESCRIBE body of that size is accepted. Truncation is no error: the result stays 0 and the
  // records before the cut are kept.
  for (const std::string& text : {body, body + "m=audio 5002 RTP/AVP 0\n"}) {
    LogLines log;
    RecordingSink sink;
    SessionManager m(&sink, 0, kAll);
    // Used because the request's own interface field is empty.
    m.SetMulticastInterface("10.1.1.1");
    EXPECT_EQ(m.ParseSdpFile({"http://cam/x.sdp", "", "", ""}, text), 0);
    EXPECT_TRUE(log.Contains("Read truncated SDP file"));
    EXPECT_EQ(Summary(m), "VIDEO 26 - 90000");  // what lies after 4096 bytes is not read
    EXPECT_EQ(m.GetSubsession(0)->multicastInterface, "10.1.1.1");
    EXPECT_EQ(m.GetHost(), "cam");
  }
  // The earlier LogLines ended with the loop. Two alive at once would not work, since the
  // destructor clears the sink whichever object set it.
  LogLines log;
  SessionManager m(nullptr, 0, kAll);
  // "x.sdp" has no scheme or host. Splitting the address fails and is logged, but the description
  // is parsed all the same, and the interface given in the request reaches the record.
  EXPECT_EQ(m.ParseSdpFile({"x.sdp", "", "", "192.168.0.2"}, kHead + "m=video 5000 RTP/AVP 26\n"), 0);
  EXPECT_TRUE(log.Contains("InternetCrackUrl fail"));
  EXPECT_FALSE(log.Contains("truncated"));
  EXPECT_EQ(m.GetSubsession(0)->multicastInterface, "192.168.0.2");
}

class FakeDescriber : public ISdpDescriber {
 public:
  HRESULT Describe() override {
    ++describes;
    return describeResult;
  }
  // Returns the full size even when nothing was copied, which is how the caller learns that the
  // body did not fit. No terminator is written, so the returned length is the end of the text. The
  // body must be smaller than the capacity, not equal to it.
  uint32_t GetSDP(char* buffer, uint32_t capacity) override {
    capacitySeen = capacity;
    if (body.size() < capacity) std::copy(body.begin(), body.end(), buffer);
    return static_cast<uint32_t>(body.size());
  }
  void SetRange(double start, double end) override {
    rangeStart = start;
    rangeEnd = end;
  }
  HRESULT describeResult = S_OK;
  std::string body;
  int describes = 0;
  uint32_t capacitySeen = 0;
  // -9 is neither the default start 0 nor the default end -1, so the checks can tell a SetRange
  // call from none.
  double rangeStart = -9, rangeEnd = -9;
};

TEST(SdpDescribe, BodyParsedRangeHandedBack) {
  RecordingSink sink;
  SessionManager m(&sink, 0, kAll);
  FakeDescriber handler;
  // S_FALSE is a success code too, and Describe is expected to go on and answer S_OK.
  handler.describeResult = S_FALSE;
  handler.body = ReadFixture("gst-h264-recorded.sdp");
  EXPECT_EQ(m.Describe(handler), S_OK);
  EXPECT_EQ(Summary(m), "VIDEO 96 961 90000");
  EXPECT_EQ(handler.rangeStart, 0.0);
  EXPECT_EQ(handler.rangeEnd, 4.999999999);
  EXPECT_TRUE(sink.posted.empty());

  // A body of 4096 bytes is read; one more byte is too big.
  const std::string head = kHead + "m=video 0 RTP/AVP 26\na=tool:";
  handler.body = head + std::string(SessionManager::kMaxSdpBytes - head.size() - 1, 't') + "\n";
  EXPECT_EQ(m.Describe(handler), S_OK);
  EXPECT_EQ(m.GetSubsessionCount(), 1u);
  handler.body += "\n";
  LogLines log;
  EXPECT_EQ(m.Describe(handler), E_FAIL);
  // Since GetSDP copies nothing into a buffer of equal size, a body of exactly kMaxSdpBytes needs
  // at least one byte more of capacity.
  EXPECT_GT(handler.capacitySeen, SessionManager::kMaxSdpBytes);
  // The record of the previous, good description must not survive the failure.
  EXPECT_EQ(m.GetSubsessionCount(), 0u);
  EXPECT_TRUE(log.Contains("SDP too big"));
  ASSERT_EQ(sink.posted.size(), 1u);
  EXPECT_EQ(sink.posted[0].code, SessionManager::kConnectError);
  EXPECT_EQ(sink.posted[0].messageId, 301);
  EXPECT_EQ(sink.posted[0].titleId, 200);
  // The limit also holds when the body is passed in directly, and each refusal posts its own
  // error.
  EXPECT_EQ(m.ParseDescribeBody(handler.body), E_FAIL);
  EXPECT_EQ(sink.posted.size(), 2u);

  // A failed DESCRIBE comes back unchanged and nothing is read.
  handler.describeResult = MakeHResult(0x80040200u);
  // Reset so that a GetSDP call after the failed request would leave a trace.
  handler.capacitySeen = 0;
  EXPECT_EQ(m.Describe(handler), MakeHResult(0x80040200u));
  EXPECT_EQ(handler.capacitySeen, 0u);
}

}  // namespace
