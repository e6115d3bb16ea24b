/*
 * Drives TCPClient over real loopback sockets and judges it by return codes, LastSocketError and
 * elapsed time. Connected supplies a client with the accepted server end for the transfer tests,
 * and Unanswered supplies a port where a connect stays pending. Where a wait is expected to run
 * out, a lower time bound shows that the call really waited and a loose upper bound that it ended
 * by itself. The tests that need their own hosts file or resolver run their body in a forked child
 * through InPrivateSystem; the child reports by exit code, and the gtest checks on that code stay
 * in the parent.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "NetTestSupport.h"
#include "net/NetContext.h"
#include "net/TCPClient.h"

using namespace nettest;
using Clock = std::chrono::steady_clock;

namespace {

// The port is an int so that a test can pass values outside 16 bits through to Connect unchanged.
NetContext ContextFor(const std::string& host, int port, uint32_t timeoutMs = 5000) {
  NetContext c;
  c.host = host;
  c.port = port;
  c.connectTimeoutMs = timeoutMs;
  return c;
}

// A listener whose accept queue is full: further SYNs are dropped, so a connect hangs.
struct Unanswered {
  // Members are initialised in this order, and port reads the number the kernel gave to listener,
  // so listener has to come first.
  Fd listener = Listening("127.0.0.1", 0);
  std::vector<Fd> fillers;
  uint16_t port = LocalPort(listener.get());
  Unanswered() {
    // Nobody accepts here, so these attempts use up the queue. They are non-blocking and their
    // results are ignored, because the later ones are expected to stay pending.
    for (int i = 0; i < 4; ++i) {
      socklen_t len;
      sockaddr_storage to = Address("127.0.0.1", port, len);
      Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      connect(fd.get(), reinterpret_cast<sockaddr*>(&to), len);
      // Kept open for the life of the struct, so the pending attempts are not abandoned while a
      // test relies on the full queue.
      fillers.push_back(std::move(fd));
    }
    // A non-blocking connect returns before its handshake is done. The pause lets the handshakes
    // settle, so the queue is full before the test makes its own attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
};

// A connected client and the server's end of it.
struct Connected {
  Fd listener;
  TCPClient client;
  // Connect takes this by address, so it is a member and not a local of the constructor: it stays
  // in place while the test uses the client.
  NetContext context;
  Fd server;
  explicit Connected(const char* host = "127.0.0.1", uint32_t timeoutMs = 5000) : listener(Listening(host)) {
    context = ContextFor(host, LocalPort(listener.get()), timeoutMs);
    // An ASSERT macro returns from the function and cannot be used in a constructor, so a failure
    // is recorded here and the test goes on.
    EXPECT_TRUE(client.Connect(&context, 0)) << NetConnection::LastSocketError();
    // The kernel completes the handshake for a listening socket before accept is called, which is
    // why one thread can first connect and then accept.
    server = Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

}  // namespace

TEST(TCPClient, ConnectsAndReadsOverEachLoopbackFamily) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    Connected c(host);
    ASSERT_GE(c.server.get(), 0);
    EXPECT_EQ(c.client.PeerAddress(), host);
    ASSERT_EQ(send(c.server.get(), "RTSP/1.0", 8, 0), 8);
    // The buffer is larger than the 8 bytes sent: Read has to return what is there instead of
    // waiting for 64.
    uint8_t buf[64];
    EXPECT_EQ(c.client.Read(buf, sizeof buf, 2000), 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "RTSP/1.0");
    EXPECT_EQ(c.client.Write(reinterpret_cast<const uint8_t*>("OPTIONS"), 7), 7);
    EXPECT_EQ(Receive(c.server.get()), "OPTIONS");
  }
}

TEST(TCPClient, ConnectAcceptsNamesAndBracketedLiterals) {
  for (auto [host, listenOn] : {std::pair{"localhost", "127.0.0.1"}, std::pair{"[::1]", "::1"}}) {
    SCOPED_TRACE(host);
    Fd listener = Listening(listenOn);
    NetContext context = ContextFor(host, LocalPort(listener.get()));
    TCPClient client;
    EXPECT_TRUE(client.Connect(&context, 0)) << NetConnection::LastSocketError();
    EXPECT_EQ(client.PeerAddress(), listenOn);
  }
}

TEST(TCPClient, ConnectFailsCleanly) {
  // The listener's port is noted and the listener is closed at the end of the block, which leaves
  // a port number that refuses connections.
  uint16_t closedPort;
  {
    Fd gone = Listening("127.0.0.1");
    closedPort = LocalPort(gone.get());
  }
  struct Case {
    const char* name;
    const char* host;
    // 65536 + closedPort cut down to 16 bits would be closedPort itself and give ECONNREFUSED.
    // Expecting EINVAL proves that the range is checked before the value is narrowed.
    int port;
    int error;  // 0: any resolver error (a name under .invalid never resolves)
    // Tells the two kinds of error code apart: EAI_NONAME comes from the resolver, the other
    // listed codes from errno.
    bool nameUnresolved;
  } cases[] = {
      {"refused", "127.0.0.1", closedPort, ECONNREFUSED, false},
      {"port 0", "127.0.0.1", 0, EINVAL, false},
      {"port above 65535", "127.0.0.1", 65536 + closedPort, EINVAL, false},
      {"no host", "", closedPort, EAI_NONAME, true},
      {"unknown name", "cam.invalid", closedPort, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NetContext context = ContextFor(k.host, k.port);
    TCPClient client;
    auto start = Clock::now();
    EXPECT_FALSE(client.Connect(&context, 0));
    if (k.error != 0) {
      EXPECT_EQ(NetConnection::LastSocketError(), k.error);
    }
    EXPECT_EQ(client.NameUnresolved(), k.nameUnresolved);
    // The context allows 5000 ms, so ending within 2000 shows that the failure was reported at
    // once and not by the time-out.
    EXPECT_LT(ElapsedMs(start), 2000);
    uint8_t b;
    // Without a connection even a poll with time-out 0 is an error, not kReadTimeout; a caller
    // could otherwise go on polling a dead client.
    EXPECT_EQ(client.Read(&b, 1, 0), IConnection::kReadError);
  }
  TCPClient client;
  EXPECT_FALSE(client.Connect(nullptr, 0));
}

TEST(TCPClient, ConnectToAnUnansweringServerEndsAtTheTimeout) {
  Unanswered server;
  NetContext context = ContextFor("127.0.0.1", server.port, 300);
  TCPClient client;
  auto start = Clock::now();
  EXPECT_FALSE(client.Connect(&context, 0));
  EXPECT_EQ(NetConnection::LastSocketError(), ETIMEDOUT);
  // 10 ms below the 300 asked for, as slack for timer rounding.
  EXPECT_GE(ElapsedMs(start), 290);
  EXPECT_LT(ElapsedMs(start), 3000);
}

TEST(TCPClient, CloseFromAnotherThreadEndsAPendingConnectAndIsFinal) {
  Unanswered server;
  // With a limit of 60 s, nothing but the Close can explain an end within one second.
  NetContext context = ContextFor("127.0.0.1", server.port, 60000);
  TCPClient client;
  std::thread closer([&] {
    // Gives Connect time to reach its wait. If Close should still come first, the connect fails as
    // well, as the last part of this test shows for a closed client.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.Close();
  });
  auto start = Clock::now();
  EXPECT_FALSE(client.Connect(&context, 0));
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(NetConnection::LastSocketError(), ECANCELED);
  closer.join();

  // Connected once: a closed client stays closed, even towards a server that answers.
  Fd listener = Listening("127.0.0.1");
  NetContext live = ContextFor("127.0.0.1", LocalPort(listener.get()));
  EXPECT_FALSE(client.Connect(&live, 0));
}

TEST(TCPClient, ReadTellsTimeoutFromPeerCloseAndFromClose) {
  uint8_t buf[16];
  {
    Connected c;
    auto start = Clock::now();
    EXPECT_EQ(c.client.Read(buf, sizeof buf, 200), IConnection::kReadTimeout);
    EXPECT_GE(ElapsedMs(start), 190);

    // A peer that closed is an error, and stays one: a reader that loops must not spin on it.
    c.server.Reset();
    EXPECT_EQ(c.client.Read(buf, sizeof buf, 2000), IConnection::kReadError);
    start = Clock::now();
    EXPECT_EQ(c.client.Read(buf, sizeof buf, 2000), IConnection::kReadError);
    EXPECT_LT(ElapsedMs(start), 100);
  }
  {
    Connected c;
    std::atomic<int> result{0};
    auto start = Clock::now();
    // buf is shared with the reader thread, so the test leaves it alone until the join.
    std::thread reader([&] { result = c.client.Read(buf, sizeof buf, IConnection::kWaitForever); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c.client.Close();
    reader.join();
    EXPECT_EQ(result, IConnection::kReadError);
    EXPECT_LT(ElapsedMs(start), 1000);
    // A zero time-out after Close still gives the error, so a polling reader learns that the
    // connection is over.
    EXPECT_EQ(c.client.Read(buf, sizeof buf, 0), IConnection::kReadError);
    EXPECT_EQ(c.client.Write(buf, 1), -1);
  }
}

TEST(TCPClient, WriteSendsEveryByteToASlowReader) {
  Connected c;
  // 8 MiB are meant to exceed what the socket buffers take at once, so Write has to go on after
  // partial sends.
  std::vector<uint8_t> data(8 << 20);
  // i * 7 alone repeats every 256 bytes and would hide blocks that changed places. The second term
  // shifts the pattern every 64 KiB: the byte at 0 is 0, the byte at 65536 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[64 * 1024];
    // Ends at the full size, after 5 s of silence or when the connection closes, so the join below
    // returns even if Write fails early.
    while (got.size() < data.size()) {
      if (!Readable(c.server.get(), 5000)) break;
      ssize_t n = recv(c.server.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  EXPECT_EQ(c.client.Write(data.data(), static_cast<unsigned>(data.size())), static_cast<int>(data.size()));
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(TCPClient, WriteFailsWithoutSignalWhenThePeerIsGoneOrStopsReading) {
  // Far more than the loopback buffers are meant to hold, so a write that nobody reads has to
  // block.
  std::vector<uint8_t> data(64 << 20, 'x');
  {
    Connected c("127.0.0.1", 300);  // the peer never reads: the write gives up after the time-out
    auto start = Clock::now();
    EXPECT_EQ(c.client.Write(data.data(), static_cast<unsigned>(data.size())), -1);
    EXPECT_EQ(NetConnection::LastSocketError(), ETIMEDOUT);
    EXPECT_GE(ElapsedMs(start), 290);
  }
  {
    Connected c;
    c.server.Reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first send may still be taken; then the reset arrives, and no SIGPIPE ends the test.
    int first = c.client.Write(data.data(), 1000);
    int second = c.client.Write(data.data(), static_cast<unsigned>(data.size()));
    EXPECT_TRUE(first == -1 || second == -1);
  }
  {
    Connected c("127.0.0.1", 60000);
    std::atomic<int> result{0};
    std::thread writer([&] { result = c.client.Write(data.data(), static_cast<unsigned>(data.size())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Started after the pause, so the limit covers just the time that Close needs to wake the
    // writer.
    auto start = Clock::now();
    c.client.Close();
    writer.join();
    EXPECT_EQ(result, -1);
    EXPECT_LT(ElapsedMs(start), 1000);
  }
}

TEST(TCPClient, ConcurrentWritesNeverInterleave) {
  Connected c;
  constexpr int kMessages = 200;
  auto writer = [&](char tag) {
    // One letter per message makes a mixed block visible.
    std::string message(3000, tag);
    for (int i = 0; i < kMessages; ++i)
      EXPECT_EQ(c.client.Write(reinterpret_cast<const uint8_t*>(message.data()), 3000), 3000);
  };
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    // Two writers with 200 messages of 3000 bytes make 1,200,000 bytes.
    while (got.size() < 2u * kMessages * 3000 && Readable(c.server.get(), 5000)) {
      ssize_t n = recv(c.server.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(100));  // keeps the writers blocking
    }
  });
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  reader.join();
  ASSERT_EQ(got.size(), 2u * kMessages * 3000);
  // With whole messages each one starts at a multiple of 3000, so a block has to consist of its
  // own first letter throughout. A single 'b' among the 'a's means that two writes were mixed.
  for (size_t i = 0; i < got.size(); i += 3000) ASSERT_EQ(got.compare(i, 3000, std::string(3000, got[i])), 0) << i;
}

// Runs body in a child process with its own mount namespace, where the given system files are
// replaced, and optionally its own network namespace with only a loopback interface. Returns the
// child's exit code (0: passed), or skips the test where namespaces are not available.
constexpr int kSkip = 77;
int InPrivateSystem(const std::vector<std::pair<const char*, std::string>>& files, bool ownNetwork,
                    const std::function<int()>& body) {
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Mounts may be shared between namespaces even after unshare. Making the whole tree private
    // keeps the bind mounts below from reaching the host.
    bool ok = unshare(CLONE_NEWNS | (ownNetwork ? CLONE_NEWNET : 0)) == 0 &&
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const auto& [target, text] : files) {
      // mkstemp writes the final name over the X's, so this is a writable array, made afresh for
      // each file.
      char path[] = "/tmp/tq-net-XXXXXX";
      int fd = mkstemp(path);
      ok = ok && fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      // The bind mount covers the target for this namespace and leaves the real file's content
      // untouched.
      ok = ok && mount(path, target, nullptr, MS_BIND, nullptr) == 0;
      // The mount refers to the file itself, not to its name, so the text stays readable at the
      // target after the name is gone.
      unlink(path);
    }
    if (ok && ownNetwork) {
      Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ifreq lo{};
      std::strcpy(lo.ifr_name, "lo");
      ok = ioctl(s.get(), SIOCGIFFLAGS, &lo) == 0;
      lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
      ok = ok && ioctl(s.get(), SIOCSIFFLAGS, &lo) == 0;
    }
    // _exit leaves out exit handlers and does not flush the stdio buffers copied from the parent,
    // whose text would otherwise appear twice.
    _exit(ok ? body() : kSkip);
  }
  int status = 0;
  // A child ended by a signal gives -1, which differs from the codes the bodies return and from
  // kSkip.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A name that gives ::1 first while the server listens on 127.0.0.1 only: every address is tried.
TEST(TCPClient, ConnectTriesEveryAddressOfAName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private hosts file";
  // Opened in the parent, yet reachable from the child, because this test asks for a private mount
  // namespace and keeps the network shared.
  Fd listener = Listening("127.0.0.1");
  const int port = LocalPort(listener.get());
  int result = InPrivateSystem({{"/etc/hosts", "::1 tqdual\n127.0.0.1 tqdual\n"}}, false, [&] {
    NetContext context = ContextFor("tqdual", port);
    TCPClient client;
    return client.Connect(&context, 0) && client.PeerAddress() == "127.0.0.1" ? 0 : 1;
  });
  if (result == kSkip) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(result, 0);
}

// A resolver that never answers (a silent name server on the loopback of a private network) must
// not hold Connect beyond its time-out, nor past a Close.
TEST(TCPClient, AHangingNameLookupIsBoundedAndEndedByClose) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private resolver";
  // tqslow is missing from the hosts file, so it has to go to the name server. The resolver's own
  // limit is one second, so the 800 ms checked below can be met only if Connect ends the wait
  // itself.
  int result = InPrivateSystem({{"/etc/hosts", "127.0.0.1 localhost\n"},
                                {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"}},
                               true, [] {
                                 // Takes queries on the DNS port and leaves them unread. Port 53
                                 // is free because the network namespace is new.
                                 Fd silent = Bound("127.0.0.1", 53, SOCK_DGRAM);
                                 if (silent.get() < 0) return kSkip;
                                 NetContext context = ContextFor("tqslow", 554, 200);
                                 TCPClient timed;
                                 auto start = Clock::now();
                                 if (timed.Connect(&context, 0) || NetConnection::LastSocketError() != ETIMEDOUT)
                                   return 1;
                                 if (ElapsedMs(start) > 800) return 2;
                                 if (!Readable(silent.get(), 0)) return 3;  // the name really went to the resolver

                                 context.connectTimeoutMs = 60000;
                                 TCPClient closed;
                                 std::thread closer([&] {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                   closed.Close();
                                 });
                                 start = Clock::now();
                                 bool connected = closed.Connect(&context, 0);
                                 // Saved straight after Connect, before the join or another call
                                 // can change it.
                                 int error = NetConnection::LastSocketError();
                                 closer.join();
                                 if (connected || error != ECANCELED) return 4;
                                 return ElapsedMs(start) > 800 ? 5 : 0;
                               });
  if (result == kSkip) GTEST_SKIP() << "no private namespaces here";
  EXPECT_EQ(result, 0);
}
