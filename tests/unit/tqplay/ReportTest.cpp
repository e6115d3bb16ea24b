// What tqplay prints: JSON statistics, the status line, the summary, events.
#include <gtest/gtest.h>

#include <chrono>

#include "Report.h"

namespace tqplay {
namespace {

PinStats Video() {
  PinStats pin;
  pin.name = "video";
  pin.file = "out/video.h264";
  pin.type = "H264";
  pin.frames = 300;
  pin.bytes = 1874321;
  pin.discontinuities = 1;
  pin.hasTimes = true;
  pin.firstTime = 5000000;  // 0.5 s
  pin.lastTime = 104666667;
  pin.ended = true;
  return pin;
}

TEST(TqplayReport, JsonHoldsEveryPinsStatistics) {
  Report report;
  report.pins.push_back(Video());
  PinStats second;
  second.name = "video";
  second.file = "out/video-2.h264";
  second.type = "H264";
  second.sizeLimited = true;  // its first sample did not fit
  report.pins.push_back(second);
  report.elapsedSeconds = 10.25;
  report.end = "duration";
  EXPECT_EQ(FormatJson(report),
            "{\"pins\":[{\"name\":\"video\",\"file\":\"out/video.h264\",\"type\":\"H264\",\"frames\":300,"
            "\"bytes\":1874321,\"discontinuities\":1,\"first_time\":0.5000000,\"last_time\":10.4666667,"
            "\"ended\":true,\"size_limited\":false},"
            "{\"name\":\"video\",\"file\":null,\"type\":\"H264\",\"frames\":0,\"bytes\":0,\"discontinuities\":0,"
            "\"first_time\":null,\"last_time\":null,\"ended\":false,\"size_limited\":true}],"
            "\"elapsed\":10.250,\"end\":\"duration\",\"exit_code\":0,\"error\":null}");
}

TEST(TqplayReport, JsonOfAFailureNamesIt) {
  Report report;
  report.exitCode = 1;
  report.error = "load failed: 401 Unauthorized";
  EXPECT_EQ(FormatJson(report),
            "{\"pins\":[],\"elapsed\":0.000,\"end\":null,\"exit_code\":1,\"error\":\"load failed: 401 Unauthorized\"}");
}

TEST(TqplayReport, JsonStringsAreEscapedAndStayUtf8) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a \"quote\" and \\", "\"a \\\"quote\\\" and \\\\\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0bell\a", 9), "\"nul\\u0000bell\\u0007\""},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad \xC3 and \xFF", "\"bad \\ufffd and \\ufffd\""},
      {"overlong \xC0\xAF", "\"overlong \\ufffd\\ufffd\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \\ufffd\\ufffd\\ufffd\""},
      {"csi \xC2\x9B" "2J, override \xE2\x80\xAE, isolate \xE2\x81\xA7", "\"csi \\ufffd2J, override \\ufffd, isolate \\ufffd\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json);
}

TEST(TqplayReport, StatusLineShowsEveryPin) {
  EXPECT_EQ(FormatStatusLine({{"video", 301, 29.96, 1498.4, 1}, {"audio", 500, 50.0, 64.2, 0}}),
            "video 301 fr 30.0 fps 1498 kbit/s 1 disc | audio 500 fr 50.0 fps 64 kbit/s 0 disc");
  EXPECT_EQ(FormatStatusLine({{"video", 301, 0, 0, 1, true}, {"audio", 500, 50.0, 64.2, 0}}),
            "video 301 fr 0.0 fps 0 kbit/s 1 disc size limit | audio 500 fr 50.0 fps 64 kbit/s 0 disc");
  EXPECT_EQ(FormatStatusLine({}), "");
}

TEST(TqplayReport, SummaryLineNamesTheFile) {
  EXPECT_EQ(FormatSummaryLine(Video()),
            "video: 300 frames, 1.9 MB, 1 discontinuity, 0.500 s to 10.467 s -> out/video.h264");
  PinStats empty;
  empty.name = "meta";
  empty.file = "out/meta.xml";
  EXPECT_EQ(FormatSummaryLine(empty), "meta: 0 frames, 0 B, 0 discontinuities");
  PinStats limited = Video();
  limited.sizeLimited = true;
  limited.maxBytes = 2000000;
  EXPECT_EQ(FormatSummaryLine(limited),
            "video: 300 frames, 1.9 MB, 1 discontinuity, 0.500 s to 10.467 s -> out/video.h264 (stopped at --max-size "
            "2000000 bytes)");
}

TEST(TqplayReport, EventLinesCarryCodeAndPrintableText) {
  EXPECT_EQ(FormatEventLine(static_cast<int32_t>(0x80040204u),
                            "Failed to connect to some media sources. Restart to try again."),
            "event 0x80040204: Failed to connect to some media sources. Restart to try again.");
  EXPECT_EQ(FormatEventLine(9555, ""), "event 0x00002553: (the credentials entered were accepted)");
  EXPECT_EQ(FormatEventLine(static_cast<int32_t>(0x80040300u), ""), "event 0x80040300");
  // Peer text reaches a terminal: no escape sequences, no passwords.
  EXPECT_EQ(FormatEventLine(1, "bad\x1b[2Jtext\r\n"), "event 0x00000001: bad [2Jtext");
  EXPECT_EQ(FormatEventLine(1, "bad\xC2\x9B" "2J\xE2\x80\xAEtxt.exe\x9B"), "event 0x00000001: bad 2J txt.exe");
  EXPECT_EQ(FormatEventLine(1, "\xE6\x8E\xA5\xE7\xB6\x9A \xC3\xA9"), "event 0x00000001: \xE6\x8E\xA5\xE7\xB6\x9A \xC3\xA9");
  EXPECT_EQ(FormatEventLine(1, "no tqrtsp://u:hunter2@cam/x").find("hunter2"), std::string::npos);
}

TEST(TqplayReport, RatesCoverAboutTheLastSecond) {
  using namespace std::chrono_literals;
  RateMeter meter;
  const auto t0 = RateMeter::Clock::time_point{} + 100s;
  EXPECT_EQ(meter.FramesPerSecond(), 0);
  meter.Add(t0, 0, 0);
  EXPECT_EQ(meter.FramesPerSecond(), 0);
  meter.Add(t0 + 500ms, 15, 62500);
  EXPECT_DOUBLE_EQ(meter.FramesPerSecond(), 30);
  EXPECT_DOUBLE_EQ(meter.KilobitsPerSecond(), 1000);
  // Older points leave the window: the rate follows a change within about a second.
  for (int i = 2; i <= 8; ++i) meter.Add(t0 + i * 500ms, 15 + (i - 1) * 5, 62500);
  EXPECT_NEAR(meter.FramesPerSecond(), 10, 0.01);
  EXPECT_DOUBLE_EQ(meter.KilobitsPerSecond(), 0);
}

}  // namespace
}  // namespace tqplay
