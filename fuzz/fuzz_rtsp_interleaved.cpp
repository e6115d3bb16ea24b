// The control connection's reader over a stream whose read sizes come from the input: responses,
// server requests and "$" frames mixed, read by the send path, the packet path and the control
// reader of a UDP session in turn, with some answers awaited and the rest dropped.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AllocationCap.h"
#include "net/IConnection.h"
#include "rtp/RTPPacket.h"
#include "rtsp/RTSPParser.h"
#include "rtsp/RTSPResponse.h"

// The first byte: read sizes to follow (low 3 bits), fault injection (bit 3: a 64-bit mask of
// allocations to refuse follows the sizes), time (bit 4: each read takes 0 to 1200 ms of the
// parser's clock, by its size byte, and a read at the end of the input its whole time-out).
namespace {

using SteadyClock = std::chrono::steady_clock;

class Script : public IConnection {
 public:
  Script(const uint8_t* data, size_t size, const uint8_t* sizes, size_t nSizes, bool timed)
      : data_(data), size_(size), sizes_(sizes), nSizes_(nSizes), timed_(timed) {}
  bool Connect(NetContext*, unsigned) override { return true; }
  int Read(uint8_t* b, unsigned n, unsigned timeoutMs) override { return Next(b, n, timeoutMs); }
  int ReadStream(uint8_t* b, unsigned n, unsigned timeoutMs) override { return Next(b, n, timeoutMs); }
  int Write(const uint8_t*, unsigned n) override { return static_cast<int>(n); }
  void Close() override {}
  bool SetPaused(bool) override { return true; }
  bool AuthenticateURL(const std::string&, std::string&, std::string&) override { return false; }
  void SetMediaMode(const unsigned&) override {}
  bool AtEnd() const { return pos_ >= size_; }
  static SteadyClock::time_point Now(void* self) { return static_cast<Script*>(self)->now_; }

 private:
  int Next(uint8_t* b, unsigned n, unsigned timeoutMs) {
    if (pos_ >= size_) {
      if (timed_ && timeoutMs != kWaitForever) now_ += std::chrono::milliseconds(timeoutMs);
      return kReadTimeout;
    }
    const uint8_t sizeByte = nSizes_ ? sizes_[turn_++ % nSizes_] : 0;
    if (timed_) now_ += std::chrono::milliseconds(sizeByte % 5 * 300);
    size_t want = nSizes_ ? sizeByte * 8 + 1 : size_;
    want = std::min({want, static_cast<size_t>(n), size_ - pos_});
    std::memcpy(b, data_ + pos_, want);
    pos_ += want;
    return static_cast<int>(want);
  }
  const uint8_t* data_;
  size_t size_, pos_ = 0;
  const uint8_t* sizes_;
  size_t nSizes_, turn_ = 0;
  const bool timed_;
  SteadyClock::time_point now_ = SteadyClock::now();
};

class Sink : public IRTCPSink {
 public:
  explicit Sink(int32_t echo) : echo_(echo) {}
  bool OnRtcpPacket(const uint8_t* data, size_t length, unsigned mode) override {
    // Only the three modes given channels in the entry point below may turn up here.
    if (mode != 1 && mode != 2 && mode != 4) abort();
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = sum + data[i];  // every byte must be initialised
    return length > 0 && data[0] == 0xFF;
  }
  int32_t LastSentRtcpLength() const override { return echo_; }

 private:
  int32_t echo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t nSizes = data[0] % 8;
  const bool faults = (data[0] & 0x08) != 0;
  const bool timed = (data[0] & 0x10) != 0;
  const int32_t echo = data[1] * 4;
  const size_t head = 2 + nSizes + (faults ? 8 : 0);
  if (size < head) return 0;
  uint64_t failMask = 0;
  if (faults) std::memcpy(&failMask, data + 2 + nSizes, 8);
  AllocationCap cap(failMask);
  Sink sink(echo);
  RTSPParser::Limits limits;
  limits.framing.maxLineBytes = 512;
  limits.framing.maxHeaderBytes = 4096;
  limits.framing.maxBodyBytes = 8192;
  RTSPParser parser(&sink, limits);
  parser.SetChannelIds(1, 0, 1);
  parser.SetChannelIds(2, 2, 3);
  parser.SetChannelIds(4, 4, 5);
  Script conn(data + head, size - head, data + 2, nSizes, timed);
  if (timed) parser.SetStreamClock(&Script::Now, &conn);
  // Reused across reads, as the RTSP handler keeps them.
  std::vector<uint8_t> frame;
  RTPPacket rtp;
  for (int turn = 0; turn < 10000; ++turn) {
    int32_t result;
    if (turn % 5 == 0) {
      bool timedOut = false;
      auto r = parser.ReadResponse(conn, turn, 1000, timedOut);
      if (r && r->GetCSeq() != turn) abort();
      result = r ? 1 : (timedOut ? IConnection::kReadTimeout : IConnection::kReadError);
    } else if (turn % 7 == 3) {
      // The control reader of a UDP session: messages only, frames passed over.
      result = parser.ReadMessage(conn, 1000);
      if (result != 1 && result != IConnection::kReadTimeout && result != IConnection::kReadError) abort();
    } else {
      // An answer in the media is queued only for a request that awaits it.
      if (turn % 5 == 1) parser.ExpectResponse(turn, 1000);
      std::vector<uint8_t>& packet = frame;
      unsigned mode = 0;
      bool bye = false;
      result = parser.ReadPacket(conn, 1000, 1000, packet, mode, bye);
      if (result > 0 && (static_cast<size_t>(result) != packet.size() || result > 65535)) abort();
      if ((result > 0 || result == RTSPParser::kFrameDropped) && mode != 1 && mode != 2 && mode != 4) abort();
      // Only a refused allocation drops a frame: the cap is far above any frame.
      if (result == RTSPParser::kFrameDropped && !faults) abort();
      // Into a packet as the handler does: whole, or not at all.
      if (result > 0 && rtp.Assign(packet.data(), result) && rtp.GetLength() != result) abort();
    }
    if (parser.TakeReplies().size() > limits.maxQueuedReplies) abort();
    if (auto r = parser.WaitForResponse(turn, 0); r && r->GetCSeq() != turn) abort();
    if (parser.LastError() != rtsp::FramingError::kNone) break;
    if (result < 0 && conn.AtEnd()) break;
  }
  return 0;
}
