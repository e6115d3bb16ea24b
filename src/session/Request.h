#pragma once
// A synchronous request: the requester sends it with MainThread::SendRequest and waits for the
// thread to handle it.
//
// Requests live on the heap and are counted. The requester holds one reference (MakeRequest);
// the thread takes its own while the request is being handled. A requester that gives up
// (time-out, stop) returns at once, and whichever side finishes last frees the request, so a
// handler never works on freed memory. Once given up, the result stays E_ABORT: a late handler
// cannot change what the requester was told.
#include <atomic>
#include <cstdint>
#include <utility>

#include "platform/com/ComPtr.h"
#include "platform/win/Event.h"
#include "session/CommandItem.h"

constexpr int32_t kRequestPriority = 20;
constexpr int32_t kRunRequestCode = 10;
constexpr int32_t kTerminateRequestCode = 11;
constexpr int32_t kPauseRequestCode = 10001;

class Request : public CommandItem {
 public:
  explicit Request(int32_t code, int32_t priority = kRequestPriority);

  ULONG AddRef();
  ULONG Release();

  HRESULT Result() const;
  // Ignored once the requester has given up.
  void SetResult(HRESULT hr);
  // Gives up on the request: the result becomes E_ABORT for good.
  void Abandon();
  bool IsAbandoned() const;

  // Manual reset; signalled when the request was handled or aborted.
  Event& Completion() { return completion_; }

  const char* Describe(char* buffer, size_t size) const override;

  int32_t code;

 protected:
  // Requests go away through Release only.
  ~Request() override = default;

 private:
  static constexpr uint64_t kAbandonedBit = uint64_t{1} << 32;

  std::atomic<ULONG> refs_{1};
  // Low 32 bits: the result; kAbandonedBit: the requester gave up.
  std::atomic<uint64_t> result_;
  Event completion_{true, false};
};

// A counted reference to a request.
template <class T>
using RequestRef = ComPtr<T>;

// Creates a request holding one reference, owned by the returned pointer:
//   auto request = MakeRequest<Request>(kPauseRequestCode);
//   HRESULT hr = thread.SendRequest(request.Get(), 5000);
//   if (hr == S_OK) use(request->Result());
template <class T, class... Args>
RequestRef<T> MakeRequest(Args&&... args) {
  return RequestRef<T>::Attach(new T(std::forward<Args>(args)...));
}
