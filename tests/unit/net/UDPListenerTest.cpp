/*
 * Sends real datagrams to UDPListener and checks the choice of port, the filter on sender and
 * size, replies, Close, the settle time and multicast. In the unicast tests a Bound socket plays
 * the server and ReadText turns each result into a text to compare. Where something must be
 * refused, it is sent before the datagram that must pass, so a listener that let it through would
 * return it first. Multicast goes through ExpectGroupsKeptApart, on the loopback interface and,
 * with root, inside the namespaces of IsolatedNetwork.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include "NetTestSupport.h"
#include "net/NetContext.h"
#include "net/UDPListener.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

NetContext UnicastContext(const std::string& host, int port) {
  NetContext c;
  c.host = host;
  // One port for all three modes, so a test may pass any of them to Connect;
  // MediaModeChoosesTheClientPort sets the ports apart itself.
  c.clientPort1 = c.clientPort2 = c.clientPort4 = port;
  c.connectTimeoutMs = 2000;
  return c;
}

NetContext MulticastContext(const std::string& group, int port, const std::string& interfaceText) {
  NetContext c = UnicastContext("127.0.0.1", port);
  c.multicastGroup = group;
  c.multicastInterface = interfaceText;
  return c;
}

// capacity is the buffer size offered to Read; SkipsEmptyAndOversizedDatagrams lowers it to make a
// datagram too long.
std::string ReadText(UDPListener& listener, unsigned timeoutMs = 1000, unsigned capacity = 2048) {
  std::vector<uint8_t> buf(capacity);
  int n = listener.Read(buf.data(), capacity, timeoutMs);
  if (n == IConnection::kReadTimeout) return "<timeout>";
  if (n < 0) return "<error>";
  return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
}

int Write(UDPListener& listener, const std::string& text) {
  return listener.Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<unsigned>(text.size()));
}

Fd MulticastSender(int family, unsigned interfaceIndex) {
  Fd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (family == AF_INET) {
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(interfaceIndex);
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    // Sender and listeners share a host, and without the loop option they would not get what it
    // sends. A TTL, or hop limit, of one keeps the datagrams on the local link.
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one);
    setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one);
  } else {
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &interfaceIndex, sizeof interfaceIndex);
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &one, sizeof one);
  }
  return fd;
}

// Two groups on one port: each listener receives its own group's datagrams and nothing else.
void ExpectGroupsKeptApart(const char* groupA, const char* groupB, const std::string& interfaceText,
                           unsigned senderInterface) {
  // Both listeners use this port, so the second Connect must succeed while the first listener
  // still holds it.
  const uint16_t port = FreeUdpPort();
  NetContext a = MulticastContext(groupA, port, interfaceText);
  NetContext b = MulticastContext(groupB, port, interfaceText);
  UDPListener listenerA, listenerB;
  ASSERT_TRUE(listenerA.Connect(&a, 1)) << NetConnection::LastSocketError();
  ASSERT_TRUE(listenerB.Connect(&b, 1)) << NetConnection::LastSocketError();
  // A colon occurs in IPv6 text only, so it decides the family of the sender.
  const int family = std::string(groupA).find(':') == std::string::npos ? AF_INET : AF_INET6;
  Fd sender = MulticastSender(family, senderInterface);
  // A fresh link may need a moment before its first datagram is looped back.
  std::string got = "<timeout>";
  // Up to 20 sends with a wait of 100 ms after each, about two seconds at most.
  for (int i = 0; i < 20 && got == "<timeout>"; ++i) {
    ASSERT_TRUE(SendTo(sender.get(), "to A", groupA, port));
    got = ReadText(listenerA, 100);
  }
  EXPECT_EQ(got, "to A");
  ASSERT_TRUE(SendTo(sender.get(), "to B", groupB, port));
  EXPECT_EQ(ReadText(listenerB), "to B");
  // Takes the copies of "to A" that earlier tries may have left in the queue, so that they do not
  // fail the time-out check below.
  while (ReadText(listenerA, 50) == "to A") {
  }
  EXPECT_EQ(ReadText(listenerA, 200), "<timeout>");
  while (ReadText(listenerB, 50) == "to B") {
  }
  EXPECT_EQ(ReadText(listenerB, 200), "<timeout>");
}

// Two network namespaces joined by a veth pair, made for one test and deleted after it. The near
// end, tq0, has 10.99.0.1 and fd00:99::1 and the routes to every multicast group, so nothing the
// tests send leaves the namespaces.
class IsolatedNetwork {
 public:
  // Leaves why_ empty when the network is ready; otherwise it holds the reason, which the test
  // shows when it skips. The two early returns come before any name is set, so the destructor then
  // has nothing to delete.
  IsolatedNetwork() {
    if (geteuid() != 0) {
      why_ = "needs root for network namespaces";
      return;
    }
    if (std::system("command -v ip >/dev/null 2>&1") != 0) {
      why_ = "needs the ip command";
      return;
    }
    // Both names are set before the first step, so the destructor also cleans up after a setup
    // that stopped halfway. The process id keeps simultaneous runs apart.
    near_ = "tqnet" + std::to_string(getpid()) + "a";
    far_ = "tqnet" + std::to_string(getpid()) + "b";
    const std::string q = " >/dev/null 2>&1";
    // The order matters: the veth pair needs both namespaces, and the multicast route needs tq0 to
    // be up. tq1 is brought up too, because a veth end has no carrier while its peer is down.
    // nodad skips duplicate address detection, which would hold back the IPv6 address for a
    // moment.
    const std::string steps[] = {
        "ip netns add " + near_,
        "ip netns add " + far_,
        "ip -n " + near_ + " link set lo up",
        "ip -n " + near_ + " link add tq0 type veth peer name tq1 netns " + far_,
        "ip -n " + near_ + " addr add 10.99.0.1/24 dev tq0",
        "ip -n " + near_ + " addr add fd00:99::1/64 dev tq0 nodad",
        "ip -n " + near_ + " link set tq0 up",
        "ip -n " + far_ + " link set tq1 up",
        "ip -n " + near_ + " route add 224.0.0.0/4 dev tq0",
    };
    for (const std::string& step : steps) {
      if (std::system((step + q).c_str()) != 0) {
        why_ = "cannot set up namespaces: " + step;
        return;
      }
    }
  }
  ~IsolatedNetwork() {
    // Deleting a namespace removes its veth end, and the other end goes with it.
    if (!near_.empty()) {
      (void)!std::system(("ip netns del " + near_ + " >/dev/null 2>&1").c_str());
      (void)!std::system(("ip netns del " + far_ + " >/dev/null 2>&1").c_str());
    }
  }
  const std::string& WhyNot() const { return why_; }

  // Runs body on a thread that has entered the near namespace (a thread's own setns).
  void Run(const std::function<void()>& body) {
    // The calling thread stays in its own namespace, and there is nothing to switch back because
    // this thread ends after body. Threads that body starts inherit the near namespace.
    std::thread t([&] {
      int fd = open(("/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
      bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      // A failure returns from this lambda, so body never runs in the wrong namespace.
      ASSERT_TRUE(entered) << errno;
      body();
    });
    t.join();
  }

 private:
  std::string near_, far_, why_;
};

}  // namespace

TEST(UDPListener, IsDottedQuad) {
  // Four numbers of up to 255 with nothing around them; a leading zero, as in "010", is accepted.
  // The refused texts below break one rule or another: 300 is too large, a trailing space is left
  // over, and "10..2.3" has an empty part.
  for (const char* yes : {"10.1.2.3", "0.0.0.0", "255.255.255.255", "010.1.2.3"})
    EXPECT_TRUE(UDPListener::IsDottedQuad(yes)) << yes;
  for (const char* no :
       {"", "10.1.2.300", "10.1.2", "10.1.2.3.4", "10.1.2.3 ", "a.b.c.d", "10..2.3", "1.2.3.4x", "::1", "1234.1.2.3"})
    EXPECT_FALSE(UDPListener::IsDottedQuad(no)) << no;
}

TEST(UDPListener, MediaModeChoosesTheClientPort) {
  // When several bits are set, 2 wins over 1 and 1 over 4: modes 3 and 6 take clientPort2 and mode
  // 5 takes clientPort1. Mode 0 falls back to clientPort4.
  struct Case {
    unsigned mode;
    int which;  // 1, 2 or 4
  } cases[] = {{1, 1}, {2, 2}, {3, 2}, {4, 4}, {0, 4}, {6, 2}, {5, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    NetContext context = UnicastContext("127.0.0.1", 0);
    context.clientPort1 = FreeUdpPort();
    context.clientPort2 = FreeUdpPort();
    context.clientPort4 = FreeUdpPort();
    const int expected = k.which == 1 ? context.clientPort1 : k.which == 2 ? context.clientPort2 : context.clientPort4;
    UDPListener listener;
    ASSERT_TRUE(listener.Connect(&context, k.mode));
    Fd sender = Bound("127.0.0.1", 0, SOCK_DGRAM);
    // The other ports get their datagram first, so a listener on one of them would read "wrong
    // port". Comparing by number keeps that text off the expected port even if FreeUdpPort
    // returned the same port twice.
    for (int port : {context.clientPort1, context.clientPort2, context.clientPort4})
      if (port != expected) SendTo(sender.get(), "wrong port", "127.0.0.1", static_cast<uint16_t>(port));
    SendTo(sender.get(), "right port", "127.0.0.1", static_cast<uint16_t>(expected));
    EXPECT_EQ(ReadText(listener), "right port");
  }
}

TEST(UDPListener, TakesDatagramsOnlyFromTheServer) {
  const uint16_t port = FreeUdpPort();
  NetContext context = UnicastContext("127.0.0.1", port);
  UDPListener listener;
  ASSERT_TRUE(listener.Connect(&context, 1));
  Fd server = Bound("127.0.0.1", 0, SOCK_DGRAM);    // any port of the server's address
  Fd stranger = Bound("127.0.0.2", 0, SOCK_DGRAM);  // another host
  ASSERT_GE(stranger.get(), 0);
  SendTo(stranger.get(), "forged", "127.0.0.1", port);
  SendTo(server.get(), "rtp", "127.0.0.1", port);
  EXPECT_EQ(ReadText(listener), "rtp");

  // A Transport source= replaces the server's address.
  ASSERT_TRUE(listener.SetSourceAddress("127.0.0.2"));
  // The former server is now the stranger: if its address were still accepted, this text would be
  // read first.
  SendTo(server.get(), "now refused", "127.0.0.1", port);
  SendTo(stranger.get(), "source", "127.0.0.1", port);
  EXPECT_EQ(ReadText(listener), "source");
}

TEST(UDPListener, SkipsEmptyAndOversizedDatagrams) {
  const uint16_t port = FreeUdpPort();
  NetContext context = UnicastContext("127.0.0.1", port);
  UDPListener listener;
  ASSERT_TRUE(listener.Connect(&context, 4));
  Fd server = Bound("127.0.0.1", 0, SOCK_DGRAM);
  SendTo(server.get(), "", "127.0.0.1", port);
  SendTo(server.get(), std::string(100, 'x'), "127.0.0.1", port);
  SendTo(server.get(), "fits", "127.0.0.1", port);
  // With room for 50 bytes the datagram of 100 is dropped whole, not cut short, and the same Read
  // goes on to the one that fits.
  EXPECT_EQ(ReadText(listener, 1000, 50), "fits");
  SendTo(server.get(), "", "127.0.0.1", port);
  EXPECT_EQ(ReadText(listener, 200), "<timeout>");  // an empty datagram is no reason to stop
}

TEST(UDPListener, ReceivesAndSendsOverIPv6Loopback) {
  const uint16_t port = FreeUdpPort("::1");
  NetContext context = UnicastContext("::1", port);
  UDPListener listener;
  ASSERT_TRUE(listener.Connect(&context, 2)) << NetConnection::LastSocketError();
  Fd server = Bound("::1", 0, SOCK_DGRAM);
  SendTo(server.get(), "rtp6", "::1", port);
  EXPECT_EQ(ReadText(listener), "rtp6");
  listener.SetRemotePort(LocalPort(server.get()));
  // SetRemotePort writes through to the context given to Connect, so the context must outlive the
  // listener's use of it.
  EXPECT_EQ(context.remotePort, LocalPort(server.get()));
  EXPECT_EQ(Write(listener, "rr6"), 3);
  EXPECT_EQ(Receive(server.get()), "rr6");
}

TEST(UDPListener, WriteGoesToTheServerPortAndNowhereWithoutOne) {
  Fd server = Bound("127.0.0.1", 0, SOCK_DGRAM);
  // The name is there to check that replies go to the resolved address and not only to a numeric
  // one.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    NetContext context = UnicastContext(host, FreeUdpPort());
    UDPListener listener;
    ASSERT_TRUE(listener.Connect(&context, 1));
    EXPECT_EQ(Write(listener, "rr"), -1);  // no server port yet
    // Looks at the server's socket as well, since -1 alone does not prove that nothing was sent.
    EXPECT_FALSE(Readable(server.get(), 50));
    // The nearest values outside the range of a port; cut to 16 bits they would become 65535 and
    // 0.
    for (int bad : {-1, 65536}) {
      listener.SetRemotePort(bad);
      EXPECT_EQ(Write(listener, "rr"), -1);
    }
    listener.SetRemotePort(LocalPort(server.get()));
    EXPECT_EQ(Write(listener, "rr"), 2);
    EXPECT_EQ(Receive(server.get()), "rr");
  }
}

TEST(UDPListener, TakenPortIsReportedUnusable) {
  Fd taken = Bound("0.0.0.0", 0, SOCK_DGRAM);
  NetContext context = UnicastContext("127.0.0.1", LocalPort(taken.get()));
  UDPListener listener;
  EXPECT_FALSE(listener.Connect(&context, 1));
  // Tells a taken port from other failures: the next Connect fails too, but leaves the port
  // usable.
  EXPECT_FALSE(listener.IsPortUsable());
  EXPECT_EQ(NetConnection::LastSocketError(), EADDRINUSE);
  uint8_t b;
  EXPECT_EQ(listener.Read(&b, 1, 0), IConnection::kReadError);

  // Other failures leave the port usable; the same listener opens again.
  context.host = "";
  EXPECT_FALSE(listener.Connect(&context, 1));
  EXPECT_TRUE(listener.IsPortUsable());
  context.host = "127.0.0.1";
  context.clientPort1 = FreeUdpPort();
  EXPECT_TRUE(listener.Connect(&context, 1));
  EXPECT_TRUE(listener.IsPortUsable());
  EXPECT_FALSE(listener.Connect(nullptr, 1));
}

TEST(UDPListener, CloseWakesABlockedReadAndTheListenerOpensAgain) {
  const uint16_t port = FreeUdpPort();
  NetContext context = UnicastContext("127.0.0.1", port);
  UDPListener listener;
  ASSERT_TRUE(listener.Connect(&context, 1));
  // A read that timed out must leave the listener open for the blocked read that follows.
  EXPECT_EQ(ReadText(listener, 200), "<timeout>");
  std::atomic<int> result{0};
  std::thread reader([&] {
    uint8_t buf[16];
    result = listener.Read(buf, sizeof buf, IConnection::kWaitForever);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = Clock::now();
  listener.Close();
  reader.join();
  EXPECT_EQ(result, IConnection::kReadError);
  EXPECT_LT(ElapsedMs(start), 1000);

  // Unlike TCPClient, where Close is final, this listener may connect again. That works on the
  // same port only if Close has released the old socket.
  ASSERT_TRUE(listener.Connect(&context, 1));  // the same port, free again
  Fd server = Bound("127.0.0.1", 0, SOCK_DGRAM);
  SendTo(server.get(), "again", "127.0.0.1", port);
  EXPECT_EQ(ReadText(listener), "again");
}

// A read that finds nothing waits the settle time for the rest of a burst, so a datagram that
// comes meanwhile is taken only when it is over; after the end of a burst it is taken at once.
// Close ends a settle at once.
TEST(UDPListener, ReadSettlesForTheRestOfABurstButNotAfterItsEnd) {
  const uint16_t port = FreeUdpPort();
  NetContext context = UnicastContext("127.0.0.1", port);
  UDPListener listener;
  ASSERT_TRUE(listener.Connect(&context, 1));
  Fd server = Bound("127.0.0.1", 0, SOCK_DGRAM);
  listener.SetReadSettle(std::chrono::milliseconds(800));
  struct Case {
    bool settle;
    long leastMs, mostMs;
  };
  // The datagram comes after about 50 ms. With a settle of 800 ms it may be returned only after
  // 700 or more; without one it must be there in under 600, a bound below the settle time so that
  // an unwanted settle shows.
  for (const Case c : {Case{true, 700, 5000}, Case{false, 0, 600}}) {
    listener.SetSettleNextRead(c.settle);
    const auto start = Clock::now();
    // The delay makes Read find an empty queue first, which is the case in which it settles.
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      SendTo(server.get(), "next", "127.0.0.1", port);
    });
    EXPECT_EQ(ReadText(listener, 5000), "next") << c.settle;
    const long took = ElapsedMs(start);
    sender.join();
    EXPECT_GE(took, c.leastMs) << c.settle;
    EXPECT_LT(took, c.mostMs) << c.settle;
  }

  // Thirty seconds of settling and no read limit: a return within one second can come only from
  // Close.
  listener.SetReadSettle(std::chrono::seconds(30));
  listener.SetSettleNextRead(true);
  std::atomic<int> result{0};
  std::thread reader([&] {
    uint8_t buf[16];
    result = listener.Read(buf, sizeof buf, IConnection::kWaitForever);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = Clock::now();
  listener.Close();
  reader.join();
  EXPECT_EQ(result, IConnection::kReadError);
  EXPECT_LT(ElapsedMs(start), 1000);
}

TEST(UDPListener, MulticastRefusesWhatIsNotAGroupOrAnInterface) {
  const int port = FreeUdpPort();
  struct Case {
    const char* group;
    const char* interfaceText;
    int port;
  } cases[] = {
      {"192.168.0.1", "127.0.0.1", port},                                   // not a multicast address
      {"::1", "127.0.0.1", port},         {"239.1.2.3", "10.0.0.5", port},  // no such interface here
      {"239.1.2.3", "tqnosuch0", port},   {"ff15::1", "10.0.0.5", port},
      {"239.1.2.3", "127.0.0.1", 70000},  // no such port
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.group) + " on " + k.interfaceText);
    NetContext context = MulticastContext(k.group, k.port, k.interfaceText);
    UDPListener listener;
    EXPECT_FALSE(listener.Connect(&context, 1));
  }
}

TEST(UDPListener, MulticastOnLoopbackKeepsTwoGroupsOnOnePortApart) {
  for (const char* interfaceText : {"127.0.0.1", "lo"}) {
    SCOPED_TRACE(interfaceText);
    // The sender is tied to the loopback index, so its datagrams do not follow the machine's
    // multicast route to a real network.
    ExpectGroupsKeptApart("239.255.77.1", "239.255.77.2", interfaceText, if_nametoindex("lo"));
  }
}

TEST(UDPListener, MulticastJoinsOnTheChosenInterfaceInAnIsolatedNetwork) {
  IsolatedNetwork network;
  // Must come before Run, which needs the namespaces to exist.
  if (!network.WhyNot().empty()) GTEST_SKIP() << network.WhyNot();
  network.Run([] {
    // Looked up inside Run, because interface names and indexes belong to a namespace; outside it
    // tq0 would normally not be found and give 0.
    const unsigned tq0 = if_nametoindex("tq0");
    ASSERT_NE(tq0, 0u);
    // "default" leaves the interface to the routes; an IPv6 join also takes the interface by
    // its IPv4 address or by name.
    ExpectGroupsKeptApart("239.1.2.3", "239.1.2.4", "default", tq0);
    for (const char* interfaceText : {"", "default", "tq0", "10.99.0.1", "fd00:99::1"}) {
      SCOPED_TRACE(interfaceText);
      ExpectGroupsKeptApart("ff15::1", "ff15::2", interfaceText, tq0);
    }
  });
}
