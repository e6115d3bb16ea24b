#pragma once
// A thread that runs commands from its own queue, one at a time, in priority order.
//
// Derived classes supply HandleCommand and HandleRequest; those, OnTick, OnThreadStart and
// OnThreadExit run only on the thread, so they never run concurrently with each other.
//
// The thread is never killed. Stop signals it and waits for it to finish; a stop that takes
// longer than its time-out is logged and still waited for. Whatever blocks in a handler must
// therefore be bounded, or cut short by its owner (close the socket, signal StopEvent()).
//
// Locks, in the order they are taken: the control lock (Start, Stop, Pause, PauseAsync, Resume),
// the post lock (posting and flushing), the current-command lock; the queue's own lock is
// innermost. A handler may post to its own thread, but must not call the control operations or
// SendRequest on it: the thread would wait for itself.
//
// A derived class stops the thread in its own destructor (Stop, or Shutdown), so that no handler
// runs on a half-destroyed object.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/win/Event.h"
#include "platform/win/Types.h"
#include "session/CommandItem.h"
#include "session/CommandQueue.h"
#include "session/Request.h"
#include "session/ThreadClock.h"
#include "session/ThreadState.h"

class MainThread {
 public:
  static constexpr DWORD kPollIntervalMs = 20;
  // The longest the loop sleeps with nothing due: it wakes at once for a command queued or
  // removed, and at the due time of a timed command at the front.
  static constexpr DWORD kIdleWaitMs = 250;
  static constexpr DWORD kDefaultTimeoutMs = 120000;

  MainThread() = default;
  virtual ~MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  // Created -> Starting: 0; otherwise 1.
  virtual HRESULT Claim();
  // 0 when started; 1 when destroyed or the thread still runs; E_FAIL when no thread could be
  // made. The queue and the clock survive a stop: commands posted before Start run afterwards.
  virtual HRESULT Start();
  // INFINITE means the default time-out. 1 when the thread did not stop within the time-out
  // (it was waited for all the same), else 0.
  virtual HRESULT Stop(DWORD timeoutMs = INFINITE);
  // Only while Running: queues a PauseCommand and waits until the thread pauses; flush then
  // clears the queue. 0, or 1 when nothing was done.
  virtual HRESULT Pause(bool flush);
  // Queues a PauseCommand without waiting. 0, or 1 when destroyed.
  virtual HRESULT PauseAsync();
  // Sends a pause request: S_OK once the thread is paused, E_ABORT otherwise.
  virtual HRESULT PauseAndWait(DWORD timeoutMs);
  // 0; 1 when destroyed, or Running with no pause queued; E_FAIL when neither Running nor Paused.
  virtual HRESULT Resume(bool flush);
  // Takes over an autoDelete command (destroyed when it cannot be queued). E_FAIL for null.
  virtual HRESULT PostCommand(CommandItem* cmd);
  // Removes the queued commands it replaces (same kind, and same code for timed commands,
  // requests and reports), then posts. E_POINTER for null.
  virtual HRESULT PostReplacing(CommandItem* cmd);
  // Posts the request and waits for it up to timeoutMs (INFINITE: no limit). S_OK when it was
  // handled (read its Result()); E_ABORT when it was aborted, timed out or the thread stopped;
  // E_FAIL when the thread does not run. The caller keeps its reference throughout; a request
  // given up while being handled stays alive until its handler is done.
  virtual HRESULT SendRequest(Request* request, DWORD timeoutMs);
  virtual ThreadState GetState() const;
  // Milliseconds on this thread's clock; due times of timed commands are on it.
  virtual uint64_t GetTime() const;

 protected:
  virtual HRESULT HandleCommand(CommandItem* cmd) = 0;
  // Stores its outcome with request->SetResult.
  virtual HRESULT HandleRequest(Request* request) = 0;

 public:
  // Advances the clock by the system ticks since the last update. Returns 0.
  virtual HRESULT UpdateTime();

 protected:
  // Called every turn of the loop with the milliseconds between this and the previous update.
  // The loop turns for each command, and when idle at least every kIdleWaitMs.
  virtual int32_t OnTick(uint64_t elapsedMs);
  // A negative result ends the thread at once (OnThreadExit is not called).
  virtual HRESULT OnThreadStart();
  virtual HRESULT OnThreadExit();

 public:
  // Hands over a command the queue is to own (its autoDelete is set).
  HRESULT PostCommand(std::unique_ptr<CommandItem> cmd);
  HRESULT PostReplacing(std::unique_ptr<CommandItem> cmd);

  // Whether cmd is the command being executed right now.
  bool IsCurrentCommand(const CommandItem* cmd) const;

 protected:
  // Marks the thread destroyed and stops it; a derived destructor may call it first.
  void Shutdown();
  CommandQueue& Queue() { return queue_; }
  // Signalled by Stop; a handler that waits may wait for it as well.
  Event& StopEvent() { return stop_; }
  // The clock value at which the current command was taken from the queue.
  uint64_t CurrentCommandStart() const;
  bool IsOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  // Keeps the object from being torn down while a caller is inside (see the destructor).
  class CallScope;

  void ThreadMain();
  void RunLoop();
  void Execute(CommandItem* cmd);
  void ExecuteRequest(Request* request);
  HRESULT StopLocked(DWORD timeoutMs);
  void SignalStop();
  bool WaitUntilPaused(DWORD timeoutMs);
  bool SetStateUnlessStopping(ThreadState next);

  std::atomic<bool> destroyed_{false};
  std::atomic<ThreadState> state_{ThreadState::Created};
  ThreadClock clock_;
  Event queueChanged_{false, false};  // before the queue, which signals it
  CommandQueue queue_{&queueChanged_};

  // Guarded by currentLock_.
  CommandItem* current_ = nullptr;
  uint64_t currentStart_ = 0;

  std::thread thread_;
  std::atomic<std::thread::id> threadId_{};

  Event stop_{true, false};
  Event resume_{false, false};
  Event paused_{false, false};
  Event exited_{true, true};  // set while no thread body runs

  std::mutex controlLock_;
  std::recursive_mutex postLock_;  // PostReplacing holds it across its removal and PostCommand
  mutable std::mutex currentLock_;

  std::mutex callLock_;
  std::condition_variable callsDone_;
  int calls_ = 0;
};
