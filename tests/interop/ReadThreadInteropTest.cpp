// The read threads and media sources the session makes, against the test camera: the packets
// of each stream reach its buffer in order, over UDP and interleaved on the RTSP connection, and
// a datagram from another address never gets in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RequirePeer.h"
#include "../unit/rtp/RtpSrcTestSupport.h"
#include "TestServer.h"
#include "rtp/MediaSrcFactory.h"
#include "session/RTSPSession.h"

using namespace rtptest;

namespace {

constexpr uint32_t kSpoofSsrc = 0x5B00F5EDu;

// One RTP datagram to 127.0.0.1:port from 127.0.0.2, the way any host that reaches the port
// could send it.
bool SendFromAnotherAddress(uint16_t port, uint16_t seq) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  Fields f;
  f.seq = seq;
  f.ssrc = kSpoofSsrc;
  f.pt = 96;
  f.payload = 100;
  const std::vector<uint8_t> bytes = Bytes(f);
  const bool sent = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                        static_cast<ssize_t>(bytes.size());
  close(fd);
  return sent;
}

// Takes n frames (packets) from the source; false when it stalls.
bool Take(PacketFrameSrc& src, size_t n) {
  uint8_t out[65536];
  for (size_t i = 0; i < n; ++i) {
    MediaFrame frame;
    if (!src.GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame)) return false;
  }
  return true;
}

void ExpectInOrderFromOneSender(PacketFrameSrc& src) {
  const std::vector<uint16_t> seqs = src.Seqs();
  for (size_t i = 1; i < seqs.size(); ++i) {
    EXPECT_EQ(seqs[i], static_cast<uint16_t>(seqs[i - 1] + 1)) << "at " << i;
  }
  for (uint32_t ssrc : src.Ssrcs()) EXPECT_EQ(ssrc, src.Ssrcs().front());
  const RTPBufferCounters buffer = src.GetBuffer().GetCounters();
  EXPECT_EQ(buffer.late, 0u);
  EXPECT_EQ(buffer.duplicates, 0u);
  const RTPSrcCounters counters = src.GetCounters();
  EXPECT_EQ(counters.foreignSender, 0u);
  EXPECT_EQ(counters.wrongPayloadType, 0u);
  EXPECT_EQ(src.GetStats().GetCounters().malformed, 0u);
}

TEST(ReadThreadInterop, EachStreamFillsItsBufferInOrderOverUdpAndInterleaved) {
  struct Case {
    const char* transport;
    const char* scheme;
  };
  for (const Case& c : {Case{"udp", "tqrtpu"}, Case{"tcp", "tqrtsp"}}) {
    SCOPED_TRACE(c.scheme);
    TestServer server({"--video", "h264", "--audio", "pcmu", "--transports", c.transport});
    TQ_REQUIRE_PEER(server.Start(), server.Error());
    // The plain source stands in for the codec sources.
    ScopedMediaSrcCreator video(kCodecH264, MakeMediaSrc<PacketFrameSrc>);
    ScopedMediaSrcCreator audio(kCodecG7x, MakeMediaSrc<PacketFrameSrc>);
    LogCapture log;
    {
      RTSPSession session(nullptr, nullptr, 1, "", 5000, 0, false, false);
      std::string user, proxyUser, errorText;
    credui::Secret password, proxyPassword;
      bool changed = false;
      ASSERT_EQ(session.Connect(server.WithScheme(c.scheme), user, password, changed, errorText, "", proxyUser,
                                proxyPassword, false),
                S_OK)
          << errorText;
      ASSERT_EQ(session.GetSubsessionCount(), 2);
      std::vector<PacketFrameSrc*> sources;
      for (int32_t i = 0; i < 2; ++i) {
        auto* src = dynamic_cast<PacketFrameSrc*>(session.GetMediaSource(i));
        ASSERT_NE(src, nullptr);
        // As the pin does; the segment takes every packet.
        src->Activate();
        src->SetNewSegmentInfo(0, 0, 0.0, false);
        src->SetWaitTimeout(5000);
        sources.push_back(src);
      }
      ASSERT_EQ(sources[0]->GetMediaMode(), kMediaModeVideo);
      ASSERT_EQ(sources[1]->GetMediaMode(), kMediaModeAudio);
      ASSERT_EQ(session.Setup(errorText, kMediaModeAll), S_OK) << errorText;

      const bool udp = std::string(c.transport) == "udp";
      const auto videoPort = static_cast<uint16_t>(session.GetNetContext().clientPort1);
      if (udp) {
        ASSERT_NE(videoPort, 0);
        // Before any packet of the camera: taken, it would have won the sender lock.
        ASSERT_TRUE(SendFromAnotherAddress(videoPort, 1));
      }
      ASSERT_EQ(session.Run(0, -1, false), S_OK);
      ASSERT_TRUE(Take(*sources[0], 60));
      if (udp) {
        ASSERT_TRUE(SendFromAnotherAddress(videoPort, static_cast<uint16_t>(sources[0]->Seqs().back() + 1)));
      }
      ASSERT_TRUE(Take(*sources[0], 60));
      ASSERT_TRUE(Take(*sources[1], 20));
      for (PacketFrameSrc* src : sources) {
        SCOPED_TRACE(MediaModeName(src->GetMediaMode()));
        ExpectInOrderFromOneSender(*src);
        for (uint32_t ssrc : src->Ssrcs()) EXPECT_NE(ssrc, kSpoofSsrc);
      }
      ASSERT_EQ(session.Terminate(true), S_OK);
      // Terminated: the pins wake with no frame.
      EXPECT_FALSE(Take(*sources[0], 1));
      EXPECT_TRUE(sources[0]->IsClosed());
    }
    // The read threads ended as an orderly exit ("Exit read thread" when one was inside a read
    // at the close), never as a read error.
    EXPECT_FALSE(log.Has("An error occurred while reading data"));
  }
}

}  // namespace
