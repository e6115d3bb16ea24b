#pragma once
// The reader of one RTSP control connection. It owns the connection's read-ahead buffer, so
// that RTSPRequest::Send (before interleaved reading starts, and always for UDP sessions) and
// the packet reading thread (after) continue where the other stopped. It splits the stream into
// responses (queued until claimed by CSeq), requests from the server (answered through queued
// replies) and "$" frames (RTP to the caller, RTCP to the session's RTCP sink).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtp/RTPSupport.h"
#include "rtsp/RTSPFraming.h"

class IConnection;
class RTSPResponse;

// Where RTCP packets of the interleaved stream go (the session's RTCP data manager).
class IRTCPSink {
 public:
  // One RTCP packet of a medium (1 video, 2 audio, 4 metadata); true when it holds a BYE.
  virtual bool OnRtcpPacket(const uint8_t* data, size_t length, unsigned mode) = 0;
  // Length of the last RTCP packet this session sent, 0 before the first (for the echo skip);
  // called on the packet reading thread.
  virtual int32_t LastSentRtcpLength() const = 0;

 protected:
  ~IRTCPSink() = default;
};

class RTSPParser {
 public:
  struct Limits {
    rtsp::FramingLimits framing;
    size_t maxQueuedResponses = 16;
    size_t maxAwaited = 32;  // requests whose answers are expected
    size_t maxQueuedReplies = 16;
  };

  // How long past its request's own deadline an answer is still taken: a waiter starts its wait
  // a moment after the request went out.
  static constexpr unsigned kAnswerGraceMs = 1000;
  // ReadPacket's result for a frame of a set-up RTP channel that could not be held (its buffer
  // could not grow): the frame is skipped, mode names its stream, and reading goes on.
  static constexpr int32_t kFrameDropped = -4;

  explicit RTSPParser(IRTCPSink* rtcp);
  RTSPParser(IRTCPSink* rtcp, const Limits& limits);
  ~RTSPParser();
  RTSPParser(const RTSPParser&) = delete;
  RTSPParser& operator=(const RTSPParser&) = delete;

  // Between connections: drops buffered bytes, queues, replies, the error and the abort, and
  // unsets the channel ids.
  void Reset();
  // Wakes and fails every waiter now and until Reset (the handler's Close).
  void Abort();

  // mode 1, 2 or 4; false for another mode.
  bool SetChannelIds(unsigned mode, int32_t rtpChannel, int32_t rtcpChannel);
  // Video, audio, metadata; -1 where unset.
  std::array<int32_t, 3> GetRtcpChannels() const;

  // Reads until one RTP packet is in `packet` (resized to it) and returns its length; 0 when
  // there is no packet this time (a response, a BYE, a zero-length or unknown-channel frame);
  // kFrameDropped; or a negative read result. The call is bounded by timeoutMs until a frame's
  // header has come; from then on the frame's payload must be complete within frameTimeoutMs,
  // however the bytes trickle in (kReadTimeout otherwise; its rest is skipped by the next call).
  // After a framing error (a bound exceeded) every read fails with kReadError until Reset;
  // LastError says why.
  int32_t ReadPacket(IConnection& connection, unsigned timeoutMs, unsigned frameTimeoutMs,
                     std::vector<uint8_t>& packet, unsigned& mode, bool& byeReceived);

  // For a connection that carries no media (RTP over UDP): reads until one message has been
  // handled (a response queued, a server request answered through the replies) and returns 1;
  // frames are passed over. kReadTimeout when nothing complete came within timeoutMs, kReadError
  // when the connection failed, closed or broke its framing.
  int32_t ReadMessage(IConnection& connection, unsigned timeoutMs);

  // The send path's read (see RTSPRequest::Send): the response with `cseq`, read through the
  // read-ahead within timeoutMs in all. Uses IConnection::Read, as the tunnel requires.
  std::unique_ptr<RTSPResponse> ReadResponse(IConnection& connection, int32_t cseq, unsigned timeoutMs,
                                             bool& timedOut);

  // The queued response with `cseq`, removed and handed over; none when the absolute deadline
  // passes or on Abort. Queued responses and expectations below `cseq` are purged, and the
  // expectation of `cseq` lasts as long as the wait.
  std::unique_ptr<RTSPResponse> WaitForResponse(int32_t cseq, unsigned timeoutMs, bool* timedOut = nullptr);

  // Answers are queued only for requests we sent and wait for: a request with `cseq` goes out
  // now, and its answer is taken until timeoutMs (and kAnswerGraceMs) from now, or as long as a
  // wait for it lasts. Every other answer, and a second one to the same request, is dropped
  // when it arrives, and a queued answer nobody claims is dropped when its time is up. Call
  // before the request is written: the reading thread may see the answer at once.
  void ExpectResponse(int32_t cseq, unsigned timeoutMs);
  // The answer to `cseq` is no longer wanted: dropped when it comes.
  void IgnoreResponse(int32_t cseq);
  // Queues a response read from the stream when its request awaits it, else drops it.
  void OnResponse(std::unique_ptr<RTSPResponse> response);

  // Answers dropped on arrival because no request awaited them.
  uint64_t UnexpectedResponses() const { return unexpected_.load(std::memory_order_relaxed); }

  // Replies to requests the server sent, in order, for the owner to write on the send
  // connection (RTSPRequest::Send writes them before its request).
  std::vector<std::string> TakeReplies();
  // Called whenever a reply was queued, outside the parser's list lock but on the reading
  // thread: it may post a command, not send (the reader may be inside Send).
  void SetReplyNotify(std::function<void()> notify);

  rtsp::FramingError LastError() const;

  // The clock of the stream's deadlines (a read's timeoutMs, a frame's frameTimeoutMs): the
  // steady clock, or one a test or fuzz target drives. Waits for queued answers keep the steady
  // clock, as a thread sleeps on them. Set before the first read.
  using NowFunction = std::chrono::steady_clock::time_point (*)(void* context);
  void SetStreamClock(NowFunction now, void* context);
  // RTP and RTCP frames skipped because no buffer could be had for them.
  uint64_t DroppedForMemory() const { return droppedForMemory_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;
  Clock::time_point Now() const { return now_ ? now_(nowContext_) : Clock::now(); }
  Deadline MakeDeadline(unsigned timeoutMs) const;
  unsigned Remaining(const Deadline& deadline) const;

  // Read-ahead.
  size_t Buffered() const { return end_ - begin_; }
  const uint8_t* Head() const { return buffer_.get() + begin_; }
  void Consume(size_t n);
  int Fill(IConnection& connection, unsigned timeoutMs, bool stream);
  struct Budget {
    Deadline deadline;
    bool readOnce = false;
  };
  int FillBefore(IConnection& connection, Budget& budget, bool stream);
  // Drops pending skip bytes; false with `result` set when a read failed.
  bool DrainSkip(IConnection& connection, Budget& budget, bool stream, int& result);
  rtsp::ScanResult Scan();
  // Copies the payload of the current frame: first from the read-ahead, then straight from the
  // connection. A failed read leaves the rest to be skipped, so framing survives.
  int32_t GetDataPacket(IConnection& connection, uint8_t* buffer, size_t length, unsigned frameTimeoutMs);
  void HandleServerRequest(std::string_view message);
  void SetError(rtsp::FramingError error);
  // A frame of `length` bytes is skipped for want of memory: counted, logged once a second.
  void DropForMemory(size_t length);
  void PurgeBelowLocked(int32_t cseq);
  std::unique_ptr<RTSPResponse> TakeLocked(int32_t cseq);
  // Drops expectations and queued answers whose time is up.
  void ExpireLocked(Clock::time_point now);
  // Expects `cseq` until `until` at least (none: without end).
  void AwaitLocked(int32_t cseq, Deadline until);
  void ForgetLocked(int32_t cseq);
  static Deadline GraceDeadline(const Deadline& deadline);

  IRTCPSink* const rtcp_;
  const Limits limits_;
  NowFunction now_ = nullptr;
  void* nowContext_ = nullptr;

  // Serialises readers of the stream (the packet thread, or the send path before reading).
  std::mutex readLock_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t resume_ = 0;
  size_t skipRemaining_ = 0;
  // A server may send a stream we did not set up on every frame: one line a second.
  rtp::LogRateLimit unknownChannelLog_;
  std::vector<uint8_t> rtcpFrame_;  // reused: no allocation per RTCP packet
  std::atomic<uint64_t> droppedForMemory_{0};
  rtp::LogRateLimit memoryLog_;

  // Set by the session thread (SETUP), read by the packet thread.
  std::array<std::atomic<int32_t>, 3> rtpIds_;
  std::array<std::atomic<int32_t>, 3> rtcpIds_;

  struct Awaited {
    int32_t cseq;
    Deadline until;
  };
  struct Queued {
    std::unique_ptr<RTSPResponse> response;
    Deadline until;
  };

  std::atomic<uint64_t> unexpected_{0};
  rtp::LogRateLimit unexpectedLog_;

  // Guards everything below.
  mutable std::mutex listLock_;
  std::condition_variable responseQueued_;
  std::deque<Queued> responses_;
  std::deque<Awaited> awaited_;
  std::deque<std::string> replies_;
  std::function<void()> replyNotify_;
  rtsp::FramingError error_ = rtsp::FramingError::kNone;
  bool aborted_ = false;
};
