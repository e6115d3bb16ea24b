#include "session/WorkerThread.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "log/Log.h"
#include "platform/win/Tick.h"
#include "session/MainThread.h"

namespace {
// How often a waiting Pause looks at the state as well as at the paused event.
constexpr DWORD kPausePollMs = 20;
}  // namespace

WorkerThread::~WorkerThread() {
  Shutdown();
  DestroyCommand(std::exchange(completion_, nullptr));  // never posted
  // Fence: nobody holds the lock once this has been taken and released.
  std::lock_guard fence(lock_);
}

HRESULT WorkerThread::Claim() {
  ThreadState expected = ThreadState::Created;
  return state_.compare_exchange_strong(expected, ThreadState::Starting) ? 0 : 1;
}

HRESULT WorkerThread::StartOnce(MainThread* owner, CommandItem* completion, int32_t) {
  return StartBody(false, 0, owner, completion);
}

HRESULT WorkerThread::StartLoop(DWORD intervalMs, MainThread* owner, CommandItem* completion, int32_t) {
  return StartBody(true, intervalMs, owner, completion);
}

HRESULT WorkerThread::StartOnce(MainThread* owner, std::unique_ptr<CommandItem> completion, int32_t priority) {
  return StartOnce(owner, completion.release(), priority);
}

HRESULT WorkerThread::StartLoop(DWORD intervalMs, MainThread* owner, std::unique_ptr<CommandItem> completion,
                                int32_t priority) {
  return StartLoop(intervalMs, owner, completion.release(), priority);
}

HRESULT WorkerThread::StartBody(bool loop, DWORD intervalMs, MainThread* owner, CommandItem* completion) {
  std::lock_guard guard(lock_);
  if (destroyed_) {
    DestroyCommand(completion);
    return E_FAIL;
  }
  if (thread_.joinable() && !exited_.IsSet()) {
    // A one-shot body that is just finishing gets a second look.
    if (!loop) Sleep(10);
    if (!exited_.IsSet()) {
      DestroyCommand(completion);
      return 1;
    }
  }
  if (thread_.joinable()) {
    thread_.join();
    threadId_ = std::thread::id();
  }
  stop_.Reset();
  exited_.Reset();
  owner_ = owner;
  DestroyCommand(std::exchange(completion_, completion));
  if (loop) intervalMs_ = intervalMs;
  try {
    thread_ = loop ? std::thread([this] { LoopBody(); }) : std::thread([this] { OnceBody(); });
  } catch (const std::system_error& e) {
    TQLOG_ERROR(0, "WorkerThread::Start", "Could not create thread: %s", e.what());
    exited_.Set();
    return E_FAIL;
  }
  threadId_ = thread_.get_id();
  return 0;
}

void WorkerThread::SignalStop() {
  stop_.Set();
  resume_.Set();  // a paused thread wakes and sees the stop
}

HRESULT WorkerThread::Stop(DWORD timeoutMs) {
  // Signalled before the lock is taken, so a Pause holding it stops waiting.
  SignalStop();
  std::lock_guard guard(lock_);
  return StopLocked(timeoutMs == INFINITE ? kDefaultTimeoutMs : timeoutMs);
}

HRESULT WorkerThread::StopLocked(DWORD timeoutMs) {
  state_ = ThreadState::Stopping;
  SignalStop();
  if (!thread_.joinable()) {
    state_ = ThreadState::Stopped;
    return 1;
  }
  // Asked by Process itself: the body ends after this turn and is joined later.
  if (IsOwnThread()) return 0;
  bool late = false;
  if (!exited_.Wait(timeoutMs)) {
    late = true;
    TQLOG_ERROR(0, "", "Terminate WorkerThread");
  }
  thread_.join();
  threadId_ = std::thread::id();  // ids of joined threads are reused
  state_ = ThreadState::Stopped;
  return late ? 1 : 0;
}

void WorkerThread::Shutdown() {
  destroyed_ = true;
  SignalStop();
  std::lock_guard guard(lock_);
  StopLocked(INFINITE);
}

HRESULT WorkerThread::Pause() {
  std::lock_guard guard(lock_);
  if (destroyed_ || state_ != ThreadState::Running) return 1;
  resume_.Reset();
  paused_.Reset();
  pauseRequest_.Set();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kDefaultTimeoutMs);
  for (;;) {
    // The thread also ends up here when it ends (it signals paused on the way out).
    const DWORD w = Event::WaitAny(paused_, stop_, kPausePollMs);
    if (w != WAIT_TIMEOUT || state_ == ThreadState::Paused || Clock::now() >= deadline) break;
  }
  return 0;
}

HRESULT WorkerThread::PauseAsync() {
  std::lock_guard guard(lock_);
  if (destroyed_) return 1;
  pauseRequest_.Set();
  return 0;
}

HRESULT WorkerThread::Resume() {
  std::lock_guard guard(lock_);
  if (destroyed_) return E_FAIL;
  resume_.Set();
  const ThreadState state = state_;
  return state == ThreadState::Running || state == ThreadState::Paused ? 0 : E_FAIL;
}

ThreadState WorkerThread::GetState() const { return state_; }

HRESULT WorkerThread::UpdateTime() {
  clock_.Update();
  return 0;
}

HRESULT WorkerThread::GuardedProcess() {
  const char* reason = "unknown exception";
  char safe[256];
  try {
    return Process();
  } catch (const std::exception& e) {
    reason = LogSafe(e.what(), safe, sizeof safe);
  } catch (...) {
  }
  // Treated as a failed turn: the loop ends and the completion command is still posted.
  TQLOG_ERROR(0, "WorkerThread", "Exception in Process: %s", reason);
  return E_FAIL;
}

void WorkerThread::PostCompletion() {
  if (destroyed_ || !owner_ || !completion_) return;
  owner_->PostCommand(std::exchange(completion_, nullptr));
}

void WorkerThread::LoopBody() {
  threadId_ = std::this_thread::get_id();
  state_ = ThreadState::Running;
  UpdateTime();
  if (stop_.IsSet()) state_ = ThreadState::Stopping;
  while (state_ != ThreadState::Stopping) {
    if (FAILED(GuardedProcess())) state_ = ThreadState::Stopping;  // the turn still completes

    const uint64_t prev = clock_.Get();
    UpdateTime();
    const uint64_t elapsed = clock_.Get() - prev;
    const bool stop = stop_.Wait(elapsed < intervalMs_ ? static_cast<DWORD>(intervalMs_ - elapsed) : 0);
    UpdateTime();
    if (stop) state_ = ThreadState::Stopping;

    // A pause asked for while the loop is ending must not keep it alive.
    if (state_ != ThreadState::Stopping && pauseRequest_.Wait(0)) state_ = ThreadState::Paused;
    if (state_ == ThreadState::Paused) {
      paused_.Set();
      resume_.Wait(INFINITE);  // Stop signals it too
      if (stop_.IsSet()) {
        state_ = ThreadState::Stopping;
      } else {
        paused_.Reset();
        state_ = ThreadState::Running;
      }
    }
  }
  paused_.Set();  // a Pause caller never waits for a dead thread
  PostCompletion();
  exited_.Set();
}

void WorkerThread::OnceBody() {
  threadId_ = std::this_thread::get_id();
  paused_.Reset();
  state_ = ThreadState::Running;
  if (!stop_.IsSet()) GuardedProcess();
  paused_.Set();
  PostCompletion();
  state_ = ThreadState::Stopped;
  exited_.Set();
}
