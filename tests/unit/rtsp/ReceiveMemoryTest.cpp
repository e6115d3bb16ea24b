// Receiving while buffers cannot grow: the handler's UDP and interleaved reads and the control
// connection's parser drop what they cannot hold, say so, and read on. Run under ASan: the
// handler's reads used to copy the whole datagram or frame into a packet that failed to grow.
#include <gtest/gtest.h>

#include "../net/NetTestSupport.h"
#include "../rtp/FailingAllocations.h"
#include "RTSPHandlerTestSupport.h"
#include "ScriptedConnection.h"
#include "../session/EventTestSupport.h"
#include "rtp/RTPPacket.h"
#include "rtsp/RTSPParser.h"

using namespace handlertest;
using nettest::Bound;
using nettest::Fd;
using nettest::SendTo;
using event_test::LogCapture;
using rtptest::FailingAllocations;

namespace {

constexpr size_t kLarge = 4000;  // more than a packet holds at first
constexpr size_t kAboveDefault = RTPPacket::kDefaultCapacity + 1;

std::string Rtp(uint16_t sequence, size_t size) { return Frame(0, size, sequence).substr(4); }

struct RecordingSink : IRTCPSink {
  bool OnRtcpPacket(const uint8_t*, size_t length, unsigned) override {
    lengths.push_back(length);
    return false;
  }
  int32_t LastSentRtcpLength() const override { return 0; }
  std::vector<size_t> lengths;
};

TEST(ReceiveMemory, UdpDatagramsThatCannotBeHeldAreDroppedAndTheNextOnesTaken) {
  struct Case {
    const char* what;
    bool warmUp;       // a first read gave the handler its staging buffer
    int32_t dropped;   // the large datagram's result
  };
  const Case cases[] = {
      {"the packet cannot grow to the datagram", true, RTPPacket::kReadNoMemory},
      // Read straight into the packet: the large datagram does not fit and the listener drops
      // it; the small one after it comes through.
      {"not even the staging buffer can be had", false, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 1, {}, 500);
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
    ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
    const auto port = static_cast<uint16_t>(rig.context.clientPort1);
    Fd sender = Bound("127.0.0.1", 0, SOCK_DGRAM);
    RTPPacket packet;
    if (c.warmUp) {
      ASSERT_TRUE(SendTo(sender.get(), Rtp(1, 40), "127.0.0.1", port));
      ASSERT_EQ(packet.ReadFrom(*rig.handler, kMediaModeVideo), 40);
    }
    ASSERT_TRUE(SendTo(sender.get(), Rtp(2, kLarge), "127.0.0.1", port));
    ASSERT_TRUE(SendTo(sender.get(), Rtp(3, 60), "127.0.0.1", port));
    FailingAllocations failing(kAboveDefault);
    EXPECT_EQ(packet.ReadFrom(*rig.handler, kMediaModeVideo), c.dropped);
    EXPECT_EQ(packet.GetMediaMode(), kMediaModeVideo);
    if (c.dropped < 0) {
      EXPECT_EQ(packet.ReadFrom(*rig.handler, kMediaModeVideo), 60);
    }
    EXPECT_EQ(packet.GetSequenceNumber(), 3);
    EXPECT_EQ(packet.GetCapacity(), RTPPacket::kDefaultCapacity);
    EXPECT_GE(failing.Refused(), 1u);
    EXPECT_EQ(rig.handler->Close(), 0);
  }
}

TEST(ReceiveMemory, InterleavedFramesThatCannotBeHeldAreDroppedAndTheNextOnesRead) {
  struct Case {
    const char* what;
    bool warmUp;  // a large frame before gave the handler's frame buffer its size
  };
  const Case cases[] = {
      {"the frame buffer cannot grow", false},
      {"the packet cannot grow", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 1000);
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
    ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
    rig.handler->StartReading();
    if (c.warmUp) {
      ASSERT_TRUE(server.Write(Frame(0, 65535, 1)));
      RTPPacket large;
      ASSERT_EQ(large.ReadFrom(*rig.handler, kMediaModeInterleaved), 65535);
    }
    ASSERT_TRUE(server.Write(Frame(0, kLarge, 2) + Frame(0, 65535, 3) + Frame(0, 100, 4)));
    RTPPacket packet;
    FailingAllocations failing(kAboveDefault);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(packet.ReadFrom(*rig.handler, kMediaModeInterleaved), RTPPacket::kReadNoMemory);
      EXPECT_EQ(packet.GetMediaMode(), kMediaModeVideo);
    }
    // The rest of each dropped frame was passed over.
    ASSERT_EQ(packet.ReadFrom(*rig.handler, kMediaModeInterleaved), 100);
    EXPECT_EQ(packet.GetSequenceNumber(), 4);
    EXPECT_EQ(failing.Refused(), 2u);
    EXPECT_TRUE(rig.box.TakeErrors().empty());
    EXPECT_EQ(rig.handler->Close(), 0);
  }
}

TEST(ReceiveMemory, TheParserSkipsRtcpItCannotHoldAndCountsEveryDroppedFrame) {
  LogCapture log;
  RecordingSink sink;
  RTSPParser parser(&sink);
  parser.SetChannelIds(1, 0, 1);
  const std::string rtcp(3000, '\x81');
  ScriptedConnection connection({"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n",
                                 Frame(1, 3000).substr(0, 4) + rtcp + Frame(0, kLarge, 1) + Frame(1, 8).substr(0, 4) +
                                     std::string(8, '\x80') + Frame(0, 40, 2)});
  std::vector<uint8_t> packet;
  unsigned mode = 0;
  bool bye = false;
  // An answer first, so that the read-ahead exists.
  ASSERT_EQ(parser.ReadPacket(connection, 100, 100, packet, mode, bye), 0);
  {
    FailingAllocations failing(kAboveDefault);
    // The RTCP frame goes unread; the RTP frame behind it cannot be held either.
    EXPECT_EQ(parser.ReadPacket(connection, 100, 100, packet, mode, bye), RTSPParser::kFrameDropped);
    EXPECT_EQ(mode, 1u);
    EXPECT_TRUE(packet.empty());
    EXPECT_EQ(parser.ReadPacket(connection, 100, 100, packet, mode, bye), 40);
  }
  EXPECT_EQ(sink.lengths, (std::vector<size_t>{8}));
  EXPECT_EQ(parser.DroppedForMemory(), 2u);
  EXPECT_EQ(log.Count("Interleaved frame of 3000 bytes dropped: no memory for it"), 1u);
  EXPECT_EQ(log.Count("bytes dropped: no memory"), 1u);  // one line a second
  EXPECT_EQ(parser.LastError(), rtsp::FramingError::kNone);
}

TEST(ReceiveMemory, AReadAheadThatCannotGrowIsAReadErrorNotAWritePastIt) {
  struct Case {
    const char* what;
    size_t minBytes;  // requests of this size and more are refused
  };
  const Case cases[] = {
      {"no read-ahead at all", 1},
      {"a header block larger than the read-ahead", 64 * 1024 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTSPParser::Limits limits;
    limits.framing.maxHeaderBytes = 256 * 1024;
    RTSPParser parser(nullptr, limits);
    parser.SetChannelIds(1, 0, 1);
    ScriptedConnection connection({"RTSP/1.0 200 OK\r\nCSeq: 1\r\nX-Long: " + std::string(100 * 1024, 'a')});
    std::vector<uint8_t> packet;
    unsigned mode = 0;
    bool bye = false;
    FailingAllocations failing(c.minBytes);
    EXPECT_EQ(parser.ReadPacket(connection, 100, 100, packet, mode, bye), IConnection::kReadError);
    EXPECT_EQ(failing.Refused(), 1u);
  }
}

}  // namespace
