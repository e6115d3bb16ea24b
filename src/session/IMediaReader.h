#pragma once
// The reader of one session's media: RTSPHandler for the RTSP schemes, MulticastReader for a
// session description fetched over HTTP. The session calls it from its own thread; every read
// thread calls ReceivePacket (after StartReading) from its own. Close may come from any thread.
#include <cstdint>

#include "platform/com/HResult.h"

class RTPPacket;

// Media modes are those of SubSessionDesc.h: 1 video, 2 audio, 4 metadata, and 15 for all
// streams of one connection (read threads only).

class IMediaReader {
 public:
  // Once per stream, when the session creates the stream's media source. Negative: the stream
  // gets no source.
  virtual HRESULT InitStream(int32_t mode) = 0;
  // Closes every connection so that a blocked ReceivePacket returns promptly; no packet is
  // delivered afterwards. 0 when closed now (an RTSP reader gives 1 when already closed).
  virtual HRESULT Close() = 0;
  // Starts or resumes delivery; positions in 100 ns, -1 start: from where the stream is, -1 stop:
  // none. 1 also means failure.
  virtual HRESULT Play(int64_t start, int64_t stop) = 0;
  // Stops delivery without closing.
  virtual HRESULT Pause() = 0;
  virtual bool IsPlaying() = 0;
  // Each read thread, just before its read loop.
  virtual void StartReading() = 0;
  // Blocks for one packet of `mode` (mode 15: of any interleaved channel; mode is then set to
  // the channel's media mode). > 0: bytes copied into the packet's buffer; 0: nothing this time;
  // -2: time-out without data; any other negative value: read error.
  virtual int32_t ReceivePacket(RTPPacket& packet, int32_t capacity, int32_t& mode) = 0;
  virtual ~IMediaReader() = default;
};
