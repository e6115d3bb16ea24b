#pragma once
// A memory allocator of fixed-size samples and the samples themselves.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/CUnknown.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/MediaType.h"

class CMemAllocator;

// One buffer of an allocator. Its count going to zero returns it to the allocator; while handed
// out it holds a reference on the allocator.
class CMediaSample final : public IMediaSample {
 public:
  CMediaSample(CMemAllocator* allocator, BYTE* buffer, LONG size);
  CMediaSample(const CMediaSample&) = delete;
  CMediaSample& operator=(const CMediaSample&) = delete;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  STDMETHOD(GetPointer)(BYTE** buffer) override;
  STDMETHOD_(LONG, GetSize)() override;
  // VFW_E_SAMPLE_TIME_NOT_SET without a time; VFW_S_NO_STOP_TIME (stop = start + 1) without a stop.
  STDMETHOD(GetTime)(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  // A null start clears the time; a null stop keeps only the start.
  STDMETHOD(SetTime)(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  STDMETHOD(IsSyncPoint)() override;
  STDMETHOD(SetSyncPoint)(BOOL on) override;
  STDMETHOD(IsPreroll)() override;
  STDMETHOD(SetPreroll)(BOOL on) override;
  STDMETHOD_(LONG, GetActualDataLength)() override;
  // VFW_E_BUFFER_OVERFLOW beyond GetSize() or below 0.
  STDMETHOD(SetActualDataLength)(LONG length) override;
  // S_FALSE (and null) when the sample carries no type change; the copy is the caller's.
  STDMETHOD(GetMediaType)(AM_MEDIA_TYPE** type) override;
  // Null clears the change.
  STDMETHOD(SetMediaType)(AM_MEDIA_TYPE* type) override;
  STDMETHOD(IsDiscontinuity)() override;
  STDMETHOD(SetDiscontinuity)(BOOL on) override;
  STDMETHOD(GetMediaTime)(LONGLONG* start, LONGLONG* end) override;
  STDMETHOD(SetMediaTime)(LONGLONG* start, LONGLONG* end) override;

 private:
  friend class CMemAllocator;
  // Cleared each time the sample is handed out.
  void Reset();

  enum : DWORD { kSync = 1, kPreroll = 2, kDiscontinuity = 4, kTime = 8, kStop = 16, kMediaTime = 32 };
  CMemAllocator* const allocator_;
  BYTE* const buffer_;
  const LONG size_;
  std::atomic<ULONG> refs_{0};
  DWORD flags_ = 0;
  LONG actual_ = 0;
  REFERENCE_TIME start_ = 0, stop_ = 0;
  LONGLONG mediaStart_ = 0, mediaEnd_ = 0;
  std::unique_ptr<CMediaType> type_;
};

class CMemAllocator : public CUnknown, public IMemAllocator {
 public:
  CMemAllocator();
  ~CMemAllocator() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // Grants the request within the limits below; alignment must be a power of two.
  STDMETHOD(SetProperties)(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  STDMETHOD(GetProperties)(ALLOCATOR_PROPERTIES* props) override;
  // Allocates the buffers on the first commit after SetProperties.
  STDMETHOD(Commit)() override;
  // Wakes every GetBuffer waiter (VFW_E_NOT_COMMITTED); buffers still out return as usual.
  STDMETHOD(Decommit)() override;
  // Waits for a free buffer until one returns or the allocator is decommitted; with
  // AM_GBF_NOWAIT it fails at once with VFW_E_TIMEOUT.
  STDMETHOD(GetBuffer)(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) override;
  STDMETHOD(ReleaseBuffer)(IMediaSample* sample) override;

  // Test hook: SetProperties grants at most this many buffers of at most this size.
  void LimitGrant(LONG maxBuffers, LONG maxBufferSize);

 private:
  std::mutex m_;
  std::condition_variable freed_;
  ALLOCATOR_PROPERTIES props_{};
  bool propsSet_ = false;
  bool committed_ = false;
  LONG limitBuffers_ = 0, limitSize_ = 0;  // 0: no limit
  std::vector<std::unique_ptr<BYTE[]>> memory_;
  std::vector<std::unique_ptr<CMediaSample>> samples_;
  std::vector<CMediaSample*> free_;
};
