// The media side of the handler: client ports for UDP, the datagram sender check, multicast,
// interleaved channels, and ReceivePacket's answers while playing, paused and closing.
#include <gtest/gtest.h>

#include <net/if.h>

#include <atomic>
#include <thread>

#include "../net/NetTestSupport.h"
#include "RTSPHandlerTestSupport.h"
#include "rtp/RTPPacket.h"

using namespace handlertest;
using nettest::Bound;
using nettest::Fd;
using nettest::SendTo;

namespace {

constexpr HRESULT kConnectionError = MakeHResult(0x80040200u);

// Binds the UDP port on all addresses and gives it back when the temporary goes. The answer holds
// for that moment only: another process may take the port before the handler does.
bool PortFree(uint16_t port) { return Bound("0.0.0.0", port, SOCK_DGRAM).get() >= 0; }

// The first port of the range: "client_port=2000-2001" gives "2000"; 12 is the length of
// "client_port=". Without the field the result is empty, and std::stoi on it would throw.
std::string ClientPortOf(const Received& setup) {
  const std::string transport = setup.Header("Transport");
  const size_t at = transport.find("client_port=");
  return at == std::string::npos ? "" : transport.substr(at + 12, transport.find('-', at) - at - 12);
}

// As a read thread reads: the packet keeps the mode of the stream it came from.
int32_t Receive(RTSPHandler& handler, int32_t mode, RTPPacket& packet) { return packet.ReadFrom(handler, mode); }

// An RTP datagram.
std::string Rtp(uint16_t sequence, size_t size = 40) { return Frame(0, size, sequence).substr(4); }

// Counts RTCP packets per stream. The counters are atomic because packets arrive on whatever
// thread calls Receive. The handler gets a plain pointer, so a sink must outlive the Rig that uses
// it and is declared before it.
class CountingSink : public IRTCPSink {
 public:
  bool OnRtcpPacket(const uint8_t* data, size_t length, unsigned mode) override {
    packets[IndexOf(mode)]++;
    return length >= 2 && data[1] == 203;  // BYE
  }
  int32_t LastSentRtcpLength() const override { return 0; }
  static int IndexOf(unsigned mode) { return mode == 1 ? 0 : mode == 2 ? 1 : 2; }
  std::atomic<int> packets[3] = {0, 0, 0};
};

// A whole interleaved frame around an 8-byte RTCP packet. Its first byte 0x80 is version 2 with no
// report blocks, and the length field 1 counts 32-bit words less one: 8 / 4 - 1. In front stand
// '$', the channel and the size as two bytes, high byte first, so 0 and 8.
std::string RtcpFrame(uint8_t channel, uint8_t type) {
  std::string rtcp(8, '\0');
  rtcp[0] = static_cast<char>(0x80);
  rtcp[1] = static_cast<char>(type);
  rtcp[3] = 1;
  std::string out = "$";
  out += static_cast<char>(channel);
  out += '\0';
  out += static_cast<char>(rtcp.size());
  return out + rtcp;
}

}  // namespace

TEST(RTSPHandlerMedia, UdpPortSearchPassesTakenPortsWrapsAndKeepsEarlierStreams) {
  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 1);
  rig.handler->InitStream(kMediaModeVideo);
  rig.handler->InitStream(kMediaModeAudio);
  ASSERT_EQ(rig.Describe(), S_OK);

  // Video: the top port is taken, so the search wraps to the bottom of the range.
  rig.context.clientPort1 = RTSPHandler::kLastClientPort;
  // Held to the end of the test. The result is not asserted: if another process has the port, the
  // bind fails but the port is taken all the same.
  Fd top = Bound("0.0.0.0", RTSPHandler::kLastClientPort, SOCK_DGRAM);
  const bool bottomFree = PortFree(2000) && PortFree(2001);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  const int video = std::stoi(ClientPortOf(server.Last("SETUP")));
  EXPECT_EQ(video, rig.context.clientPort1);
  if (bottomFree) {
    EXPECT_EQ(video, 2000);
  }
  EXPECT_LT(video, RTSPHandler::kLastClientPort);

  // Audio: its RTCP port is taken, so it moves on by two; video keeps its RTCP port.
  int audioStart = 0;
  // Steps through even ports for one where p, p + 2 and p + 3 are free. p + 1 is not probed here;
  // the assertion on the bind of audioStart + 1 covers it. With 10000, the handler fails on 10001
  // and settles on 10002 and 10003.
  for (int p = 10000; p < 30000 && !audioStart; p += 2) {
    if (PortFree(static_cast<uint16_t>(p)) && PortFree(static_cast<uint16_t>(p + 2)) &&
        PortFree(static_cast<uint16_t>(p + 3)))
      audioStart = p;
  }
  ASSERT_NE(audioStart, 0);
  rig.context.clientPort2 = audioStart;
  Fd rtcp = Bound("0.0.0.0", static_cast<uint16_t>(audioStart + 1), SOCK_DGRAM);
  ASSERT_GE(rtcp.get(), 0);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeAudio));
  EXPECT_EQ(ClientPortOf(server.Last("SETUP")), std::to_string(audioStart + 2));
  EXPECT_TRUE(PortFree(static_cast<uint16_t>(audioStart)));  // the listener left the first try
  EXPECT_FALSE(PortFree(static_cast<uint16_t>(audioStart + 2)));
  EXPECT_FALSE(PortFree(static_cast<uint16_t>(audioStart + 3)));
  EXPECT_FALSE(PortFree(static_cast<uint16_t>(video + 1)));  // video's RTCP port is still ours
}

TEST(RTSPHandlerMedia, UdpPortSearchGivesUpAfterTheWholeRange) {
  // Stands in for the RTCP reader and turns down each port offered, noting it first. The list
  // lives outside, so the record survives however many readers the handler asks for.
  struct Refusing : IRTCPReader {
    explicit Refusing(std::vector<int32_t>& ports) : ports(ports) {}
    bool Open(const NetContext& context, int32_t) override {
      ports.push_back(context.clientPort1);
      return false;
    }
    void SetRemotePort(int32_t) override {}
    bool SetSourceAddress(const std::string&) override { return true; }
    void SetPaused(bool) override {}
    void Stop() override {}
    IConnection* Listener() override { return nullptr; }
    std::vector<int32_t>& ports;
  };
  std::vector<int32_t> ports;
  RTSPHandlerHooks hooks;
  hooks.makeRtcpReader = [&] { return std::make_unique<Refusing>(ports); };
  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 1, std::move(hooks));
  rig.handler->InitStream(kMediaModeVideo);
  ASSERT_EQ(rig.Describe(), S_OK);
  rig.context.clientPort1 = 32000;
  EXPECT_FALSE(rig.handler->Setup(kMediaModeVideo));

  // Ports taken by others are passed without asking for RTCP, so a few attempts may not show.
  EXPECT_LE(ports.size(), static_cast<size_t>(RTSPHandler::kPortAttempts));
  EXPECT_GE(ports.size(), static_cast<size_t>(RTSPHandler::kPortAttempts) - 20);
  ASSERT_FALSE(ports.empty());
  // The search starts at 32000 for RTP, and the reader is offered the port above it, so each entry
  // is odd. This needs 32000 to be free.
  EXPECT_EQ(ports.front(), 32001);
  bool wrapped = false;
  for (size_t i = 1; i < ports.size(); ++i) {
    EXPECT_EQ(ports[i] % 2, 1);
    // A drop marks the wrap, and only one may occur. The last port before it is at most the top
    // port plus 1; the first after it may be up to 2041, which leaves room for 20 taken pairs at
    // the bottom.
    if (ports[i] < ports[i - 1]) {
      EXPECT_FALSE(wrapped);
      wrapped = true;
      EXPECT_LE(ports[i - 1], RTSPHandler::kLastClientPort + 1);
      EXPECT_LE(ports[i], 2001 + 40);
    }
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(server.Last("SETUP").method, "");
  const std::vector<Posted> posted = rig.box.TakeErrors();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].category, 3);
  EXPECT_EQ(posted[0].code, kConnectionError);
  EXPECT_EQ(posted[0].text, "Could not find an open client port between 2000 and 32764.");
}

TEST(RTSPHandlerMedia, UdpTakesDatagramsOnlyFromTheServerAndWaitsWhilePaused) {
  Script script;
  script.answers["SETUP"] = [&](const Received& r) {
    // Audio names another sender of its own.
    const bool audio = r.url.ends_with("stream=1");
    return Answer(r, "200 OK",
                  {"Transport: " + r.Header("Transport") + ";server_port=6970-6971" + (audio ? ";source=127.0.0.2" : ""),
                   script.session});
  };
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 1, {}, 300);
  RTPPacket packet;
  int32_t mode = kMediaModeVideo;
  EXPECT_EQ(Receive(*rig.handler, mode, packet), -1);  // nothing set up
  rig.handler->InitStream(kMediaModeVideo);
  rig.handler->InitStream(kMediaModeAudio);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  ASSERT_TRUE(rig.handler->Setup(kMediaModeAudio));
  const auto videoPort = static_cast<uint16_t>(rig.context.clientPort1);
  const auto audioPort = static_cast<uint16_t>(rig.context.clientPort2);

  // Set up, not playing: a read that finds nothing is no failure.
  mode = kMediaModeAudio;
  EXPECT_EQ(Receive(*rig.handler, mode, packet), 0);

  ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
  Fd server1 = Bound("127.0.0.1", 0, SOCK_DGRAM);
  Fd server2 = Bound("127.0.0.2", 0, SOCK_DGRAM);
  ASSERT_GE(server2.get(), 0);
  ASSERT_TRUE(SendTo(server2.get(), Rtp(1), "127.0.0.1", videoPort));  // not the server
  ASSERT_TRUE(SendTo(server1.get(), Rtp(2, 60), "127.0.0.1", videoPort));
  ASSERT_TRUE(SendTo(server1.get(), Rtp(3), "127.0.0.1", audioPort));  // audio's sender is .2
  ASSERT_TRUE(SendTo(server2.get(), Rtp(4, 70), "127.0.0.1", audioPort));
  mode = kMediaModeVideo;
  ASSERT_EQ(Receive(*rig.handler, mode, packet), 60);
  EXPECT_EQ(packet.GetSequenceNumber(), 2);
  mode = kMediaModeAudio;
  ASSERT_EQ(Receive(*rig.handler, mode, packet), 70);
  EXPECT_EQ(packet.GetSequenceNumber(), 4);
  mode = kMediaModeVideo;
  EXPECT_EQ(Receive(*rig.handler, mode, packet), -2);  // playing, and nothing more came
  mode = kMediaModeMeta;
  EXPECT_EQ(Receive(*rig.handler, mode, packet), -1);  // no such stream

  // Paused after data: a read that finds nothing within the time-out is no failure, and comes
  // back, so that the state is looked at again; Close wakes one in progress.
  ASSERT_EQ(rig.handler->Pause(), S_OK);
  mode = kMediaModeVideo;
  EXPECT_EQ(Receive(*rig.handler, mode, packet), 0);
  std::atomic<int32_t> result{1};
  std::thread reader([&] {
    RTPPacket p;
    int32_t m = kMediaModeVideo;
    while ((result = Receive(*rig.handler, m, p)) == 0) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // beyond the 300 ms time-out
  EXPECT_EQ(result, 0);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.handler->Close(), 0);
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(2));
  EXPECT_LT(result, 0);
  mode = kMediaModeAudio;
  EXPECT_LT(Receive(*rig.handler, mode, packet), 0);
  EXPECT_EQ(rig.handler->Close(), 1);
}

TEST(RTSPHandlerMedia, InterleavedReaderWaitsUntilEveryStreamIsSetUp) {
  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 2);
  rig.handler->InitStream(kMediaModeVideo);
  rig.handler->InitStream(kMediaModeAudio);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  rig.handler->StartReading();
  RTPPacket packet;
  int32_t mode = kMediaModeInterleaved;
  // Audio was announced with InitStream but not set up, so the read returns 0, the code for
  // nothing yet, and not an error.
  EXPECT_EQ(Receive(*rig.handler, mode, packet), 0);
  // Once reading has started, no stream can be added.
  EXPECT_FALSE(rig.handler->Setup(kMediaModeAudio));
  EXPECT_EQ(server.Methods(), (std::vector<std::string>{"DESCRIBE", "SETUP"}));
}

TEST(RTSPHandlerMedia, InterleavedPacketsByChannelUntilThePeerCloses) {
  CountingSink sink;
  RTSPHandlerHooks hooks;
  hooks.rtcpSink = &sink;
  Script script;
  // Channels 4 and 6-7 differ from a plain 0-1 and 2-3 numbering, so packets are sorted right only
  // if the handler goes by the server's reply.
  script.answers["SETUP"] = [&](const Received& r) {
    const bool audio = r.url.ends_with("stream=1");
    return Answer(r, "200 OK", {std::string("Transport: RTP/AVP/TCP;unicast;interleaved=") + (audio ? "6-7" : "4"),
                                script.session});
  };
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 2, std::move(hooks), 2000);
  rig.handler->InitStream(kMediaModeVideo);
  rig.handler->InitStream(kMediaModeAudio);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  ASSERT_TRUE(rig.handler->Setup(kMediaModeAudio));
  ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
  rig.handler->StartReading();

  // A single channel n means RTP on n and RTCP on n + 1; the largest frame passes whole.
  ASSERT_TRUE(server.Write(Frame(4, 100, 1) + RtcpFrame(5, 200) + Frame(6, 50, 2) + Frame(4, 65535, 3) +
                           RtcpFrame(7, 203)));
  RTPPacket packet;
  int32_t mode = kMediaModeInterleaved;
  ASSERT_EQ(Receive(*rig.handler, mode, packet), 100);
  EXPECT_EQ(packet.GetMediaMode(), kMediaModeVideo);
  ASSERT_EQ(Receive(*rig.handler, mode, packet), 50);
  EXPECT_EQ(packet.GetMediaMode(), kMediaModeAudio);
  // The RTCP frame on channel 5 lay between the two media frames and took no read of its own: the
  // sink got it, and the caller still received audio's 50 bytes next.
  EXPECT_EQ(sink.packets[0], 1);
  ASSERT_EQ(Receive(*rig.handler, mode, packet), 65535);
  EXPECT_EQ(packet.GetSequenceNumber(), 3);
  EXPECT_EQ(Receive(*rig.handler, mode, packet), 0);  // audio's BYE
  EXPECT_EQ(sink.packets[1], 1);

  // Paused with the reader running: the PAUSE answer comes through it; then the server goes away,
  // which is a read error, not an endless run of empty reads.
  std::atomic<bool> done{false};
  std::atomic<int> empty{0};
  // 1 means no error yet; the loop below waits for it to change, up to 3 seconds, so a missing
  // error fails the test and does not hang it.
  std::atomic<int32_t> last{1};
  std::thread reader([&] {
    RTPPacket p;
    while (!done) {
      int32_t m = kMediaModeInterleaved;
      const int32_t n = Receive(*rig.handler, m, p);
      if (n == 0) empty++;
      if (n < 0) {
        last = n;
        return;
      }
    }
  });
  EXPECT_EQ(rig.handler->Pause(), S_OK);
  server.CloseClient();
  const auto start = std::chrono::steady_clock::now();
  while (last == 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(3))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The flag ends a loop that still gets empty reads, and Close ends a read that is blocked; both
  // must come before the join.
  done = true;
  rig.handler->Close();
  reader.join();
  EXPECT_EQ(last, -1);
  EXPECT_LT(empty, 5);
  EXPECT_TRUE(rig.box.TakeErrors().empty());
}

// Once the reader owns the interleaved stream, a PLAY whose answer never comes is still reported.
TEST(RTSPHandlerMedia, AnUnansweredPlayWhileTheReaderRunsIsReported) {
  std::atomic<bool> silent{false};
  Script script;
  const auto quiet = [&](const char* status) {
    return [&silent, &script, status](const Received& r) {
      return silent ? std::string() : Answer(r, status, {"Range: npt=now-", script.session});
    };
  };
  script.answers["PLAY"] = quiet("200 OK");
  script.answers["PAUSE"] = quiet("200 OK");
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 2, {}, 300);
  rig.handler->InitStream(kMediaModeVideo);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
  rig.handler->StartReading();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    RTPPacket p;
    while (!done) {
      int32_t m = kMediaModeInterleaved;
      if (Receive(*rig.handler, m, p) < 0) return;
    }
  });
  ASSERT_EQ(rig.handler->Pause(), S_OK);
  silent = true;
  EXPECT_LT(rig.handler->Play(-1, -1), 0);
  std::vector<Posted> posted = rig.box.TakeErrors();
  ASSERT_EQ(posted.size(), 1u);
  // The wait for it timed out: the time-out's text.
  EXPECT_EQ(posted[0].text, "Timeout while waiting on response from server.");
  done = true;
  rig.handler->Close();
  reader.join();
}

TEST(RTSPHandlerMedia, MulticastJoinsTheGroupOfTheReplyAndTakesOnlyTheServersDatagrams) {
  const uint16_t port = nettest::FreeUdpPort();
  Script script;
  script.answers["SETUP"] = [&](const Received& r) {
    return Answer(r, "200 OK",
                  {"Transport: RTP/AVP;multicast;destination=239.255.91.7;ttl=1;port=" + std::to_string(port) + "-" +
                       std::to_string(port + 1) + ";mode=\"PLAY\"",
                   script.session});
  };
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 4, {}, 300);
  rig.context.multicastInterface = "lo";
  rig.handler->InitStream(kMediaModeVideo);
  ASSERT_EQ(rig.Describe(), S_OK);
  if (!rig.handler->Setup(kMediaModeVideo)) GTEST_SKIP() << "no multicast on the loopback interface here";
  // The request names no port; group and port come from the reply and are written back to the
  // context.
  EXPECT_EQ(server.Last("SETUP").Header("Transport"), "RTP/AVP;multicast");
  EXPECT_EQ(rig.context.multicastGroup, "239.255.91.7");
  EXPECT_EQ(rig.context.clientPort1, port);
  ASSERT_EQ(rig.handler->Play(0, -1), S_OK);

  // Sends from a chosen address. IP_MULTICAST_IF puts the datagrams on the loopback interface,
  // where the handler joined, whatever the routing table says; IP_MULTICAST_LOOP lets sockets on
  // this host receive them.
  auto sender = [](const char* from) {
    Fd fd = Bound(from, 0, SOCK_DGRAM);
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
    int one = 1;
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    return fd;
  };
  Fd stranger = sender("127.0.0.2");
  Fd camera = sender("127.0.0.1");
  RTPPacket packet;
  int32_t mode = kMediaModeVideo;
  // -2 is the code for playing with no data in time, so it starts the loop and asks for another
  // round. Each of the 10 rounds waits up to 300 ms.
  int32_t n = -2;
  // A fresh group may need a moment before the first datagram is looped back.
  for (int i = 0; i < 10 && n == -2; ++i) {
    ASSERT_TRUE(SendTo(stranger.get(), Rtp(1, 30), "239.255.91.7", port));
    ASSERT_TRUE(SendTo(camera.get(), Rtp(2, 50), "239.255.91.7", port));
    n = Receive(*rig.handler, mode, packet);
  }
  ASSERT_EQ(n, 50);
  EXPECT_EQ(packet.GetSequenceNumber(), 2);
}
