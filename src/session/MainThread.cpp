#include "session/MainThread.h"

#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "log/Log.h"

namespace {

// Runs one of the derived class's hooks. An exception is logged and the hook counts as done
// (no result), so the thread never ends silently with a half-finished command.
template <class F>
std::optional<HRESULT> Guarded(const char* hook, const CommandItem* cmd, F&& f) {
  const char* reason = "unknown exception";
  char safe[256];
  try {
    return f();
  } catch (const std::exception& e) {
    reason = LogSafe(e.what(), safe, sizeof safe);
  } catch (...) {
  }
  char what[kDescribeBufferSize] = "";
  if (cmd) cmd->Describe(what, sizeof what);
  TQLOG_ERROR(0, "MainThread", "Exception in %s %s: %s", hook, what, reason);
  return std::nullopt;
}

bool IsDue(const CommandItem& cmd, uint64_t now) {
  if (cmd.kind != kTimedCommandKind) return true;
  const auto* timed = dynamic_cast<const TimedCommand*>(&cmd);
  return !timed || timed->dueTime < now;
}

}  // namespace

class MainThread::CallScope {
 public:
  explicit CallScope(MainThread& t) : t_(t) {
    std::lock_guard guard(t_.callLock_);
    entered_ = !t_.destroyed_.load();
    if (entered_) ++t_.calls_;
  }
  ~CallScope() {
    if (!entered_) return;
    std::lock_guard guard(t_.callLock_);
    if (--t_.calls_ == 0) t_.callsDone_.notify_all();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  MainThread& t_;
  bool entered_ = false;
};

MainThread::~MainThread() {
  Shutdown();
  // Callers still inside SendRequest or PostCommand were woken by the stop; let them leave.
  {
    std::unique_lock guard(callLock_);
    callsDone_.wait(guard, [this] { return calls_ == 0; });
  }
  {
    // Queued commands are destroyed, queued requests aborted.
    std::lock_guard post(postLock_);
    queue_.Close();
    queue_.Clear();
  }
  {
    std::lock_guard current(currentLock_);
    current_ = nullptr;
  }
  // Fence: nobody holds the control lock once this has been taken and released.
  std::lock_guard control(controlLock_);
}

HRESULT MainThread::Claim() {
  ThreadState expected = ThreadState::Created;
  return state_.compare_exchange_strong(expected, ThreadState::Starting) ? 0 : 1;
}

HRESULT MainThread::Start() {
  std::lock_guard control(controlLock_);
  if (destroyed_) return 1;
  if (thread_.joinable()) {
    if (!exited_.IsSet()) return 1;
    thread_.join();
    threadId_ = std::thread::id();
  }
  stop_.Reset();
  resume_.Reset();
  exited_.Reset();
  state_ = ThreadState::Starting;
  try {
    thread_ = std::thread([this] { ThreadMain(); });
  } catch (const std::system_error& e) {
    // No thread: a requester must not wait for one.
    TQLOG_ERROR(0, "MainThread::Start", "Could not create thread: %s", e.what());
    state_ = ThreadState::Stopped;
    exited_.Set();
    return E_FAIL;
  }
  threadId_ = thread_.get_id();
  return 0;
}

void MainThread::SignalStop() {
  stop_.Set();
  resume_.Set();  // a paused thread wakes and sees the stop
}

HRESULT MainThread::Stop(DWORD timeoutMs) {
  // Signalled before the control lock is taken, so a Pause holding it stops waiting.
  SignalStop();
  std::lock_guard control(controlLock_);
  return StopLocked(timeoutMs == INFINITE ? kDefaultTimeoutMs : timeoutMs);
}

HRESULT MainThread::StopLocked(DWORD timeoutMs) {
  state_ = ThreadState::Stopping;
  SignalStop();
  if (!thread_.joinable()) {
    state_ = ThreadState::Stopped;
    return 0;
  }
  // Asked by a handler: the loop ends after this turn; a later Start, Stop or the destructor joins.
  if (IsOwnThread()) return 0;
  bool late = false;
  if (!exited_.Wait(timeoutMs)) {
    late = true;
    char what[kDescribeBufferSize] = "no command";
    {
      std::lock_guard current(currentLock_);
      if (current_) current_->Describe(what, sizeof what);
    }
    TQLOG_ERROR(0, "MainThread::Stop", "Thread did not stop in time, still waiting (%s)", what);
  }
  thread_.join();
  threadId_ = std::thread::id();  // ids of joined threads are reused
  state_ = ThreadState::Stopped;
  return late ? 1 : 0;
}

void MainThread::Shutdown() {
  {
    std::lock_guard guard(callLock_);
    destroyed_ = true;
  }
  SignalStop();
  std::lock_guard control(controlLock_);
  StopLocked(kDefaultTimeoutMs);
}

bool MainThread::WaitUntilPaused(DWORD timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The paused event may have been taken by someone else: the state tells as well.
    const DWORD w = Event::WaitAny(paused_, stop_, kPollIntervalMs);
    if (w == WAIT_OBJECT_0 || state_ == ThreadState::Paused) return true;
    if (w == WAIT_OBJECT_0 + 1 || Clock::now() >= deadline) return false;
  }
}

HRESULT MainThread::Pause(bool flush) {
  std::lock_guard control(controlLock_);
  if (destroyed_ || state_ != ThreadState::Running) return 1;
  resume_.Reset();
  paused_.Reset();  // a signal left from an earlier pause must not end this wait
  queue_.Insert(new PauseCommand());
  WaitUntilPaused(kDefaultTimeoutMs);
  if (flush) {
    std::lock_guard post(postLock_);
    queue_.Clear();
  }
  return 0;
}

HRESULT MainThread::PauseAsync() {
  std::lock_guard control(controlLock_);
  if (destroyed_) return 1;
  resume_.Reset();
  queue_.Insert(new PauseCommand());
  return 0;
}

HRESULT MainThread::PauseAndWait(DWORD timeoutMs) {
  auto request = MakeRequest<Request>(kPauseRequestCode);
  // Like the other pauses: a resume signalled before must not end this pause at once.
  if (state_ == ThreadState::Running) resume_.Reset();
  SendRequest(request.Get(), timeoutMs);
  return request->Result();
}

HRESULT MainThread::Resume(bool flush) {
  std::lock_guard control(controlLock_);
  if (destroyed_) return 1;
  const ThreadState state = state_;
  if (state != ThreadState::Running && state != ThreadState::Paused) return E_FAIL;
  HRESULT result = 0;
  if (state == ThreadState::Paused && flush) {
    std::lock_guard post(postLock_);
    queue_.Clear();
  } else if (queue_.RemoveKind(kPauseCommandKind) == 0 && state == ThreadState::Running) {
    result = 1;
  }
  resume_.Set();
  return result;
}

HRESULT MainThread::PostCommand(CommandItem* cmd) {
  if (!cmd) return E_FAIL;
  CallScope scope(*this);
  if (!scope) {
    if (cmd->autoDelete) DestroyCommand(cmd);
    return E_FAIL;
  }
  try {
    std::lock_guard post(postLock_);
    const HRESULT hr = destroyed_ ? E_FAIL : cmd->CanQueue();
    if (FAILED(hr)) {
      if (cmd->autoDelete) DestroyCommand(cmd);
      return hr;
    }
    // From here the queue owns the command, also when it refuses it.
    return queue_.Insert(cmd);
  } catch (const std::exception& e) {
    char safe[256];
    TQLOG_ERROR(0, "MainThread::PostCommand", "Exception while posting: %s", LogSafe(e.what(), safe, sizeof safe));
  } catch (...) {
    TQLOG_ERROR(0, "MainThread::PostCommand", "Exception while posting");
  }
  // Insert throws only before the command is in the queue.
  if (cmd->autoDelete) DestroyCommand(cmd);
  return E_FAIL;
}

HRESULT MainThread::PostReplacing(CommandItem* cmd) {
  if (!cmd) return E_POINTER;
  CallScope scope(*this);
  if (!scope) {
    if (cmd->autoDelete) DestroyCommand(cmd);
    return E_FAIL;
  }
  // One step under the post lock, so two racing reschedules leave one copy.
  std::lock_guard post(postLock_);
  const int32_t kind = cmd->kind;
  if (kind == kTimedCommandKind || kind == kRequestKind || kind == kReservedKeyedKind || kind == kReportKind) {
    int32_t code = 0;
    if (GetCommandCode(*cmd, code)) queue_.RemoveKindCode(kind, code);
  } else {
    queue_.RemoveKind(kind);
  }
  return PostCommand(cmd);
}

HRESULT MainThread::PostCommand(std::unique_ptr<CommandItem> cmd) {
  if (cmd) cmd->autoDelete = true;
  return PostCommand(cmd.release());
}

HRESULT MainThread::PostReplacing(std::unique_ptr<CommandItem> cmd) {
  if (cmd) cmd->autoDelete = true;
  return PostReplacing(cmd.release());
}

HRESULT MainThread::SendRequest(Request* request, DWORD timeoutMs) {
  if (!request) return E_POINTER;
  request->autoDelete = false;
  CallScope scope(*this);
  const ThreadState state = state_;
  // From its own thread the request would wait for itself.
  if (!scope || state == ThreadState::Created || state == ThreadState::Stopping || state == ThreadState::Stopped ||
      IsOwnThread()) {
    request->SetResult(E_ABORT);
    return E_FAIL;
  }
  HRESULT hr = PostCommand(request);
  if (FAILED(hr)) {
    request->SetResult(E_ABORT);
  } else if (Event::WaitAny(request->Completion(), stop_, timeoutMs) == WAIT_OBJECT_0) {
    hr = request->Result() == E_ABORT ? E_ABORT : S_OK;
  } else {
    // The test and the removal are one step under the current-command lock, the lock under
    // which the loop takes a request: it is either queued (removed here, unexecuted) or being
    // handled (given up; the thread holds its own reference until the handler returns).
    std::lock_guard current(currentLock_);
    if (current_ == request) {
      request->Abandon();
    } else {
      queue_.Remove(request);
      request->SetResult(E_ABORT);
    }
    hr = E_ABORT;
  }
  request->Completion().Reset();
  return hr;
}

ThreadState MainThread::GetState() const { return state_; }

uint64_t MainThread::GetTime() const { return clock_.Get(); }

HRESULT MainThread::UpdateTime() {
  clock_.Update();
  return 0;
}

int32_t MainThread::OnTick(uint64_t) { return 0; }

HRESULT MainThread::OnThreadStart() { return S_OK; }

HRESULT MainThread::OnThreadExit() { return S_OK; }

bool MainThread::IsCurrentCommand(const CommandItem* cmd) const {
  std::lock_guard current(currentLock_);
  return cmd && current_ == cmd;
}

uint64_t MainThread::CurrentCommandStart() const {
  std::lock_guard current(currentLock_);
  return currentStart_;
}

bool MainThread::SetStateUnlessStopping(ThreadState next) {
  ThreadState cur = state_.load();
  do {
    if (cur == ThreadState::Stopping) return false;
  } while (!state_.compare_exchange_weak(cur, next));
  return true;
}

void MainThread::ThreadMain() {
  threadId_ = std::this_thread::get_id();
  RunLoop();
  // Nobody waits for a thread that has ended: a Pause caller returns, and a requester whose
  // request is still queued wakes and takes it back.
  paused_.Set();
  stop_.Set();
  exited_.Set();
}

void MainThread::RunLoop() {
  ThreadState expected = ThreadState::Starting;
  state_.compare_exchange_strong(expected, ThreadState::Running);  // a Stop that came first wins
  if (FAILED(Guarded("OnThreadStart", nullptr, [this] { return OnThreadStart(); }).value_or(E_FAIL))) {
    // Not left Running: SendRequest would queue work that no thread runs.
    state_ = ThreadState::Stopped;
    return;
  }
  while (state_ != ThreadState::Stopping) {
    const uint64_t t0 = GetTime();
    UpdateTime();
    const uint64_t now = GetTime();

    CommandItem* cmd = nullptr;
    RequestRef<Request> request;
    {
      std::lock_guard current(currentLock_);
      // Only the front is looked at: a timed command there that is not due holds back the rest.
      cmd = queue_.PopFrontIf([now](const CommandItem& c) { return IsDue(c, now); });
      if (cmd) {
        current_ = cmd;
        currentStart_ = now;
        // The thread's own reference, taken while the requester's is certainly held: once the
        // lock is released, a requester that gives up may drop its reference at any time.
        if (cmd->kind == kRequestKind) request = dynamic_cast<Request*>(cmd);
      }
    }

    bool stopSeen;
    if (!cmd) {
      // Asleep until something changes: a command queued or removed, the stop, or the front's
      // due time (the clock counts whole milliseconds: one more makes it due).
      DWORD wait = kIdleWaitMs;
      uint64_t due = 0;
      if (queue_.FrontDueTime(due) && due >= now && due - now < kIdleWaitMs) {
        wait = static_cast<DWORD>(due - now) + 1;
      }
      Event* const wakes[] = {&stop_, &queueChanged_};
      stopSeen = Event::WaitAny(wakes, 2, wait) == WAIT_OBJECT_0 || stop_.IsSet();
    } else {
      if (request) {
        ExecuteRequest(request.Get());
      } else {
        Execute(cmd);
      }
      request.Reset();
      stopSeen = stop_.Wait(0);
    }

    if (stopSeen) {
      state_ = ThreadState::Stopping;
      continue;
    }
    Guarded("OnTick", nullptr, [&] { return static_cast<HRESULT>(OnTick(GetTime() - t0)); });
    if (state_ == ThreadState::Paused) {
      paused_.Set();
      resume_.Wait(INFINITE);  // Stop signals it too
      if (stop_.IsSet()) {
        state_ = ThreadState::Stopping;
      } else {
        SetStateUnlessStopping(ThreadState::Running);
      }
    }
  }
  Guarded("OnThreadExit", nullptr, [this] { return OnThreadExit(); });
}

void MainThread::Execute(CommandItem* cmd) {
  if (cmd->kind == kPauseCommandKind) SetStateUnlessStopping(ThreadState::Paused);
  Guarded("HandleCommand", cmd, [&] { return HandleCommand(cmd); });
  std::lock_guard current(currentLock_);
  if (cmd->autoDelete) DestroyCommand(cmd);
  current_ = nullptr;
}

void MainThread::ExecuteRequest(Request* request) {
  if (request->code == kPauseRequestCode) {
    if (SetStateUnlessStopping(ThreadState::Paused)) request->SetResult(S_OK);
  } else if (!Guarded("HandleRequest", request, [&] { return HandleRequest(request); })) {
    request->SetResult(E_FAIL);
  }
  {
    std::lock_guard current(currentLock_);
    current_ = nullptr;
  }
  const bool queueOwned = request->autoDelete;
  request->Completion().Set();
  if (queueOwned) DestroyCommand(request);
}
