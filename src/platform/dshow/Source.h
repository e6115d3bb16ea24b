#pragma once
// A push source: the filter that owns its output pins, and the output pin with a thread of its
// own that fills samples and delivers them downstream.
#include <memory>
#include <vector>

#include "platform/dshow/AMThread.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/BasePin.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  // With a state lock of its own.
  CSource(const WCHAR* name, IUnknown* outer, REFCLSID clsid);
  // With the derived filter's state lock.
  CSource(const WCHAR* name, IUnknown* outer, REFCLSID clsid, CCritSec* lock);
  // Destroys the pins; the filter must be stopped by then.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

  // The filter owns its pins. E_OUTOFMEMORY when the table cannot grow.
  HRESULT ReservePins(int count);
  HRESULT AddPin(std::unique_ptr<CSourceStream> pin);
  // Destroys the pin; S_FALSE when it is not one of ours.
  HRESULT RemovePin(CSourceStream* pin);
  void RemoveAllPins();
  CSourceStream* GetStream(int n);
  // -1 when `pin` is not one of ours.
  int FindPinNumber(IPin* pin);

 protected:
  CCritSec m_cStateLock;  // used when the derived filter brings none
  std::vector<std::unique_ptr<CSourceStream>> m_paStreams;
};

// The pin thread runs DoBufferProcessingLoop while the pin is active: GetDeliveryBuffer, FillBuffer,
// then Deliver (S_OK) or end of stream downstream and the end of the loop (S_FALSE or a failure).
// Between samples it answers the commands Run, Pause (start or keep the loop), Stop (leave the
// loop, the thread stays) and Exit (end the thread). A sample or end of stream that FillBuffer
// produced after a Stop or Exit was posted is dropped.
//
// Every wait is bounded: a command waits at most WorkerTimeout() for the thread's answer. A
// FillBuffer that blocks must return once the pin's source is flushed (Inactive and seeking do
// that before they command the thread), and must not take the filter's state lock, which
// Active and Inactive hold while they command the thread.
class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  CSourceStream(HRESULT* hr, CSource* filter, LPCWSTR name);
  // A pin destroyed while its thread runs has it stopped and joined first.
  ~CSourceStream() override;

  using CBasePin::Run;

  // Commits the allocator and starts the thread looping. S_FALSE when the filter is active.
  HRESULT Active() override;
  // Decommits the allocator first (a thread waiting for a buffer wakes), then stops and ends the
  // thread. VFW_E_TIMEOUT when the thread did not answer in time: it ends when FillBuffer returns
  // and is joined by the next Active or the destructor.
  HRESULT Inactive() override;

  // Accepts exactly the types that GetMediaType offers.
  HRESULT CheckMediaType(const CMediaType* mt) override;

 protected:
  enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

  // Fill one sample: S_OK delivers it, S_FALSE ends the stream.
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  // Each time the loop (re)starts.
  virtual HRESULT OnThreadStartPlay() { return S_OK; }
  virtual HRESULT DoBufferProcessingLoop();

  // Commands to the thread; Stop and Run/Pause stop and restart the loop (seeking uses them).
  HRESULT Init() { return CallWorker(CMD_INIT); }
  HRESULT Exit() { return CallWorker(CMD_EXIT); }
  HRESULT Run() { return CallWorker(CMD_RUN); }
  HRESULT Pause() { return CallWorker(CMD_PAUSE); }
  HRESULT Stop() { return CallWorker(CMD_STOP); }

  DWORD ThreadProc() override;

  CSource* const m_pFilter;

 private:
  bool StopRequested();
  void StopThread();
};
