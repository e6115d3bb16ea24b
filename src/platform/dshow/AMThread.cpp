/*
 * Runs a worker thread fed by a queue of numbered requests. Callers append under m_ and signal
 * posted_; the worker takes the front entry with GetRequest and answers through Reply, which
 * signals answered_. The sequence numbers tie a reply to the caller still waiting for it. Close
 * joins only after ThreadProc has returned, so the owner must first post whatever request makes
 * the worker exit.
 */
#include "platform/dshow/AMThread.h"

#include <chrono>

#include "platform/dshow/Errors.h"

namespace {
std::chrono::milliseconds Ms(DWORD ms) { return std::chrono::milliseconds(ms); }
}  // namespace

CAMThread::~CAMThread() {
  if (thread_.joinable()) thread_.join();
}

bool CAMThread::Create() {
  std::lock_guard lock(m_);
  if (thread_.joinable()) return false;
  queue_.clear();
  running_ = true;
  thread_ = std::thread([this] {
    ThreadProc();
    {
      // Cleared under m_ and followed by the signal below, so that a blocked CallWorker or Close
      // wakes at once instead of sitting out its time-out.
      std::lock_guard done(m_);
      running_ = false;
    }
    answered_.notify_all();
  });
  return true;
}

bool CAMThread::ThreadExists() const {
  std::lock_guard lock(m_);
  return thread_.joinable();
}

void CAMThread::PostRequest(DWORD request) {
  {
    std::lock_guard lock(m_);
    queue_.push_back({request, ++nextSeq_});
  }
  posted_.notify_all();
}

HRESULT CAMThread::CallWorker(DWORD request) {
  std::lock_guard caller(callers_);
  std::unique_lock lock(m_);
  if (!thread_.joinable() || !running_) return E_FAIL;
  const uint64_t seq = ++nextSeq_;
  queue_.push_back({request, seq});
  awaitedSeq_ = seq;
  awaitedDone_ = false;
  posted_.notify_all();
  answered_.wait_for(lock, Ms(timeoutMs_), [&] { return awaitedDone_ || !running_; });
  // If request 7 times out, this leaves 0 here; when the worker replies to 7 later, 7 == 0 fails
  // and the stale result cannot reach the next caller.
  awaitedSeq_ = 0;
  if (awaitedDone_) return awaitedResult_;
  return running_ ? VFW_E_TIMEOUT : E_FAIL;
}

bool CAMThread::Close(DWORD timeoutMs) {
  std::unique_lock lock(m_);
  if (!thread_.joinable()) return true;
  if (!answered_.wait_for(lock, Ms(timeoutMs), [&] { return !running_; })) return false;
  // Taking the handle out under m_ leaves the join to one caller; another Close then finds nothing
  // joinable and returns true.
  std::thread ended = std::move(thread_);
  lock.unlock();
  ended.join();
  return true;
}

void CAMThread::SetWorkerTimeout(DWORD ms) {
  std::lock_guard lock(m_);
  timeoutMs_ = ms;
}

DWORD CAMThread::WorkerTimeout() const {
  std::lock_guard lock(m_);
  return timeoutMs_;
}

DWORD CAMThread::GetRequest() {
  std::unique_lock lock(m_);
  posted_.wait(lock, [&] { return !queue_.empty(); });
  const Request r = queue_.front();
  queue_.pop_front();
  takenSeq_ = r.seq;
  return r.code;
}

bool CAMThread::CheckRequest(DWORD* request) {
  std::lock_guard lock(m_);
  if (queue_.empty()) return false;
  if (request) *request = queue_.front().code;
  return true;
}

bool CAMThread::WaitForRequest(DWORD ms) {
  std::unique_lock lock(m_);
  return posted_.wait_for(lock, Ms(ms), [&] { return !queue_.empty(); });
}

void CAMThread::Reply(HRESULT result) {
  {
    std::lock_guard lock(m_);
    if (takenSeq_ == awaitedSeq_) {
      awaitedDone_ = true;
      awaitedResult_ = result;
    }
  }
  answered_.notify_all();
}
