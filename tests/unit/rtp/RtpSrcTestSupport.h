#pragma once
// The media-source and read-thread rig: a plain source (one RTP packet = one frame), sender
// reports, a scripted media reader and an owner thread that catches the completion Report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "RtpTestSupport.h"
#include "platform/dshow/Uuids.h"
#include "rtp/ISenderReports.h"
#include "rtp/RTPSrc.h"
#include "session/IMediaReader.h"
#include "session/MainThread.h"
#include "session/Report.h"

namespace rtptest {

constexpr uint32_t kLongMs = 10000;  // a bound only a broken build reaches

// Polls until pred holds or kLongMs passed.
inline bool WaitUntil(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLongMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One packet's payload is one frame; its media types are one "video/MJPG" and one
// "video/H264" alternative (enough to drive the machinery).
class PacketFrameSrc : public RTPSrc {
 public:
  explicit PacketFrameSrc(int32_t mode = kMediaModeVideo, uint32_t clockRate = 90000, ISenderReports* reports = nullptr)
      : RTPSrc(mode, clockRate, reports) {}
  PacketFrameSrc(const SubSessionDesc& desc, ISenderReports* reports)
      : RTPSrc(desc.mediaMode, desc.clockRate, reports) {}

  int32_t GetCodec() override { return codec; }

  bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) override {
    for (;;) {
      std::unique_ptr<RTPPacket> p = NextPacket();
      if (!p) return false;
      const std::span<const uint8_t> payload = p->GetPayload();
      if (payload.size() > buffer.size()) {
        DropOversizeFrame(payload.size(), buffer.size());
        FreePacket(std::move(p));
        continue;
      }
      std::memcpy(buffer.data(), payload.data(), payload.size());
      frame.size = payload.size();
      frame.time = p->GetPresentationTime();
      frame.syncPoint = true;
      frame.discontinuity = TakeLost(p.get());
      {
        std::lock_guard<std::mutex> hold(seen_);
        seqs.push_back(p->GetSequenceNumber());
        ssrcs.push_back(p->GetSsrc());
      }
      FreePacket(std::move(p));
      return frame.size > 0;
    }
  }

  std::vector<uint16_t> Seqs() {
    std::lock_guard<std::mutex> hold(seen_);
    return seqs;
  }
  std::vector<uint32_t> Ssrcs() {
    std::lock_guard<std::mutex> hold(seen_);
    return ssrcs;
  }

  int32_t codec = 4;
  int32_t failFill = -1;  // index whose FillMediaType fails

 protected:
  int32_t GetMediaTypeCount() override { return 2; }
  HRESULT FillMediaType(int32_t index, CMediaType& mt) override {
    if (index == failFill) return E_OUTOFMEMORY;
    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(index == 0 ? &MEDIASUBTYPE_MJPG : &MEDIASUBTYPE_H264);
    mt.SetFormatType(&FORMAT_VideoInfo);
    return S_OK;
  }

 private:
  std::mutex seen_;
  std::vector<uint16_t> seqs;
  std::vector<uint32_t> ssrcs;
};

// The parsed packet a read thread would hand over.
inline std::unique_ptr<RTPPacket> PacketOf(const Fields& f) {
  auto p = Packet(Bytes(f));
  EXPECT_TRUE(p->ParseHeader());
  return p;
}

class FakeReports : public ISenderReports {
 public:
  bool GetLatestSenderReport(int32_t mode, uint32_t& rtpTime, int64_t& ntpTime) override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++queries;
    lastMode = mode;
    if (!have) return false;
    rtpTime = this->rtpTime;
    ntpTime = this->ntpTime;
    return true;
  }
  void Set(uint32_t rtp, int64_t ntp) {
    std::lock_guard<std::mutex> hold(mutex_);
    have = true;
    rtpTime = rtp;
    ntpTime = ntp;
  }
  int Queries() {
    std::lock_guard<std::mutex> hold(mutex_);
    return queries;
  }

  int32_t lastMode = 0;

 private:
  std::mutex mutex_;
  bool have = false;
  uint32_t rtpTime = 0;
  int64_t ntpTime = 0;
  int queries = 0;
};

// A media reader that plays a script: each ReceivePacket takes the next step. Once the script
// is done it blocks until Close and then fails, as a closed socket does.
class ScriptedReader : public IMediaReader {
 public:
  struct Step {
    int32_t result = 0;          // used when bytes is empty
    std::vector<uint8_t> bytes;  // a datagram
    int32_t mode = 0;            // reported mode; 0 keeps the caller's
  };

  void Add(int32_t result) { Push({result, {}, 0}); }
  void AddPacket(const Fields& f, int32_t mode = 0) { Push({0, Bytes(f), mode}); }
  void AddBytes(std::vector<uint8_t> bytes, int32_t mode = 0) { Push({0, std::move(bytes), mode}); }

  HRESULT InitStream(int32_t) override { return S_OK; }
  HRESULT Close() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    return 0;
  }
  HRESULT Play(int64_t, int64_t) override { return S_OK; }
  HRESULT Pause() override { return S_OK; }
  bool IsPlaying() override { return true; }
  void StartReading() override { ++startReading; }
  int32_t ReceivePacket(RTPPacket& packet, int32_t, int32_t& mode) override {
    Step step;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++reads_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || !steps_.empty(); });
      if (steps_.empty()) return -1;
      step = std::move(steps_.front());
      steps_.pop_front();
    }
    if (step.bytes.empty()) return step.result;
    const int32_t n = static_cast<int32_t>(step.bytes.size());
    if (step.mode != 0) mode = step.mode;
    // As the session's readers copy a datagram in.
    if (!packet.Assign(step.bytes.data(), n)) return RTPPacket::kReadNoMemory;
    return n;
  }
  // True once the reader waits with its script used up.
  bool Drained() {
    std::lock_guard<std::mutex> hold(mutex_);
    return steps_.empty();
  }
  int Reads() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reads_;
  }

  std::atomic<int> startReading{0};

 private:
  void Push(Step s) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      steps_.push_back(std::move(s));
    }
    cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  bool closed_ = false;
  int reads_ = 0;
};

// A started thread that keeps the result of every Report posted to it.
class ReportOwner : public MainThread {
 public:
  ReportOwner() { Start(); }
  ~ReportOwner() override { Shutdown(); }

  // The results in arrival order.
  std::vector<HRESULT> Results() {
    std::lock_guard<std::mutex> hold(mutex_);
    return results_;
  }
  bool WaitReports(size_t n) {
    return WaitUntil([&] { return Results().size() >= n; });
  }

 protected:
  HRESULT HandleCommand(CommandItem* cmd) override {
    if (cmd->kind == kReportKind) {
      std::lock_guard<std::mutex> hold(mutex_);
      results_.push_back(static_cast<Report*>(cmd)->result);
    }
    return S_OK;
  }
  HRESULT HandleRequest(Request*) override { return S_OK; }

 private:
  std::mutex mutex_;
  std::vector<HRESULT> results_;
};

}  // namespace rtptest
