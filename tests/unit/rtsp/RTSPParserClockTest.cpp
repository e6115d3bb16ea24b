// The parser's stream deadlines on a clock the test drives: a frame whose bytes trickle in must
// be complete within its deadline, counted on that clock, whatever each read takes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "net/IConnection.h"
#include "rtsp/RTSPParser.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// One byte a read, each read taking `perRead` of the test's clock.
class Trickle : public IConnection {
 public:
  Trickle(std::string bytes, std::chrono::milliseconds perRead) : bytes_(std::move(bytes)), perRead_(perRead) {}
  static SteadyClock::time_point Now(void* self) { return static_cast<Trickle*>(self)->now_; }
  void SetPerRead(std::chrono::milliseconds perRead) { perRead_ = perRead; }

  bool Connect(NetContext*, unsigned) override { return true; }
  int Read(uint8_t* b, unsigned n, unsigned t) override { return ReadStream(b, n, t); }
  int ReadStream(uint8_t* b, unsigned n, unsigned timeoutMs) override {
    if (at_ >= bytes_.size() || n == 0) {
      now_ += std::chrono::milliseconds(timeoutMs);
      return kReadTimeout;
    }
    now_ += perRead_;
    b[0] = static_cast<uint8_t>(bytes_[at_++]);
    return 1;
  }
  int Write(const uint8_t*, unsigned n) override { return static_cast<int>(n); }
  void Close() override {}
  bool SetPaused(bool) override { return true; }
  bool AuthenticateURL(const std::string&, std::string&, std::string&) override { return false; }
  void SetMediaMode(const unsigned&) override {}

 private:
  std::string bytes_;
  size_t at_ = 0;
  std::chrono::milliseconds perRead_;
  // Far from the steady clock's now, so that a deadline read from the wrong clock shows.
  SteadyClock::time_point now_ = SteadyClock::now() + std::chrono::hours(1000);
};

std::string Frame(char channel, size_t size, char fill) {
  return std::string{'$', channel, static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)} +
         std::string(size, fill);
}

TEST(RTSPParserClock, AFrameMustBeCompleteWithinItsDeadlineOnTheStreamClock) {
  struct Case {
    const char* what;
    int perReadMs;
    int32_t first;  // the first frame's result
  };
  const Case cases[] = {
      {"10 bytes in 500 ms: within the deadline of 1000 ms", 50, 10},
      {"10 bytes in 3000 ms: past it", 300, IConnection::kReadTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTSPParser parser(nullptr);
    parser.SetChannelIds(1, 0, 1);
    Trickle stream(Frame(0, 10, 'a') + Frame(0, 3, 'b'), std::chrono::milliseconds(c.perReadMs));
    parser.SetStreamClock(&Trickle::Now, &stream);
    std::vector<uint8_t> packet;
    unsigned mode = 0;
    bool bye = false;
    EXPECT_EQ(parser.ReadPacket(stream, 5000, 1000, packet, mode, bye), c.first);
    if (c.first > 0) {
      EXPECT_EQ(packet, std::vector<uint8_t>(10, 'a'));
    }
    // The rest of a frame that ran out of time is passed over; the next one is read whole.
    stream.SetPerRead(std::chrono::milliseconds(0));
    ASSERT_EQ(parser.ReadPacket(stream, 5000, 1000, packet, mode, bye), 3);
    EXPECT_EQ(packet, std::vector<uint8_t>(3, 'b'));
    EXPECT_EQ(parser.ReadPacket(stream, 5000, 1000, packet, mode, bye), IConnection::kReadTimeout);
  }
}

}  // namespace
