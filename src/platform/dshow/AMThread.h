#pragma once
// A worker thread driven by requests: a caller posts a request and waits (bounded) for the
// worker's reply; the worker takes requests in order and answers each one.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/com/HResult.h"
#include "platform/win/Types.h"

class CAMThread {
 public:
  CAMThread() = default;
  // The thread must have been told to exit; a thread still running is joined here.
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  // Starts the thread running ThreadProc; false when one exists already.
  bool Create();
  // True from Create until the thread has been joined.
  bool ThreadExists() const;

  // Posts a request and waits for its reply. VFW_E_TIMEOUT when the worker does not answer within
  // the worker time-out (the request stays queued and is answered later); E_FAIL when the thread
  // ended without answering or does not exist.
  HRESULT CallWorker(DWORD request);
  // Posts a request without waiting for its reply.
  void PostRequest(DWORD request);
  // Joins the thread once it has ended, waiting at most `timeoutMs`; false when it still runs.
  bool Close(DWORD timeoutMs);

  void SetWorkerTimeout(DWORD ms);
  DWORD WorkerTimeout() const;

 protected:
  virtual DWORD ThreadProc() = 0;

  // Worker side. GetRequest waits for the next request and takes it; CheckRequest only looks at
  // it; WaitForRequest waits at most `ms` for one to arrive. Every taken request needs a Reply.
  DWORD GetRequest();
  bool CheckRequest(DWORD* request);
  bool WaitForRequest(DWORD ms);
  void Reply(HRESULT result);

 private:
  struct Request {
    DWORD code;
    uint64_t seq;
  };

  mutable std::mutex m_;
  std::condition_variable posted_;
  std::condition_variable answered_;
  std::mutex callers_;  // one waiting caller at a time, as replies come in order
  std::deque<Request> queue_;
  uint64_t nextSeq_ = 0;
  uint64_t takenSeq_ = 0;
  uint64_t awaitedSeq_ = 0;  // the request a caller waits for; 0 when none
  bool awaitedDone_ = false;
  HRESULT awaitedResult_ = S_OK;
  bool running_ = false;  // ThreadProc has not returned
  DWORD timeoutMs_ = 20000;
  std::thread thread_;
};
