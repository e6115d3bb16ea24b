#pragma once
// The receive loop of one packet stream: takes a spare packet, lets the session's media reader
// fill it and hands it to the media source of its stream. One per UDP stream, or one for all
// streams of an interleaved connection (mode 15), where the reader reports each packet's stream.
//
// The loop never sleeps of its own: it blocks only inside the reader. A packet that arrives but
// does not parse, or that no buffer could grow for, is dropped and counted; only reader errors
// and time-outs end the loop, and the completion Report the session passed to Start then says
// why (its result stays 0 for an orderly exit after MarkStopping):
//   0x80040200 read error, 0x80040201 time-out after data, 0x80040202 time-out before any data.
//
// The sources must outlive the thread; they are registered before Start and not changed while
// the loop runs. The thread's packet pool is shared with them.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/com/HResult.h"
#include "rtp/PacketPool.h"
#include "session/IMediaReader.h"
#include "session/IReadThread.h"
#include "session/WorkerThread.h"

class MainThread;
class RTPSrc;

struct ReadThreadCounters {
  uint64_t packets = 0;    // read and handed to a source
  uint64_t malformed = 0;  // read, but the header did not parse: dropped
  uint64_t unrouted = 0;   // of a stream without a registered source: dropped
  uint64_t noMemory = 0;   // arrived, but no buffer could grow for it: dropped
};

class RTPReadThread final : public WorkerThread, public IReadThread {
 public:
  // The reader and the owner outlive the thread.
  RTPReadThread(IMediaReader& reader, int32_t mediaMode, MainThread& owner);
  // Stops the loop (the reader must have been closed, or its receive time-out bounds the wait)
  // and detaches the pool from every source.
  ~RTPReadThread() override;

  // IReadThread. The source must be an RTPSrc; anything else is refused with a log line.
  void AddMediaSource(int32_t mode, ISessionSource& source) override;
  void AddMediaSource(int32_t mode, RTPSrc& source);
  // Unless the loop runs: the reader's StartReading, then the loop (no interval) with the
  // completion posted to the owner when it ends. While it runs the completion is destroyed and
  // 0 returned.
  HRESULT Start(std::unique_ptr<CommandItem> completion) override;
  HRESULT MarkStopping() override;

  HRESULT Stop(DWORD timeoutMs = INFINITE) override;

  int32_t GetMediaMode() const { return mode_; }
  const PacketPool& GetPool() const { return *pool_; }
  ReadThreadCounters GetCounters() const;

 protected:
  // One receive step; negative ends the loop.
  HRESULT Process() override;

 private:
  void SetResult(HRESULT code);
  RTPSrc* SourceOf(int32_t mode) const;

  IMediaReader& reader_;
  const int32_t mode_;
  MainThread& owner_;
  std::map<int32_t, RTPSrc*> sources_;
  std::shared_ptr<PacketPool> pool_;
  bool dataReceived_ = false;  // loop only
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> packets_{0};
  std::atomic<uint64_t> malformed_{0};
  std::atomic<uint64_t> unrouted_{0};
  std::atomic<uint64_t> noMemory_{0};
};
