#pragma once
// A thread that runs one body, Process(), once or in a loop, can be paused and resumed, and
// posts a completion command to an owning MainThread when it ends.
//
// The thread is never killed: Stop signals it and waits. Process must return within a bounded
// time, or be cut short by its owner (close the reader it blocks in, or wait on StopEvent()).
// A derived class stops the thread in its own destructor (Stop, or Shutdown), so that Process
// never runs on a half-destroyed object. The owner must outlive the worker's thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/win/Event.h"
#include "platform/win/Types.h"
#include "session/CommandItem.h"
#include "session/ThreadClock.h"
#include "session/ThreadState.h"

class MainThread;

class WorkerThread {
 public:
  static constexpr DWORD kDefaultIntervalMs = 50;
  static constexpr DWORD kDefaultTimeoutMs = 120000;

  WorkerThread() = default;
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Created -> Starting: 0; otherwise 1.
  virtual HRESULT Claim();
  // Runs Process once. The worker owns completion from here on and posts it to owner when the
  // body ends. 0 when started; 1 when a thread still runs (completion is destroyed); E_FAIL when
  // destroyed (completion is destroyed) or no thread could be made. The priority is accepted
  // and not applied.
  virtual HRESULT StartOnce(MainThread* owner, CommandItem* completion, int32_t priority);
  // Runs Process every intervalMs until it fails or the worker is stopped; otherwise as StartOnce.
  virtual HRESULT StartLoop(DWORD intervalMs, MainThread* owner, CommandItem* completion, int32_t priority);
  // INFINITE means the default time-out. 1 when the thread did not stop within the time-out (it
  // was waited for all the same) or there was no thread, else 0.
  virtual HRESULT Stop(DWORD timeoutMs = INFINITE);
  // Only while Running: asks for a pause at the end of the turn and waits for it. 0, or 1 when
  // nothing was done.
  virtual HRESULT Pause();
  // Asks for a pause without waiting. 0, or 1 when destroyed.
  virtual HRESULT PauseAsync();
  // 0 when Running or Paused, else E_FAIL.
  virtual HRESULT Resume();
  virtual ThreadState GetState() const;
  // Advances the clock by the system ticks since the last update. Returns 0.
  virtual HRESULT UpdateTime();

 protected:
  // The work of one turn; a negative result ends the loop.
  virtual HRESULT Process() = 0;

 public:
  HRESULT StartOnce(MainThread* owner, std::unique_ptr<CommandItem> completion, int32_t priority);
  HRESULT StartLoop(DWORD intervalMs, MainThread* owner, std::unique_ptr<CommandItem> completion, int32_t priority);
  uint64_t GetTime() const { return clock_.Get(); }

 protected:
  // Marks the worker destroyed (it will not post its completion) and stops it, waiting without
  // limit; a derived destructor may call it first.
  void Shutdown();
  // The completion command while the worker owns it (null once posted): Process may record
  // its outcome there.
  CommandItem* Completion() const { return completion_; }
  // Signalled by Stop; a Process that waits may wait for it as well.
  Event& StopEvent() { return stop_; }

 private:
  HRESULT StartBody(bool loop, DWORD intervalMs, MainThread* owner, CommandItem* completion);
  HRESULT StopLocked(DWORD timeoutMs);
  void SignalStop();
  void LoopBody();
  void OnceBody();
  HRESULT GuardedProcess();
  void PostCompletion();
  bool IsOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }

  std::atomic<bool> destroyed_{false};
  std::atomic<ThreadState> state_{ThreadState::Created};
  DWORD intervalMs_ = kDefaultIntervalMs;
  ThreadClock clock_;

  // Written by the start operations before the thread exists, used by the thread, and touched
  // again only after it has been joined.
  MainThread* owner_ = nullptr;
  CommandItem* completion_ = nullptr;

  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};

  Event stop_{true, false};
  Event resume_{false, false};
  Event pauseRequest_{false, false};
  Event paused_{true, false};
  Event exited_{true, true};  // set while no thread body runs

  std::mutex lock_;
};
