// The addresses the handler reads and writes: the stream address, the presentation URL and the
// request URLs of controls.
#include <gtest/gtest.h>

#include "RTSPHandlerTestSupport.h"
#include "rtsp/ControlUrl.h"

using namespace handlertest;

TEST(RTSPHandlerUrl, CrackUrlSplitsWhatTheSessionWrites) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int32_t port;
    const char* user;
    const char* password;
    const char* path;
  } cases[] = {
      {"http://cam/stream", true, "cam", 80, "", "", "/stream"},
      {"http://cam:8554/live/1?profile=2&x=/trackID=1", true, "cam", 8554, "", "", "/live/1?profile=2&x=/trackID=1"},
      {"http://admin:p@ss:w@rd@10.0.0.5:554/s", true, "10.0.0.5", 554, "admin", "p@ss:w@rd", "/s"},
      {"http://admin@cam/s", true, "cam", 80, "admin", "", "/s"},
      {"http://[fe80::1%25eth0]:8554/s", true, "fe80::1%25eth0", 8554, "", "", "/s"},
      {"http://[::1]/s", true, "::1", 80, "", "", "/s"},
      {"https://cam", true, "cam", 443, "", "", ""},
      {"http://cam?q=1", true, "cam", 80, "", "", "?q=1"},
      {"rtsp://cam/s", false, "", 0, "", "", ""},
      {"cam/s", false, "", 0, "", "", ""},
      {"http://cam:0/s", false, "", 0, "", "", ""},
      {"http://cam:65536/s", false, "", 0, "", "", ""},
      {"http://cam:/s", false, "", 0, "", "", ""},
      {"http://::1/s", false, "", 0, "", "", ""},
      {"http://[::1/s", false, "", 0, "", "", ""},
      {"http:///s", false, "", 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    rtsp::UrlParts parts;
    int error = 0;
    ASSERT_EQ(rtsp::CrackUrl(c.url, parts, error), c.ok);
    if (!c.ok) {
      // The table does not say which of the two errors a row gives; the ftp check after the loop
      // pins the one for a foreign scheme.
      EXPECT_TRUE(error == rtsp::kUrlInvalid || error == rtsp::kUrlUnrecognizedScheme);
      continue;
    }
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.userName, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.path, c.path);
  }
  rtsp::UrlParts parts;
  int error = 0;
  EXPECT_FALSE(rtsp::CrackUrl("ftp://cam/s", parts, error));
  EXPECT_EQ(error, rtsp::kUrlUnrecognizedScheme);
}

TEST(RTSPHandlerUrl, CredentialsOfTheAddressArePercentDecoded) {
  const struct {
    const char* in;
    const char* out;
  } decode[] = {
      {"p%40ss", "p@ss"},
      {"a%3Ab", "a:b"},
      {"a%3ab", "a:b"},
      {"100%25", "100%"},
      {"%2540", "%40"},  // decoded once only
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"%E2%82%AC5", "\xE2\x82\xAC" "5"},
      {"%", "%"},
      {"50%", "50%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
  };
  for (const auto& c : decode) EXPECT_EQ(rtsp::PercentDecode(c.in), c.out) << c.in;
  EXPECT_EQ(rtsp::PercentDecode("a%00b"), std::string("a\0b", 3));

  // Split first, decoded after: an encoded ":" or "@" stays in its part; host and path stay.
  rtsp::UrlParts parts;
  int error = 0;
  ASSERT_TRUE(rtsp::CrackUrl("http://dom%5Cuser%3A1:p%40ss%3Aw%2Fd%25@cam/a%20b", parts, error));
  EXPECT_EQ(parts.userName, "dom\\user:1");
  EXPECT_EQ(parts.password, "p@ss:w/d%");
  EXPECT_EQ(parts.host, "cam");
  EXPECT_EQ(parts.path, "/a%20b");
  ASSERT_TRUE(rtsp::CrackUrl("http://%75ser:@cam/s", parts, error));
  EXPECT_EQ(parts.userName, "user");
  EXPECT_TRUE(parts.hasPassword);
  EXPECT_EQ(parts.password, "");
}

TEST(RTSPHandlerUrl, ConstructionFillsTheContextWithTheDefaultPortOfTheKind) {
  struct Case {
    const char* url;
    int32_t kind;
    const char* host;
    int32_t port;
    const char* path;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://cam/stream", 2, "cam", 554, "/stream", "given", "secret"},
      {"http://cam:80/stream", 1, "cam", 554, "/stream", "given", "secret"},  // "80" is what http made of none
      {"http://cam:8554/stream", 4, "cam", 8554, "/stream", "given", "secret"},
      {"http://u:p@cam/stream?a=b", 2, "cam", 554, "/stream?a=b", "u", "p"},
      {"http://cam/stream", 3, "cam", 80, "/stream", "given", "secret"},
      {"http://cam/stream", 5, "cam", 80, "/stream", "given", "secret"},  // the HTTPS connection makes it 443
      {"http://[::1]:8554/s", 2, "::1", 8554, "/s", "given", "secret"},
      // Not a URL: the context keeps its values, and the port its kind's default.
      {"http://cam:99999/stream", 2, "before", 554, "/before", "given", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " kind " + std::to_string(c.kind));
    Rc rc;
    PostBox box(&rc);
    NetContext context;
    context.url = c.url;
    context.host = "before";
    context.path = "/before";
    context.userName = "given";
    context.password = credui::Secret("secret");
    RTSPHandler handler(context, c.kind, box, &rc);
    EXPECT_EQ(context.host, c.host);
    EXPECT_EQ(context.port, c.port);
    EXPECT_EQ(context.path, c.path);
    EXPECT_EQ(context.userName, c.user);
    EXPECT_EQ(context.password, c.password);
  }
}

TEST(RTSPHandlerUrl, ControlsResolveAgainstTheBaseOrThePresentation) {
  struct Case {
    const char* authority;
    const char* path;
    const char* base;
    const char* control;
    const char* url;
    const char* baseAfter;
  } cases[] = {
      // Relative controls: against Content-Base, which gains its "/".
      {"rtsp://host", "/stream", "rtsp://host/stream/", "trackID=2", "rtsp://host/stream/trackID=2",
       "rtsp://host/stream/"},
      {"rtsp://host", "/stream", "rtsp://host/stream", "trackID=2", "rtsp://host/stream/trackID=2",
       "rtsp://host/stream/"},
      {"rtsp://host", "/stream", "", "trackID=2", "rtsp://host/stream/trackID=2", ""},
      {"rtsp://host", "/stream/", "", "trackID=2", "rtsp://host/stream/trackID=2", ""},
      // Short relative controls still name their track (only an empty one is the whole).
      {"rtsp://host:8554", "/live", "", "track1", "rtsp://host:8554/live/track1", ""},
      {"rtsp://host", "/live", "rtsp://host/live/", "1", "rtsp://host/live/1", "rtsp://host/live/"},
      {"rtsp://host", "/live", "rtsp://host/live/", "", "rtsp://host/live", "rtsp://host/live/"},
      // The gst camera: "*" at session level, stream=N per medium, port kept.
      {"rtsp://127.0.0.1:8554", "/test", "rtsp://127.0.0.1:8554/test/", "*", "rtsp://127.0.0.1:8554/test/",
       "rtsp://127.0.0.1:8554/test/"},
      {"rtsp://127.0.0.1:8554", "/test", "rtsp://127.0.0.1:8554/test/", "stream=0",
       "rtsp://127.0.0.1:8554/test/stream=0", "rtsp://127.0.0.1:8554/test/"},
      {"rtsp://host", "/stream", "", "*", "rtsp://host/stream", ""},
      {"rtsp://host", "/stream", "http://host/x/", "*", "rtsp://host/stream", "http://host/x/"},
      // Paths on the same server keep the port; absolute controls in any case stand for themselves.
      {"rtsp://host:8554", "/stream", "", "/stream/track1", "rtsp://host:8554/stream/track1", ""},
      {"rtsp://host", "/stream", "", "rtsp://other:5554/media/video", "rtsp://other:5554/media/video", ""},
      {"rtsp://host", "/stream", "", "RTSP://other/v", "RTSP://other/v", ""},
      {"rtsp://host", "/stream", "", "rtsps://other/v", "rtsps://other/v", ""},
      {"rtsp://[::1]:8554", "/s", "", "trackID=1", "rtsp://[::1]:8554/s/trackID=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.control);
    std::string base = c.base;
    EXPECT_EQ(rtsp::BuildControlUrl(c.authority, c.path, base, c.control), c.url);
    EXPECT_EQ(base, c.baseAfter);
  }
  // Port 554 is left out as the default of rtsp, so 80 has to be written. IPv6 hosts arrive
  // without brackets, the way CrackUrl returns them, and get them back here.
  EXPECT_EQ(rtsp::RtspAuthority("cam", 554), "rtsp://cam");
  EXPECT_EQ(rtsp::RtspAuthority("cam", 8554), "rtsp://cam:8554");
  EXPECT_EQ(rtsp::RtspAuthority("fd00::5", 554), "rtsp://[fd00::5]");
  EXPECT_EQ(rtsp::RtspAuthority("fd00::5", 80), "rtsp://[fd00::5]:80");
}
