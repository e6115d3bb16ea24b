// What the host hears through the whole filter against real servers: each connection failure
// with a text of its own that names what failed, and a stream that no source reads reported
// once by its codec while the video plays on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../unit/session/EventTestSupport.h"
#include "Playback.h"
#include "RequirePeer.h"
#include "TestServer.h"
#include "VlcServer.h"
#include "filter/CTarqRtpInFilter.h"
#include "platform/com/WideString.h"
#include "platform/dshow/FilterGraph.h"
#include "session/TqEvents.h"

namespace {

using namespace std::chrono_literals;
using event_test::Heard;

constexpr HRESULT kConnectionError = MakeHResult(0x80040200u);

// A loopback port nothing listens on.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

struct Loaded {
  HRESULT hr = E_FAIL;
  ComPtr<CTarqRtpInFilter> filter;
  ComPtr<event_test::TestListener> listener = event_test::MakeListener();

  std::vector<Heard> Of(HRESULT code) const {
    std::vector<Heard> out;
    for (const Heard& h : listener->Events()) {
      if (h.code == code) out.push_back(h);
    }
    return out;
  }
};

void Load(const std::string& address, Loaded& out) {
  HRESULT hr = S_OK;
  out.filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  out.filter->SetEventListener(out.listener.Get());
  out.hr = out.filter->Load(Utf8ToWide(address).c_str(), nullptr);
}

// Runs the loaded filter's one pin into a sink for a while: the pictures that came.
size_t PicturesIn(CTarqRtpInFilter& filter, std::chrono::milliseconds span) {
  ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
  Received received;
  ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>(received.Callback());
  EXPECT_EQ(graph->AddFilter(&filter, L"source"), S_OK);
  EXPECT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  EXPECT_EQ(graph->Connect(filter.GetPin(0), sink->InputPin()), S_OK);
  EXPECT_EQ(graph->Run(), S_OK);
  if (const auto first = received.WaitFirstFrame(15s)) std::this_thread::sleep_until(*first + span);
  graph->Stop();
  size_t pictures = 0;
  for (const SinkEvent& s : received.Samples()) pictures += HoldsSlice(s.data);
  return pictures;
}

}  // namespace

TEST(MessagesInterop, EachConnectionFailureReachesTheHostWithItsOwnText) {
  PlaybackDir dir("tq-messages");
  TestServer udpOnly({"--video", "h264", "--transports", "udp"});
  TestServer tcpOnly({"--video", "h264", "--transports", "tcp"});
  TQ_REQUIRE_PEER(udpOnly.Start(), udpOnly.Error());
  TQ_REQUIRE_PEER(tcpOnly.Start(), tcpOnly.Error());
  const int closed = ClosedPort();
  const struct {
    std::string address;
    std::string text;
  } cases[] = {
      {"tqrtsp://127.0.0.1:" + std::to_string(closed) + "/test",
       "The server 127.0.0.1 refused the connection on port " + std::to_string(closed) +
           ". Check the address and the port."},
      // RFC 6761: never resolves, with or without a network.
      {"tqrtsp://cam.invalid/test", "The server name cam.invalid could not be resolved. Check the address."},
      {udpOnly.WithScheme("tqrtsp"),
       "The server does not support the transport RTP/AVP/TCP (interleaved) (RTSP status 461)."},
      {tcpOnly.WithScheme("tqrtpu"),
       "The server does not support the transport RTP/AVP (UDP unicast) (RTSP status 461)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(c.address, loaded));
    EXPECT_EQ(loaded.hr, E_FAIL);
    // (A SETUP that fails comes after the pins, and the picture's aspect ratio, are known.)
    const std::vector<Heard> failed = loaded.Of(kConnectionError);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, c.text);
  }
}

// gst-rtsp-server with H.264 and an audio codec no source reads yet: the audio is reported once,
// by its codec, and the video plays, over UDP and interleaved.
TEST(MessagesInterop, AStreamNoSourceReadsIsReportedOnceAndTheVideoPlaysOn) {
  PlaybackDir dir("tq-messages");
  const struct {
    const char* audio;
    const char* scheme;
    const char* text;
  } cases[] = {
      {"aac", "tqrtpu", "No source for the audio stream (MPEG4-GENERIC): it is not played."},
      {"aac", "tqrtsp", "No source for the audio stream (MPEG4-GENERIC): it is not played."},
      {"pcmu", "tqrtpu", "No source for the audio stream (PCMU): it is not played."},
      // No record of the description stands for A-law: reported all the same.
      {"pcma", "tqrtsp", "No source for the audio stream (PCMA): it is not played."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.audio) + " " + c.scheme);
    TestServer server({"--video", "h264", "--audio", c.audio});
    TQ_REQUIRE_PEER(server.Start(), server.Error());
    Loaded loaded;
    ASSERT_NO_FATAL_FAILURE(Load(server.WithScheme(c.scheme), loaded));
    ASSERT_EQ(loaded.hr, S_OK);
    ASSERT_EQ(loaded.filter->GetPinCount(), 1);
    const std::vector<Heard> notPlayed = loaded.Of(kEventStreamNotPlayed);
    ASSERT_EQ(notPlayed.size(), 1u);
    EXPECT_EQ(notPlayed[0].text, c.text);
    EXPECT_GE(PicturesIn(*loaded.filter, 2s), 40u);
    // Playing adds no second report.
    EXPECT_EQ(loaded.Of(kEventStreamNotPlayed).size(), 1u);
  }
}

// VLC answers 461 to an interleaved SETUP, and its AAC beside the H.264 has no source yet.
TEST(MessagesInterop, VlcsRefusalAndItsAudioAreNamed) {
  TQ_REQUIRE_PEER(VlcServer::Available(), "vlc or ffmpeg is not installed (scripts/setup installs them)");
  PlaybackDir dir("tq-messages");
  VlcServer server;
  ASSERT_TRUE(server.Start()) << server.Error();

  Loaded interleaved;
  ASSERT_NO_FATAL_FAILURE(Load(server.WithScheme("tqrtsp"), interleaved));
  EXPECT_EQ(interleaved.hr, E_FAIL);
  const std::vector<Heard> refused = interleaved.Of(kConnectionError);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, "The server does not support the transport RTP/AVP/TCP (interleaved) (RTSP status 461).");
  interleaved.filter.Reset();

  Loaded udp;
  ASSERT_NO_FATAL_FAILURE(Load(server.WithScheme("tqrtpu"), udp));
  ASSERT_EQ(udp.hr, S_OK);
  const std::vector<Heard> notPlayed = udp.Of(kEventStreamNotPlayed);
  ASSERT_EQ(notPlayed.size(), 1u);
  EXPECT_EQ(notPlayed[0].text, "No source for the audio stream (MPEG4-GENERIC): it is not played.");
  EXPECT_GE(PicturesIn(*udp.filter, 2s), 30u);
}
