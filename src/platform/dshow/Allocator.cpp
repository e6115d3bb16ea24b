#include "platform/dshow/Allocator.h"

#include <cstdint>

// ---- CMediaSample

CMediaSample::CMediaSample(CMemAllocator* allocator, BYTE* buffer, LONG size)
    : allocator_(allocator), buffer_(buffer), size_(size) {}

HRESULT CMediaSample::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IMediaSample) {
    *out = static_cast<IMediaSample*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CMediaSample::AddRef() { return ++refs_; }

ULONG CMediaSample::Release() {
  const ULONG left = --refs_;
  if (left == 0) {
    // The sample may be gone once its allocator lets go.
    CMemAllocator* allocator = allocator_;
    allocator->ReleaseBuffer(this);
    // Gives back the reference GetBuffer took. It comes after ReleaseBuffer because it may destroy
    // the allocator, which owns this sample.
    allocator->Release();
  }
  return left;
}

void CMediaSample::Reset() {
  flags_ = 0;
  actual_ = 0;
  start_ = stop_ = 0;
  mediaStart_ = mediaEnd_ = 0;
  type_.reset();
}

HRESULT CMediaSample::GetPointer(BYTE** buffer) {
  if (!buffer) return E_POINTER;
  *buffer = buffer_;
  return S_OK;
}

LONG CMediaSample::GetSize() { return size_; }

HRESULT CMediaSample::GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  if (!start || !stop) return E_POINTER;
  if (!(flags_ & kTime)) return VFW_E_SAMPLE_TIME_NOT_SET;
  *start = start_;
  if (!(flags_ & kStop)) {
    *stop = start_ + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *stop = stop_;
  return S_OK;
}

HRESULT CMediaSample::SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  // Both flags are dropped first, so a call with only a start cannot leave an earlier stop time
  // looking valid.
  flags_ &= ~(kTime | kStop);
  if (!start) return S_OK;
  start_ = *start;
  flags_ |= kTime;
  if (stop) {
    stop_ = *stop;
    flags_ |= kStop;
  }
  return S_OK;
}

HRESULT CMediaSample::IsSyncPoint() { return (flags_ & kSync) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetSyncPoint(BOOL on) {
  flags_ = on ? (flags_ | kSync) : (flags_ & ~kSync);
  return S_OK;
}

HRESULT CMediaSample::IsPreroll() { return (flags_ & kPreroll) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetPreroll(BOOL on) {
  flags_ = on ? (flags_ | kPreroll) : (flags_ & ~kPreroll);
  return S_OK;
}

LONG CMediaSample::GetActualDataLength() { return actual_; }

HRESULT CMediaSample::SetActualDataLength(LONG length) {
  if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
  actual_ = length;
  return S_OK;
}

HRESULT CMediaSample::GetMediaType(AM_MEDIA_TYPE** type) {
  if (!type) return E_POINTER;
  *type = nullptr;
  if (!type_) return S_FALSE;
  *type = CreateMediaType(type_.get());
  return *type ? S_OK : E_OUTOFMEMORY;
}

HRESULT CMediaSample::SetMediaType(AM_MEDIA_TYPE* type) {
  if (!type) {
    type_.reset();
    return S_OK;
  }
  auto copy = std::make_unique<CMediaType>(*type);
  if (type->cbFormat != 0 && type->pbFormat && !copy->pbFormat) return E_OUTOFMEMORY;
  type_ = std::move(copy);
  return S_OK;
}

HRESULT CMediaSample::IsDiscontinuity() { return (flags_ & kDiscontinuity) ? S_OK : S_FALSE; }

HRESULT CMediaSample::SetDiscontinuity(BOOL on) {
  flags_ = on ? (flags_ | kDiscontinuity) : (flags_ & ~kDiscontinuity);
  return S_OK;
}

HRESULT CMediaSample::GetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start || !end) return E_POINTER;
  if (!(flags_ & kMediaTime)) return VFW_E_MEDIA_TIME_NOT_SET;
  *start = mediaStart_;
  *end = mediaEnd_;
  return S_OK;
}

HRESULT CMediaSample::SetMediaTime(LONGLONG* start, LONGLONG* end) {
  if (!start) {
    flags_ &= ~kMediaTime;
    return S_OK;
  }
  // Refused before anything is written, so a media time set earlier stays in force.
  if (!end) return E_POINTER;
  mediaStart_ = *start;
  mediaEnd_ = *end;
  flags_ |= kMediaTime;
  return S_OK;
}

// ---- CMemAllocator

CMemAllocator::CMemAllocator() : CUnknown(nullptr) {}

CMemAllocator::~CMemAllocator() = default;

HRESULT CMemAllocator::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IMemAllocator) return GetInterface(static_cast<IMemAllocator*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (!request || !actual) return E_POINTER;
  std::lock_guard lock(m_);
  if (committed_) return VFW_E_ALREADY_COMMITTED;
  // Samples still out point into memory_, which is freed below, so all must be back: 4 samples
  // with 3 free is refused.
  if (samples_.size() != free_.size()) return VFW_E_BUFFERS_OUTSTANDING;
  const LONG align = request->cbAlign;
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 12 & 11 is 8 and is
  // refused. The rounding mask in Commit depends on this.
  if (align <= 0 || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
  if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
  ALLOCATOR_PROPERTIES granted = *request;
  if (limitBuffers_ > 0 && granted.cBuffers > limitBuffers_) granted.cBuffers = limitBuffers_;
  if (limitSize_ > 0 && granted.cbBuffer > limitSize_) granted.cbBuffer = limitSize_;
  // Emptying the lists is what makes the next Commit allocate again with the granted sizes.
  free_.clear();
  samples_.clear();
  memory_.clear();
  props_ = granted;
  propsSet_ = true;
  *actual = granted;
  return S_OK;
}

HRESULT CMemAllocator::GetProperties(ALLOCATOR_PROPERTIES* props) {
  if (!props) return E_POINTER;
  std::lock_guard lock(m_);
  *props = props_;
  return S_OK;
}

HRESULT CMemAllocator::Commit() {
  std::lock_guard lock(m_);
  if (!propsSet_) return VFW_E_SIZENOTSET;
  if (committed_) return S_OK;
  // Samples survive a Decommit, so committing again with unchanged properties reuses them.
  if (samples_.empty() && props_.cBuffers > 0) {
    const size_t align = static_cast<size_t>(props_.cbAlign);
    const size_t span = static_cast<size_t>(props_.cbPrefix) + static_cast<size_t>(props_.cbBuffer);
    try {
      for (LONG i = 0; i < props_.cBuffers; ++i) {
        memory_.push_back(std::make_unique<BYTE[]>(span + align));
        const auto raw = reinterpret_cast<uintptr_t>(memory_.back().get()) + static_cast<uintptr_t>(props_.cbPrefix);
        // Rounds up to the alignment after leaving room for the prefix. With cbPrefix 4, cbAlign
        // 16 and cbBuffer 100, 120 bytes are allocated; a block at 0x1008 gives raw 0x100C and
        // data 0x1010. The shift is at most 15, so 4 + 15 + 100 bytes still fit.
        auto* data = reinterpret_cast<BYTE*>((raw + align - 1) & ~(static_cast<uintptr_t>(align) - 1));
        samples_.push_back(std::make_unique<CMediaSample>(this, data, props_.cbBuffer));
        free_.push_back(samples_.back().get());
      }
    } catch (const std::bad_alloc&) {
      // A half-built set is dropped whole; otherwise the next Commit would find samples_ non-empty
      // and succeed with too few buffers.
      free_.clear();
      samples_.clear();
      memory_.clear();
      return E_OUTOFMEMORY;
    }
  }
  committed_ = true;
  return S_OK;
}

HRESULT CMemAllocator::Decommit() {
  {
    std::lock_guard lock(m_);
    committed_ = false;
  }
  freed_.notify_all();
  return S_OK;
}

HRESULT CMemAllocator::GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*, DWORD flags) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  std::unique_lock lock(m_);
  for (;;) {
    // Tested again after every wake-up and ahead of the free list, so a Decommit ends the wait
    // even if a buffer has come back meanwhile.
    if (!committed_) return VFW_E_NOT_COMMITTED;
    if (!free_.empty()) break;
    if (flags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
    freed_.wait(lock);
  }
  CMediaSample* s = free_.back();
  free_.pop_back();
  s->Reset();
  NonDelegatingAddRef();  // held by the sample while it is out
  // Takes the count from 0 to 1; this is the caller's reference, and releasing it returns the
  // buffer.
  s->AddRef();
  *sample = s;
  return S_OK;
}

HRESULT CMemAllocator::ReleaseBuffer(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  {
    std::lock_guard lock(m_);
    // The cast is unchecked, so only samples built by this allocator may be passed in.
    free_.push_back(static_cast<CMediaSample*>(sample));
  }
  freed_.notify_all();
  return S_OK;
}

void CMemAllocator::LimitGrant(LONG maxBuffers, LONG maxBufferSize) {
  std::lock_guard lock(m_);
  limitBuffers_ = maxBuffers;
  limitSize_ = maxBufferSize;
}
