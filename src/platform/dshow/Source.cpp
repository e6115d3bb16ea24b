#include "platform/dshow/Source.h"

#include <algorithm>

// ---- CSource

CSource::CSource(const WCHAR* name, IUnknown* outer, REFCLSID clsid) : CSource(name, outer, clsid, nullptr) {}

CSource::CSource(const WCHAR* name, IUnknown* outer, REFCLSID clsid, CCritSec* lock)
    : CBaseFilter(name, outer, lock ? lock : &m_cStateLock, clsid) {}

CSource::~CSource() = default;

int CSource::GetPinCount() { return static_cast<int>(m_paStreams.size()); }

CBasePin* CSource::GetPin(int n) { return GetStream(n); }

CSourceStream* CSource::GetStream(int n) {
  if (n < 0 || n >= GetPinCount()) return nullptr;
  return m_paStreams[static_cast<size_t>(n)].get();
}

HRESULT CSource::ReservePins(int count) {
  CAutoLock lock(m_pLock);
  try {
    m_paStreams.reserve(static_cast<size_t>(std::max(count, 0)));
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CSource::AddPin(std::unique_ptr<CSourceStream> pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(m_pLock);
  try {
    m_paStreams.push_back(std::move(pin));
  } catch (const std::exception&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pin) {
  std::unique_ptr<CSourceStream> removed;
  CAutoLock lock(m_pLock);
  auto it = std::find_if(m_paStreams.begin(), m_paStreams.end(), [&](const auto& p) { return p.get() == pin; });
  if (it == m_paStreams.end()) return S_FALSE;
  removed = std::move(*it);
  m_paStreams.erase(it);
  return S_OK;
}

void CSource::RemoveAllPins() {
  CAutoLock lock(m_pLock);
  m_paStreams.clear();
}

int CSource::FindPinNumber(IPin* pin) {
  CAutoLock lock(m_pLock);
  for (size_t i = 0; i < m_paStreams.size(); ++i) {
    if (m_paStreams[i] && static_cast<IPin*>(m_paStreams[i].get()) == pin) return static_cast<int>(i);
  }
  return -1;
}

// ---- CSourceStream

namespace {
// How long a thread without buffers (allocator decommitted) waits for a command before it tries again.
constexpr DWORD kNoBufferWaitMs = 20;
}  // namespace

CSourceStream::CSourceStream(HRESULT* hr, CSource* filter, LPCWSTR name)
    : CBaseOutputPin(filter, filter->pStateLock(), hr, name), m_pFilter(filter) {}

CSourceStream::~CSourceStream() { StopThread(); }

void CSourceStream::StopThread() {
  if (!ThreadExists()) return;
  PostRequest(CMD_STOP);
  PostRequest(CMD_EXIT);
  Close(INFINITE);
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  // A thread that missed its stop in time may still be finishing FillBuffer.
  if (ThreadExists() && !Close(WorkerTimeout())) return VFW_E_TIMEOUT;
  if (!Create()) return E_FAIL;
  hr = Init();
  if (FAILED(hr)) {
    if (hr == VFW_E_TIMEOUT) PostRequest(CMD_EXIT);
    Close(WorkerTimeout());
    return hr;
  }
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return S_OK;
  // Decommit first: a thread waiting in GetBuffer then fails out of it and sees the stop.
  HRESULT hr = CBaseOutputPin::Inactive();
  if (FAILED(hr)) return hr;
  if (!ThreadExists()) return S_OK;
  hr = Stop();
  if (hr == VFW_E_TIMEOUT) {
    PostRequest(CMD_EXIT);
    return hr;
  }
  if (SUCCEEDED(hr)) hr = Exit();
  if (FAILED(hr) && hr != E_FAIL) return hr;  // E_FAIL: the thread has ended already
  return Close(WorkerTimeout()) ? S_OK : VFW_E_TIMEOUT;
}

bool CSourceStream::StopRequested() {
  DWORD command;
  return CheckRequest(&command) && (command == CMD_STOP || command == CMD_EXIT);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  for (int i = 0;; ++i) {
    CMediaType offered;
    if (GetMediaType(i, &offered) != S_OK) return E_FAIL;
    if (offered == *mt) return S_OK;
  }
}

DWORD CSourceStream::ThreadProc() {
  for (;;) {
    const DWORD command = GetRequest();
    if (command == CMD_INIT) break;
    if (command == CMD_EXIT) {
      Reply(S_OK);
      return 1;
    }
    Reply(E_UNEXPECTED);
  }
  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    OnThreadDestroy();
    Reply(hr);
    return 1;
  }
  Reply(S_OK);
  for (;;) {
    const DWORD command = GetRequest();
    switch (command) {
      case CMD_EXIT:
        OnThreadDestroy();
        Reply(S_OK);
        return 0;
      case CMD_RUN:
      case CMD_PAUSE:
        Reply(S_OK);
        DoBufferProcessingLoop();
        break;
      case CMD_STOP:
        Reply(S_OK);
        break;
      default:
        Reply(E_UNEXPECTED);
        break;
    }
  }
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  for (;;) {
    DWORD command;
    while (!CheckRequest(&command)) {
      IMediaSample* sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        WaitForRequest(kNoBufferWaitMs);
        continue;
      }
      hr = FillBuffer(sample);
      // Told to stop meanwhile: what FillBuffer produced belongs to a run that is over, and must
      // not reach a downstream filter that may already have started the next one.
      if (StopRequested()) {
        sample->Release();
        return S_FALSE;  // the command is left for the thread's loop
      }
      if (hr == S_OK) {
        hr = Deliver(sample);
        sample->Release();
        // Downstream refused (flushing or stopped): wait for the next command.
        if (hr != S_OK) return S_OK;
      } else {
        sample->Release();
        DeliverEndOfStream();
        return hr == S_FALSE ? S_OK : hr;
      }
    }
    // Stop and Exit are left for the thread's loop to take.
    if (command == CMD_STOP || command == CMD_EXIT) return S_FALSE;
    GetRequest();
    Reply(command == CMD_RUN || command == CMD_PAUSE ? S_OK : E_UNEXPECTED);
  }
}
