// The control connection's reader over a stream whose read sizes come from the input: responses,
// server requests and "$" frames mixed, read by the send path, the packet path and the control
// reader of a UDP session in turn, with some answers awaited and the rest dropped.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/IConnection.h"
#include "rtsp/RTSPParser.h"
#include "rtsp/RTSPResponse.h"

namespace {

class Script : public IConnection {
 public:
  Script(const uint8_t* data, size_t size, const uint8_t* sizes, size_t nSizes)
      : data_(data), size_(size), sizes_(sizes), nSizes_(nSizes) {}
  bool Connect(NetContext*, unsigned) override { return true; }
  int Read(uint8_t* b, unsigned n, unsigned) override { return Next(b, n); }
  int ReadStream(uint8_t* b, unsigned n, unsigned) override { return Next(b, n); }
  int Write(const uint8_t*, unsigned n) override { return static_cast<int>(n); }
  void Close() override {}
  bool SetPaused(bool) override { return true; }
  bool AuthenticateURL(const std::string&, std::string&, std::string&) override { return false; }
  void SetMediaMode(const unsigned&) override {}
  bool AtEnd() const { return pos_ >= size_; }

 private:
  int Next(uint8_t* b, unsigned n) {
    if (pos_ >= size_) return kReadTimeout;
    size_t want = nSizes_ ? sizes_[turn_++ % nSizes_] * 8 + 1 : size_;
    want = std::min({want, static_cast<size_t>(n), size_ - pos_});
    std::memcpy(b, data_ + pos_, want);
    pos_ += want;
    return static_cast<int>(want);
  }
  const uint8_t* data_;
  size_t size_, pos_ = 0;
  const uint8_t* sizes_;
  size_t nSizes_, turn_ = 0;
};

class Sink : public IRTCPSink {
 public:
  explicit Sink(int32_t echo) : echo_(echo) {}
  bool OnRtcpPacket(const uint8_t* data, size_t length, unsigned mode) override {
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
  const int32_t echo = data[1] * 4;
  if (size < 2 + nSizes) return 0;
  Sink sink(echo);
  RTSPParser::Limits limits;
  limits.framing.maxLineBytes = 512;
  limits.framing.maxHeaderBytes = 4096;
  limits.framing.maxBodyBytes = 8192;
  RTSPParser parser(&sink, limits);
  parser.SetChannelIds(1, 0, 1);
  parser.SetChannelIds(2, 2, 3);
  parser.SetChannelIds(4, 4, 5);
  Script conn(data + 2 + nSizes, size - 2 - nSizes, data + 2, nSizes);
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
      std::vector<uint8_t> packet;
      unsigned mode = 0;
      bool bye = false;
      result = parser.ReadPacket(conn, 1000, 1000, packet, mode, bye);
      if (result > 0 && (static_cast<size_t>(result) != packet.size() || result > 65535)) abort();
      if (result > 0 && mode != 1 && mode != 2 && mode != 4) abort();
    }
    if (parser.TakeReplies().size() > limits.maxQueuedReplies) abort();
    if (auto r = parser.WaitForResponse(turn, 0); r && r->GetCSeq() != turn) abort();
    if (parser.LastError() != rtsp::FramingError::kNone) break;
    if (result < 0 && conn.AtEnd()) break;
  }
  return 0;
}
