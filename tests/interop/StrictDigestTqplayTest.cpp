// tqplay against a scripted camera that checks the Digest uri strictly (no real server can be
// told to): one accepts only the Request-URI, the other only the stream path. Over UDP and
// interleaved TCP: the right password plays, a wrong one ends at once with the login error,
// and a terminal prompt (a pseudo-terminal the test types into) is answered inside the one load.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RequirePeer.h"
#include "SecretProbe.h"
#include "TestServer.h"
#include "rtsp/Authenticator.h"

#ifndef TQ_TQPLAY_PATH
#error "TQ_TQPLAY_PATH must name the built tqplay"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kUser[] = "user";
constexpr char kPassword[] = "secret";
// This path is part of every URL the camera hands out, and in the stream path mode it is also the
// exact uri a Digest answer must carry, whatever URL stands in the request line.
constexpr char kPath[] = "/stream";
// Payload type 96 and the 90000 Hz clock must agree with the packets SendFrame builds. The
// relative control "track1" is resolved against the Content-Base of the DESCRIBE reply, which
// gives the ".../stream/track1" the tests expect in SETUP.
constexpr char kSdpVideo[] =
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAFNoFB+wFqDAwNSgAAAMACAAAAwHkeKFV,aM48gA==;"
    "profile-level-id=42c014\r\n"
    "a=control:track1\r\n";

// A camera on loopback that asks for Digest credentials on every request but OPTIONS and
// accepts an answer only when its uri has the one form it wants. After PLAY it sends a small
// H.264 picture every 100 ms, over UDP or in the RTSP connection as the SETUP asked.
class StrictCamera {
 public:
  // kRequestUri wants the uri to equal the URL in the request line, so it changes from DESCRIBE to
  // SETUP to PLAY; kStreamPath wants "/stream" for all of them.
  enum class Wants { kRequestUri, kStreamPath };
  // One request as it was answered, in order of arrival. The uri is kept for refused answers too,
  // so a test can see which forms the client tried and in what order.
  struct Seen {
    std::string method;
    std::string uri;  // of the Digest answer; empty without one
    int status = 0;
  };

  // Binding to port 0 lets the kernel pick a free port, and getsockname reads it back for Url().
  // The thread starts last, when the socket and the port are ready. If the setup fails, port_
  // stays 0 and no thread exists, which is why the destructor asks joinable().
  explicit StrictCamera(Wants wants) : wants_(wants) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t length = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at stop_ between polls of at most 20 ms. The listening socket is closed only after
  // the join, because Run may still be polling it until then.
  ~StrictCamera() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + kPath; }
  // Returns a copy made under the lock, since the camera's thread may still be adding requests
  // while the test reads them.
  std::vector<Seen> Requests() {
    std::lock_guard hold(lock_);
    return seen_;
  }

 private:
  // The state of the one client being served. Close replaces it as a whole, so nothing of an
  // earlier session, such as its nonce or unread bytes, reaches the next one.
  struct Connection {
    int fd = -1;
    std::string in;
    bool playing = false;
    bool interleaved = false;
    int udp = -1;  // RTP socket (its port + 1 is held for RTCP)
    int udpRtcp = -1;
    sockaddr_in client{};
    // The first sequence number and timestamp are the ones the PLAY reply announces in RTP-Info
    // (seq=1000, rtptime=0); change both places together.
    uint16_t seq = 1000;
    uint32_t timestamp = 0;
    Clock::time_point nextFrame;
    std::string nonce;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }
  // The search key starts with a line break, so a name is found only at the start of a header line
  // and not inside a value. It matches the exact case and one space after the colon; a header that
  // is absent gives an empty string.
  static std::string Header(std::string_view request, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = request.find(key);
    if (at == std::string_view::npos) return {};
    const size_t from = at + key.size();
    return std::string(request.substr(from, request.find("\r\n", from) - from));
  }

  // One thread does everything for one client at a time: it polls the listening socket while there
  // is no client and the client's socket afterwards. Further clients wait in the listen queue. The
  // 20 ms limit on poll keeps the pictures and the stop flag from waiting on a silent client.
  void Run() {
    Connection c;
    int nonces = 0;
    while (!stop_) {
      pollfd p{c.fd < 0 ? listen_ : c.fd, POLLIN, 0};
      const int ready = poll(&p, 1, 20);
      // This stands before the test of `ready`, because a client that only receives sends nothing
      // and the pictures must go out all the same.
      if (c.fd >= 0 && c.playing && Clock::now() >= c.nextFrame) SendFrame(c);
      if (ready <= 0) continue;
      if (c.fd < 0) {
        Close(c);
        c.fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // Each accepted connection gets its own nonce ("n1", "n2"), so an answer computed for an
        // earlier connection is refused with a 401.
        c.nonce = "n" + std::to_string(++nonces);
        continue;
      }
      char chunk[4096];
      const ssize_t n = read(c.fd, chunk, sizeof chunk);
      if (n <= 0) {
        Close(c);
        continue;
      }
      c.in.append(chunk, static_cast<size_t>(n));
      // One read may bring several messages or only a piece of one. Complete messages are taken
      // off the front of c.in; an incomplete one stays there until a later read adds the rest.
      while (!c.in.empty()) {
        if (c.in[0] == '$') {  // the client's RTCP in the connection
          if (c.in.size() < 4) break;
          // An interleaved block has a four-byte head: '$', the channel and a 16-bit length with
          // the high byte first. Length bytes 0x00 0x34 give 4 + 52 = 56 bytes to drop. The casts
          // keep a byte of 0x80 or more from turning negative where char is signed.
          const size_t length = 4 + ((static_cast<uint8_t>(c.in[2]) << 8) | static_cast<uint8_t>(c.in[3]));
          if (c.in.size() < length) break;
          c.in.erase(0, length);
          continue;
        }
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // The text passed on ends at end + 2, so the last header keeps its line break and Header
        // can find the end of its value. The body starts at end + 4: with end at 100 and a
        // Content-Length of 10 the request is 114 bytes long.
        const std::string lengthText = Header(c.in.substr(0, end + 2), "Content-Length");
        const size_t total = end + 4 + (lengthText.empty() ? 0 : std::stoul(lengthText));
        if (c.in.size() < total) break;
        const std::string request = c.in.substr(0, total);
        c.in.erase(0, total);
        // Close empties c.in along with the rest, so the loop must be left here; the next pass of
        // the outer loop waits for a new client.
        if (!Answer(c, request)) {
          Close(c);
          break;
        }
      }
    }
    Close(c);
  }

  // The descriptors are closed before the assignment, which would otherwise overwrite their
  // numbers and leak them. Calling this on a connection that is already closed does no harm, since
  // descriptors of -1 are skipped.
  void Close(Connection& c) {
    for (int* fd : {&c.fd, &c.udp, &c.udpRtcp}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    c = Connection();
  }

  // Checks an Authorization header and reports its uri through `uri` even when the answer is
  // refused; without a Digest header `uri` is left as it was.
  bool Authorized(const std::string& method, const std::string& url, const std::string& authorization,
                  const std::string& nonce, std::string& uri) const {
    if (authorization.rfind("Digest ", 0) != 0) return false;
    std::map<std::string, std::string> f;
    for (const auto& [name, value] : ParseAuthParams(authorization.substr(7))) f[name] = value;
    uri = f["uri"];
    const std::string wanted = wants_ == Wants::kRequestUri ? url : kPath;
    // The hash is computed over the uri the client sent, not over the wanted one. The form of the
    // uri is compared separately below, so a correct password with the other form is still
    // refused. A parameter the client left out counts as an empty string.
    const std::string expected = Authenticator::DigestHash({Authenticator::Algorithm::kMD5, kUser, "cam", kPassword,
                                                            nonce, f["cnonce"], f["nc"], f["qop"], method, uri});
    return f["username"] == kUser && f["nonce"] == nonce && uri == wanted && f["response"] == expected;
  }

  // Answers one complete request and records it. False means the connection is to be closed: the
  // SETUP had no usable client port, or the reply could not be sent. A 401 is an ordinary reply
  // and leaves the connection open for the next try.
  bool Answer(Connection& c, const std::string& request) {
    const std::string method = request.substr(0, request.find(' '));
    const size_t urlStart = request.find(' ') + 1;
    const std::string url = request.substr(urlStart, request.find(' ', urlStart) - urlStart);
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + Header(request, "CSeq") + "\r\n";
    Seen seen{method, "", 200};
    std::string reply;
    if (method != "OPTIONS" &&
        !Authorized(method, url, Header(request, "Authorization"), c.nonce, seen.uri)) {
      seen.status = 401;
      // The challenge repeats the connection's nonce, so the client can try the other uri form on
      // the same connection with the same nonce.
      reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + Header(request, "CSeq") +
              "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"" + c.nonce + "\", qop=\"auth\"\r\n\r\n";
    } else if (method == "OPTIONS") {
      reply = head + "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n";
    } else if (method == "DESCRIBE") {
      const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=stream\r\nt=0 0\r\na=control:*\r\n" +
                              std::string(kSdpVideo);
      reply = head + "Content-Base: " + url + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
              std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    } else if (method == "SETUP") {
      const std::string transport = Header(request, "Transport");
      std::string answer;
      if (transport.find("RTP/AVP/TCP") != std::string::npos) {
        c.interleaved = true;
        answer = "RTP/AVP/TCP;unicast;interleaved=0-1";
      } else {
        const size_t at = transport.find("client_port=");
        // "client_port=" has 12 characters, and stoi stops at the dash: "client_port=5000-5001"
        // gives 5000, the port the pictures go to. The whole range is echoed in the reply.
        if (at == std::string::npos || !OpenUdp(c, std::stoi(transport.substr(at + 12)))) return false;
        sockaddr_in own{};
        socklen_t length = sizeof own;
        getsockname(c.udp, reinterpret_cast<sockaddr*>(&own), &length);
        const int port = ntohs(own.sin_port);
        answer = "RTP/AVP;unicast;" + transport.substr(at, transport.find(';', at) - at) +
                 ";server_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
      }
      reply = head + "Transport: " + answer + "\r\nSession: 12345678;timeout=60\r\n\r\n";
    } else if (method == "PLAY") {
      c.playing = true;
      // The first picture is due at once, but it is sent by Run after this reply has gone out, so
      // in the interleaved case the client reads the PLAY reply before any picture.
      c.nextFrame = Clock::now();
      reply = head + "Session: 12345678\r\nRange: npt=0.000-\r\nRTP-Info: url=" + url +
              "/track1;seq=1000;rtptime=0\r\n\r\n";
    } else {
      if (method == "TEARDOWN") c.playing = false;
      reply = head + "Session: 12345678\r\n\r\n";
    }
    {
      // The request is recorded before its reply is sent, so whatever the client does on that
      // reply, the entry is already there for Requests().
      std::lock_guard hold(lock_);
      seen_.push_back(seen);
    }
    return WriteAll(c.fd, reply);
  }

  // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns writing to a client
  // that has gone into an error; without it SIGPIPE would end the whole test process.
  static bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // An RTP socket and its RTCP neighbour, so that the client's reports find a port.
  static bool OpenUdp(Connection& c, int clientPort) {
    // The kernel picks the RTP port, and the port after it may be in use by someone else. Then
    // both sockets are closed and another pair is tried, up to 20 times.
    for (int tries = 0; tries < 20; ++tries) {
      const int rtp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = Loopback(0);
      socklen_t length = sizeof addr;
      bind(rtp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      getsockname(rtp, reinterpret_cast<sockaddr*>(&addr), &length);
      const int rtcp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in next = Loopback(ntohs(addr.sin_port) + 1);
      if (bind(rtcp, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0) {
        c.udp = rtp;
        c.udpRtcp = rtcp;
        c.client = Loopback(clientPort);
        return true;
      }
      close(rtp);
      close(rtcp);
    }
    return false;
  }

  // One picture: an IDR slice in a single NAL unit packet with the marker bit.
  void SendFrame(Connection& c) {
    uint8_t packet[12 + 8] = {0x80, 0x80 | 96};
    packet[2] = static_cast<uint8_t>(c.seq >> 8);
    packet[3] = static_cast<uint8_t>(c.seq);
    // The timestamp goes out with its high byte first: 9000 becomes 00 00 23 28.
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<uint8_t>(c.timestamp >> (24 - 8 * i));
    const uint8_t ssrc[4] = {0x12, 0x34, 0x56, 0x78};
    std::memcpy(packet + 8, ssrc, 4);
    const uint8_t idr[8] = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0x80, 0x40};
    std::memcpy(packet + 12, idr, sizeof idr);
    ++c.seq;
    // 9000 ticks of the 90000 Hz clock are the 100 ms between pictures. The due time moves on from
    // the previous due time and not from now, so a late pass does not slow the average rate.
    c.timestamp += 9000;
    c.nextFrame += 100ms;
    if (c.interleaved) {
      // Channel 0 is the one granted in the SETUP reply. The packet is 20 bytes, so its length
      // fits the low byte and the high byte is 0.
      std::string frame = {'$', 0, 0, static_cast<char>(sizeof packet)};
      frame.append(reinterpret_cast<const char*>(packet), sizeof packet);
      WriteAll(c.fd, frame);
    } else if (c.udp >= 0) {
      sendto(c.udp, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&c.client), sizeof c.client);
    }
  }

  Wants wants_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards seen_, which the camera's thread fills and the test reads. The Connection needs no
  // lock, as it lives inside Run.
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// The result of one run of tqplay. An exitCode of -1 means it was never started because the
// pseudo-terminal could not be set up; 126 and 127 come from the child when it could not open the
// terminal or execute tqplay.
struct TqplayRun {
  int exitCode = -1;
  std::string err;
  std::string terminal;  // what tqplay wrote on its terminal
  Clock::duration took{};
};

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a line of `text` is exactly `line`.
bool HasLine(const std::string& text, const std::string& line) {
  // The line break put in front lets the first line match too. The last line matches only if it
  // ends with a line break.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The last line tqplay itself wrote (-v adds the filter's log lines).
std::string LastLine(const std::string& text) {
  // Only lines that end with a line break count; text after the last one is ignored.
  std::string last;
  size_t from = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from)) {
    const std::string line = text.substr(from, end - from);
    if (!line.starts_with("TarqRTPSrcFilterEmb")) last = line;
  }
  return last;
}

// Each test has a temporary directory of its own for the registry, the output and the captured
// stdout and stderr, removed afterwards, so no setting or file passes from one test to another.
class StrictDigestTqplay : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tqplay-digest-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directory(dir_ / "registry");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // tqplay with an empty registry of its own; with `typed`, on a pseudo-terminal into which
  // each (prompt seen, text typed) pair is written in turn. Once all is typed, whileRunning is
  // called with tqplay's pid until it returns true.
  TqplayRun Tqplay(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& typed = {},
                   const std::function<bool(pid_t)>& whileRunning = {}) {
    const fs::path errFile = dir_ / "stderr";
    std::vector<std::string> env;
    // These three variables are dropped from the inherited environment, so that the settings of
    // whoever runs the tests do not reach tqplay.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("TQ_REGISTRY_DIR=") || entry.starts_with("TQ_DEBUG_OUTPUT=") ||
          entry.starts_with("TQPLAY_MODULE=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("TQ_REGISTRY_DIR=" + (dir_ / "registry").string());
    // The pointers refer into the strings of env and args, so both vectors must be complete before
    // the first pointer is taken. All of this is built before the fork: other threads, such as the
    // camera's, may hold the allocator's lock at that moment, and the child must not allocate.
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), {"-o", (dir_ / "out").string()});
    std::vector<char*> argv{const_cast<char*>(TQ_TQPLAY_PATH)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int master = -1;
    std::string slave;
    if (!typed.empty()) {
      // O_NOCTTY keeps the pseudo-terminal from becoming the test's own controlling terminal, and
      // O_CLOEXEC keeps tqplay from inheriting this end of it.
      master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return {};
      slave = ptsname(master);
    }
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      // The new session has no controlling terminal. Without `typed` it stays so, and tqplay
      // cannot reach the terminal the tests were started from and wait there for an answer.
      setsid();
      // Opened after setsid: the pseudo-terminal becomes tqplay's /dev/tty.
      if (!slave.empty() && open(slave.c_str(), O_RDWR) < 0) _exit(126);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(TQ_TQPLAY_PATH, argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    close(err);
    TqplayRun run;
    std::string pending;
    size_t next = 0;
    int status = 0;
    const auto until = start + 60s;
    // Each pass takes up to about 20 ms, in poll or in sleep. The terminal is read throughout the
    // run, since tqplay could otherwise block once the terminal's buffer is full.
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid, SIGKILL);
        // The killed process is still collected, so no zombie stays behind and status is set for
        // the exit code below.
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tqplay did not end within 60 s";
        break;
      }
      if (master >= 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
          char chunk[512];
          const ssize_t n = read(master, chunk, sizeof chunk);
          if (n > 0) {
            run.terminal.append(chunk, static_cast<size_t>(n));
            pending.append(chunk, static_cast<size_t>(n));
          }
        }
        // A prompt may arrive in pieces over several reads; pending gathers them until the whole
        // prompt is there. run.terminal keeps everything for the checks, while pending loses what
        // has been answered.
        if (next < typed.size() && pending.find(typed[next].first) != std::string::npos) {
          const std::string& text = typed[next].second;
          if (write(master, text.data(), text.size()) < 0) ADD_FAILURE() << "cannot type";
          // The next prompt is looked for after this one.
          pending.erase(0, pending.find(typed[next].first) + typed[next].first.size());
          ++next;
        }
        // Moving next one past the end marks the callback as done, so it is not called again after
        // it returned true. The callback runs only when something was typed.
        if (next == typed.size() && whileRunning && whileRunning(pid)) next = typed.size() + 1;
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    run.took = Clock::now() - start;
    if (master >= 0) close(master);
    // A process ended by a signal gives 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = ReadAll(errFile);
    return run;
  }

  // Makes one "uri status" text for each request of the method. A request without credentials has
  // an empty uri and shows as " 401", with the leading blank.
  static std::vector<std::string> Uris(const std::vector<StrictCamera::Seen>& seen, const std::string& method) {
    std::vector<std::string> uris;
    for (const auto& s : seen) {
      if (s.method == method) uris.push_back(s.uri + " " + std::to_string(s.status));
    }
    return uris;
  }

  fs::path dir_;
};

TEST_F(StrictDigestTqplay, BothStrictFormsPlayOverUdpAndTcp) {
  for (const std::string transport : {"udp", "tcp"}) {
    for (const auto wants : {StrictCamera::Wants::kRequestUri, StrictCamera::Wants::kStreamPath}) {
      const bool requestUri = wants == StrictCamera::Wants::kRequestUri;
      SCOPED_TRACE(transport + (requestUri ? " Request-URI" : " stream path"));
      StrictCamera camera(wants);
      const std::string url = camera.Url();
      const TqplayRun run = Tqplay({"--transport", transport, "-t", "1", "--timeout", "5000", "-u", kUser, "-p", kPassword, url});
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_LT(run.took, 8s);
      EXPECT_NE(run.err.find("video: "), std::string::npos) << run.err;
      // Credentials given on the command line are no news to the host.
      EXPECT_EQ(run.err.find("event 0x00002553"), std::string::npos) << run.err;
      const std::vector<StrictCamera::Seen> seen = camera.Requests();
      // The first DESCRIBE carries no credentials. The client then tries the stream path and after
      // it the Request-URI, so the camera that wants the path is satisfied one request earlier.
      const std::vector<std::string> describe =
          requestUri ? std::vector<std::string>{" 401", std::string(kPath) + " 401", url + " 200"}
                     : std::vector<std::string>{" 401", std::string(kPath) + " 200"};
      EXPECT_EQ(Uris(seen, "DESCRIBE"), describe);
      // The form found stays for the session: SETUP and PLAY are accepted at once.
      const std::string track = requestUri ? url + "/track1" : kPath;
      EXPECT_EQ(Uris(seen, "SETUP"), std::vector<std::string>{track + " 200"});
      // PLAY goes to the whole presentation, whose URL is the Content-Base with its closing slash.
      // In the path form the uri stays "/stream" for SETUP and PLAY alike.
      EXPECT_EQ(Uris(seen, "PLAY"), std::vector<std::string>{(requestUri ? url + "/" : std::string(kPath)) + " 200"});
    }
  }
}

TEST_F(StrictDigestTqplay, AWrongPasswordEndsAtOnceWithTheLoginError) {
  for (const std::string transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    StrictCamera camera(StrictCamera::Wants::kRequestUri);
    const TqplayRun run =
        Tqplay({"-v", "--transport", transport, "--timeout", "5000", "-u", kUser, "-p", "Wr0ngPassw0rd", camera.Url()});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // Well before the network time-out: nothing was waited for.
    EXPECT_LT(run.took, 4s);
    EXPECT_TRUE(HasLine(run.err, "event 0x80040909: Wrong Username or Password")) << run.err;
    EXPECT_EQ(LastLine(run.err), "tqplay: load failed: Wrong Username or Password") << run.err;
    EXPECT_EQ(run.err.find("cancelled"), std::string::npos) << run.err;
    // The run uses -v, so this covers the filter's log lines as well as tqplay's own messages.
    EXPECT_EQ(run.err.find("Wr0ngPassw0rd"), std::string::npos) << run.err;
    // Both forms once, then nobody to ask.
    EXPECT_EQ(Uris(camera.Requests(), "DESCRIBE"),
              (std::vector<std::string>{" 401", std::string(kPath) + " 401", camera.Url() + " 401"}));
  }
}

TEST_F(StrictDigestTqplay, TheTerminalPromptAnswersInsideTheOneLoad) {
  StrictCamera camera(StrictCamera::Wants::kRequestUri);
  // No -p is given, so tqplay has to ask. The empty line typed at the first prompt accepts the
  // user name shown in brackets.
  const TqplayRun run = Tqplay({"-t", "1", "--timeout", "5000", "-u", kUser, camera.Url()},
                         {{"User [user]: ", "\n"}, {"Password: ", std::string(kPassword) + "\n"}});
  EXPECT_EQ(run.exitCode, 0) << run.err << "\nterminal:\n" << run.terminal;
  EXPECT_NE(run.terminal.find("The server 127.0.0.1 at cam requires a username and password."), std::string::npos)
      << run.terminal;
  // The password is not echoed, and the host hears that the entered credentials were taken.
  EXPECT_EQ(run.terminal.find(kPassword), std::string::npos) << run.terminal;
  EXPECT_TRUE(HasLine(run.err, "event 0x00002553: (the credentials entered were accepted)")) << run.err;
  // One load: the stored user name with an empty password in both forms, then the prompt's
  // answer in both forms; no second DESCRIBE without credentials.
  const std::string url = camera.Url();
  EXPECT_EQ(Uris(camera.Requests(), "DESCRIBE"),
            (std::vector<std::string>{" 401", std::string(kPath) + " 401", url + " 401", std::string(kPath) + " 401",
                                      url + " 200"}));
}

TEST_F(StrictDigestTqplay, GivingUpAtTheTerminalPromptIsACancelNotAWrongLogin) {
  StrictCamera camera(StrictCamera::Wants::kStreamPath);
  // The byte 0x04 is Ctrl-D, which on an empty line means end of input to the terminal. No
  // password is ever entered, so the outcome must be the cancel text and not the login error.
  const TqplayRun run = Tqplay({"-v", "--timeout", "5000", "-u", kUser, camera.Url()}, {{"User [user]: ", "\x04"}});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_LT(run.took, 4s);
  EXPECT_EQ(LastLine(run.err), "tqplay: login failed: no credentials entered") << run.err;
  EXPECT_NE(run.err.find("User cancelled Login Dialog"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("0x80040909"), std::string::npos) << run.err;
}

// A password typed at the prompt is held once while tqplay plays (the filter's copy), as one
// given on the command line (TqplayTest). Against the test camera, with a fresh random password.
TEST_F(StrictDigestTqplay, APasswordTypedAtThePromptIsKeptOnce) {
  SecretProbe probe;
  ASSERT_TRUE(probe.Ok());
  const fs::path secretFile = dir_ / "pw";
  ASSERT_TRUE(probe.WritePasswordFile(secretFile.string()));
  // The server gets the password through a file, which keeps it off the command line.
  TestServer server({"--video", "h264", "--width", "160", "--height", "120", "--fps", "10", "--kbps", "64", "--auth",
                     "digest", "--user", kUser, "--password-file", secretFile.string()});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  const fs::path video = dir_ / "out" / "video.h264";
  SecretProbe::Counts playing;
  bool counted = false;
  // The scan covers tqplay's process only, so the copies this test makes to type the password do
  // not count. Those the child inherited by fork are gone once execve has replaced its memory.
  const TqplayRun run = Tqplay({"-t", "3", "-u", kUser, server.Url()},
                               {{"User [user]: ", "\n"}, {"Password: ", std::string(probe.Password()) + "\n"}},
                               [&](pid_t pid) {
                                 std::error_code ec;
                                 // A video file with data in it shows that the login is over and
                                 // pictures are arriving. Until then false asks for another call
                                 // on the next pass.
                                 if (!fs::exists(video, ec) || fs::file_size(video, ec) == 0) return false;
                                 playing = probe.Count(pid, kUser);
                                 counted = true;
                                 return true;
                               });
  std::printf("tqplay with the password typed at the prompt, while playing: %s\n", Describe(playing).c_str());
  EXPECT_EQ(run.exitCode, 0) << run.err << "\nterminal:\n" << run.terminal;
  // Without a count that took place and read some memory, the zeros in `playing` would pass the
  // checks below and prove nothing.
  ASSERT_TRUE(counted);
  EXPECT_GT(playing.scannedBytes, 0u) << Describe(playing);
  EXPECT_LE(playing.narrow, 1u) << Describe(playing);
  EXPECT_EQ(playing.wide + playing.basic, 0u) << Describe(playing);
}

}  // namespace
