#pragma once
// Small fixtures shared by the thread and queue tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/win/Tick.h"
#include "session/CommandItem.h"
#include "session/MainThread.h"
#include "session/Report.h"
#include "session/Request.h"

namespace session_test {

constexpr int32_t kProbeKind = 1;
constexpr DWORD kLongMs = 10000;  // a bound that only a broken build reaches

// An ordinary command that tells its id and counts its destruction.
struct Probe : CommandItem {
  Probe(int id, int32_t priority, std::atomic<int>* destroyed = nullptr)
      : CommandItem(kProbeKind, priority), id(id), destroyed(destroyed) {}
  ~Probe() override {
    if (destroyed) ++*destroyed;
  }
  HRESULT CanQueue() override {
    if (throwOnQueue) throw std::runtime_error("refused by throwing");
    return canQueue;
  }
  int id;
  std::atomic<int>* destroyed;
  HRESULT canQueue = S_OK;
  bool throwOnQueue = false;
};

// What a test records for a command: a probe's id, else the code, else the kind.
inline int IdOf(const CommandItem& cmd) {
  if (const auto* probe = dynamic_cast<const Probe*>(&cmd)) return probe->id;
  int32_t code = 0;
  return GetCommandCode(cmd, code) ? code : cmd.kind;
}

inline bool WaitUntil(const std::function<bool()>& done, DWORD ms = kLongMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A MainThread whose handlers record what ran and call the hooks a test sets before Start.
class TestThread : public MainThread {
 public:
  ~TestThread() override { Shutdown(); }

  std::function<void(CommandItem&)> onCommand;
  std::function<void(Request&)> onRequest;
  std::function<HRESULT()> onStart;
  std::function<void(TestThread&)> onExit;

  std::vector<int> Ran() const {
    std::lock_guard g(m_);
    return ran_;
  }
  bool WaitRan(size_t n, DWORD ms = kLongMs) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return ran_.size() >= n; });
  }
  // Waits until the loop has turned `more` times from now.
  bool WaitTurns(int more) {
    const int target = ticks_.load() + more;
    return WaitUntil([&] { return ticks_.load() >= target; });
  }
  size_t QueueSize() { return Queue().Size(); }
  bool StopRequested() { return StopEvent().IsSet(); }
  std::atomic<bool> exited{false};

 protected:
  HRESULT HandleCommand(CommandItem* cmd) override {
    if (onCommand) onCommand(*cmd);
    Record(IdOf(*cmd));
    return S_OK;
  }
  HRESULT HandleRequest(Request* request) override {
    if (onRequest) {
      onRequest(*request);
    } else {
      request->SetResult(S_OK);
    }
    Record(request->code);
    return S_OK;
  }
  int32_t OnTick(uint64_t) override {
    ++ticks_;
    return 0;
  }
  HRESULT OnThreadStart() override { return onStart ? onStart() : S_OK; }
  HRESULT OnThreadExit() override {
    if (onExit) onExit(*this);
    exited = true;
    return S_OK;
  }

 private:
  void Record(int id) {
    std::lock_guard g(m_);
    ran_.push_back(id);
    cv_.notify_all();
  }
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<int> ran_;
  std::atomic<int> ticks_{0};
};

// Replaces the system tick counter while it lives; create it before the threads it drives.
class FakeTick {
 public:
  explicit FakeTick(DWORD start) {
    now_ = start;
    SetTickSource(&Read);
  }
  ~FakeTick() { SetTickSource(nullptr); }
  static void Set(DWORD t) { now_ = t; }
  static void Advance(DWORD ms) { now_ += ms; }

 private:
  static DWORD Read() { return now_.load(); }
  static inline std::atomic<DWORD> now_{0};
};

}  // namespace session_test
