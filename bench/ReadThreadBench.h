#pragma once
// Shared by the benchmarks that run a real read thread over a scripted reader: the heap
// allocation counter, a reader that serves packets until its script ends and then blocks until
// Close, and a session thread that ignores what it is sent.
//
// The counter replaces the global allocation functions, so this header goes into exactly one
// file of a program (each benchmark is one).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "session/IMediaReader.h"
#include "session/MainThread.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// g++ takes free() of a new'd pointer for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Heap allocations in this process so far.
uint64_t AllocationCount() { return g_allocations.load(); }

// The reader's side that is not about packets: always playing, Close ends WaitForClose.
class ScriptedReader : public IMediaReader {
 public:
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
  void StartReading() override {}

 protected:
  // For ReceivePacket once the script is done: blocks until Close, then the read error.
  int32_t WaitForClose() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return closed_; });
    return -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class NullOwner : public MainThread {
 public:
  ~NullOwner() override { Shutdown(); }

 protected:
  HRESULT HandleCommand(CommandItem*) override { return S_OK; }
  HRESULT HandleRequest(Request*) override { return S_OK; }
};

}  // namespace
