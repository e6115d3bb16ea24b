/*
 * Cuts the bytes of one RTSP connection into responses, server requests and interleaved media
 * frames. The read entry points share a loop: finish skipping a dropped item, scan the buffer
 * head, then act on the item or read more within the call's deadline. Responses go to a queue only
 * while their CSeq is awaited, so a thread in WaitForResponse can collect what another thread
 * reads. Server requests become reply texts that wait for TakeReplies. readLock_ covers the buffer
 * and is held through blocking reads; listLock_ covers the queues, the error and the abort flag,
 * and is taken second when both are needed.
 */
#include "rtsp/RTSPParser.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "log/Log.h"
#include "net/IConnection.h"
#include "rtp/AllocationGate.h"
#include "rtsp/RTSPHeaders.h"
#include "rtsp/RTSPResponse.h"

namespace {

// The index in this table is also the index into rtpIds_ and rtcpIds_: mode 4 uses slot 2.
constexpr unsigned kModes[3] = {1, 2, 4};
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMinRoom = 4 * 1024;

// An unset slot holds -1 and can't match, because a channel from the wire is 0 to 255.
int IndexOfChannel(const std::array<std::atomic<int32_t>, 3>& ids, uint8_t channel) {
  for (int i = 0; i < 3; ++i)
    if (ids[i].load(std::memory_order_relaxed) == channel) return i;
  return -1;
}

}  // namespace

RTSPParser::RTSPParser(IRTCPSink* rtcp) : RTSPParser(rtcp, Limits{}) {}

RTSPParser::RTSPParser(IRTCPSink* rtcp, const Limits& limits) : rtcp_(rtcp), limits_(limits) {
  for (auto& id : rtpIds_) id = -1;
  for (auto& id : rtcpIds_) id = -1;
}

// Abort wakes the waiting threads but does not wait for them to leave, so they must be out of the
// parser before it is destroyed.
RTSPParser::~RTSPParser() { Abort(); }

// Waits for a read in progress, since that read holds readLock_. Clears the framing error and the
// abort flag, which otherwise stay set, and forgets the channel mapping, so SetChannelIds has to
// follow. The buffer's memory is kept for reuse.
void RTSPParser::Reset() {
  std::lock_guard read(readLock_);
  begin_ = end_ = resume_ = skipRemaining_ = 0;
  for (auto& id : rtpIds_) id = -1;
  for (auto& id : rtcpIds_) id = -1;
  std::lock_guard list(listLock_);
  responses_.clear();
  awaited_.clear();
  replies_.clear();
  error_ = rtsp::FramingError::kNone;
  aborted_ = false;
}

// Takes only listLock_, so it gets through while a reader blocks with readLock_ held. It wakes the
// WaitForResponse callers; a blocking read on the connection is not interrupted and ends only when
// the connection returns.
void RTSPParser::Abort() {
  std::lock_guard list(listLock_);
  aborted_ = true;
  responseQueued_.notify_all();
}

// Accepts one mode at a time: 1, 2 or 4. A combination such as 3 matches no slot, changes nothing
// and gives false.
bool RTSPParser::SetChannelIds(unsigned mode, int32_t rtpChannel, int32_t rtcpChannel) {
  for (int i = 0; i < 3; ++i) {
    if (mode == kModes[i]) {
      rtpIds_[i] = rtpChannel;
      rtcpIds_[i] = rtcpChannel;
      return true;
    }
  }
  return false;
}

std::array<int32_t, 3> RTSPParser::GetRtcpChannels() const {
  return {rtcpIds_[0].load(), rtcpIds_[1].load(), rtcpIds_[2].load()};
}

void RTSPParser::SetStreamClock(NowFunction now, void* context) {
  std::lock_guard read(readLock_);
  now_ = now;
  nowContext_ = context;
}

// No value stands for waiting forever; Remaining turns it back into kWaitForever.
RTSPParser::Deadline RTSPParser::MakeDeadline(unsigned timeoutMs) const {
  if (timeoutMs == IConnection::kWaitForever) return std::nullopt;
  return Now() + std::chrono::milliseconds(timeoutMs);
}

unsigned RTSPParser::Remaining(const Deadline& deadline) const {
  if (!deadline) return IConnection::kWaitForever;
  // Rounded up, so 0.3 ms left gives 1 and not 0, which FillBefore would take for a deadline
  // already reached.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Now()).count();
  // Capped one below kWaitForever, so that a distant deadline is not mistaken for none.
  return left <= 0 ? 0u : static_cast<unsigned>(std::min<long long>(left, IConnection::kWaitForever - 1));
}

// Drops n bytes from the head; n must not exceed Buffered(). The scan position counts from the
// head, so it is void once the head moves. An emptied buffer restarts at 0, which saves a later
// memmove.
void RTSPParser::Consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
  resume_ = 0;
}

// Appends what one read gives and returns the connection's result. May move or replace the buffer,
// so pointers from Head() are void afterwards.
int RTSPParser::Fill(IConnection& connection, unsigned timeoutMs, bool stream) {
  // Compact or grow only when little room is left, so small reads do not move the buffer.
  if (capacity_ - end_ < kMinRoom) {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < kMinRoom) {
      // The first call goes from 0 to 64 KiB. With 62000 unread bytes in 64 KiB, only 3536 are
      // free, so the size becomes max(131072, 127536) = 131072.
      size_t capacity = std::max(capacity_ * 2, end_ + kChunk);
      if (auto grown = rtp::TryAllocateBytes(capacity)) {
        if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
        buffer_ = std::move(grown);
        capacity_ = capacity;
      } else if (capacity_ == end_) {
        // Full, and it cannot grow: the item at its head can never be read whole.
        if (uint64_t suppressed = 0; memoryLog_.Allow(suppressed)) {
          TQLOG_ERROR(0, "RTSPParser", "The RTSP read buffer could not grow to %zu bytes", capacity);
        }
        return IConnection::kReadError;
      }
      // Otherwise what room is left is read into.
    }
  }
  const size_t room = std::min(capacity_ - end_, kChunk);
  uint8_t* at = buffer_.get() + end_;
  const unsigned want = static_cast<unsigned>(room);
  int n = stream ? connection.ReadStream(at, want, timeoutMs) : connection.Read(at, want, timeoutMs);
  // The clamp keeps end_ inside the buffer even if the connection reports more bytes than were
  // asked for.
  if (n > 0) end_ += std::min(static_cast<size_t>(n), room);
  return n;
}

int RTSPParser::FillBefore(IConnection& connection, Budget& budget, bool stream) {
  // The first read of a call may poll; later ones stop at the deadline, so a peer that keeps
  // sending anything but the awaited item cannot hold the caller.
  unsigned left = Remaining(budget.deadline);
  if (budget.readOnce && left == 0) return IConnection::kReadTimeout;
  budget.readOnce = true;
  return Fill(connection, left, stream);
}

// Has to finish before Scan: until then the head lies inside a dropped item, and its bytes would
// be taken for a new message. False means a read gave 0 or less, passed on in result; the rest
// stays in skipRemaining_ for the next call.
bool RTSPParser::DrainSkip(IConnection& connection, Budget& budget, bool stream, int& result) {
  while (skipRemaining_ > 0) {
    if (Buffered() == 0) {
      int n = FillBefore(connection, budget, stream);
      if (n <= 0) {
        result = n;
        return false;
      }
    }
    size_t n = std::min(skipRemaining_, Buffered());
    Consume(n);
    skipRemaining_ -= n;
  }
  return true;
}

// Classifies the item at the head. Responses, requests and frames are left in the buffer for the
// caller to copy and consume. For a frame, s.length covers only the part before the payload, and
// frameLength is the payload still to be fetched.
rtsp::ScanResult RTSPParser::Scan() {
  int32_t echo = rtcp_ ? rtcp_->LastSentRtcpLength() : 0;
  rtsp::ScanResult s = rtsp::ScanMessage({Head(), Buffered()}, limits_.framing, echo, resume_);
  switch (s.kind) {
    case rtsp::ItemKind::kNeedMore:
      // The next scan continues here, so a long header block that arrives in small pieces is not
      // searched from its start each time.
      resume_ = s.resumeAt;
      break;
    case rtsp::ItemKind::kSkip: {
      // The item may be longer than what has arrived: of 100 bytes with 40 buffered, 40 go now and
      // 60 are left to DrainSkip.
      size_t now = std::min(s.length, Buffered());
      skipRemaining_ = s.length - now;
      Consume(now);
      break;
    }
    case rtsp::ItemKind::kError:
      SetError(s.error);
      break;
    default:
      break;
  }
  return s;
}

// The error stays until Reset. The read methods check it before they read, because item boundaries
// are lost after a framing error.
void RTSPParser::SetError(rtsp::FramingError error) {
  {
    std::lock_guard list(listLock_);
    error_ = error;
  }
  TQLOG_ERROR(0, "RTSPParser", "Stopped reading the RTSP connection: %s", rtsp::FramingErrorText(error));
}

// Expects the frame's header to be consumed already. The payload, buffered or still to come, is
// left to DrainSkip, so the stream stays aligned on the next item.
void RTSPParser::DropForMemory(size_t length) {
  skipRemaining_ = length;
  droppedForMemory_.fetch_add(1, std::memory_order_relaxed);
  if (uint64_t suppressed = 0; memoryLog_.Allow(suppressed)) {
    TQLOG_ERROR(0, "RTSPParser::ReadPacket", "Interleaved frame of %zu bytes dropped: no memory for it (%llu more)",
                length, static_cast<unsigned long long>(suppressed));
  }
}

rtsp::FramingError RTSPParser::LastError() const {
  std::lock_guard list(listLock_);
  return error_;
}

// Takes the buffered part of the payload first, then reads the rest straight into the caller's
// memory. Returns length when complete, otherwise the failing read's result; a partial frame is
// never reported as data.
int32_t RTSPParser::GetDataPacket(IConnection& connection, uint8_t* buffer, size_t length, unsigned frameTimeoutMs) {
  size_t got = std::min(Buffered(), length);
  if (got > 0) std::memcpy(buffer, Head(), got);
  Consume(got);
  bool first = got == 0;
  // One deadline for the whole frame: a server that sends a byte now and then cannot hold the
  // reader read by read.
  const Deadline deadline = MakeDeadline(frameTimeoutMs);
  while (got < length) {
    size_t want = std::min<size_t>(length - got, UINT32_MAX);
    const unsigned left = Remaining(deadline);
    int n = left == 0 ? IConnection::kReadTimeout : connection.ReadStream(buffer + got, static_cast<unsigned>(want), left);
    if (n <= 0) {
      if (first) TQLOG_INFO(0, "GetDataPacket", "Completing packet returned %d", n);
      else TQLOG_INFO(0, "GetDataPacket", "Completing packet (2) returned %d", n);
      // Keeps the stream aligned after a failure: for a 1400-byte frame with 500 bytes buffered
      // and 300 read, the 600 that are missing are skipped by the next call.
      skipRemaining_ = length - got;
      return n;
    }
    got += std::min(static_cast<size_t>(n), want);
    first = false;
  }
  return static_cast<int32_t>(length);
}

// A positive result is the size of an RTP payload in packet, with its stream in mode. 0 has
// several causes: a response was handled, the frame was empty, its channel is unknown, a BYE was
// reported, or a read gave 0. timeoutMs bounds the search for an item and frameTimeoutMs the
// payload that follows, so a call can last for both.
int32_t RTSPParser::ReadPacket(IConnection& connection, unsigned timeoutMs, unsigned frameTimeoutMs,
                               std::vector<uint8_t>& packet, unsigned& mode, bool& byeReceived) {
  std::lock_guard read(readLock_);
  Budget budget{MakeDeadline(timeoutMs)};
  auto failed = [](int n) {
    TQLOG_INFO(0, "", "ReadStream returned %d", n);
    if (n < 0) TQLOG_INFO(0, "RTSPParser::ReadPacket", "length <0 %d", n);
    return n;
  };
  for (;;) {
    if (LastError() != rtsp::FramingError::kNone) return IConnection::kReadError;
    int result = 0;
    if (!DrainSkip(connection, budget, true, result)) return failed(result);
    rtsp::ScanResult s = Scan();
    switch (s.kind) {
      case rtsp::ItemKind::kNeedMore: {
        size_t partial = Buffered() > 0 && Head()[0] == '$' ? Buffered() : 0;
        int n = FillBefore(connection, budget, true);
        if (n <= 0) {
          if (partial == 2) TQLOG_INFO(0, "", "Didn't get first byte in length");
          if (partial == 3) TQLOG_INFO(0, "", "Didn't get second byte in length");
          return failed(n);
        }
        continue;
      }
      case rtsp::ItemKind::kSkip:
        continue;
      case rtsp::ItemKind::kError:
        return IConnection::kReadError;
      case rtsp::ItemKind::kResponse: {
        // The text is copied before Consume, because the next Fill may overwrite those bytes.
        auto response = std::make_unique<RTSPResponse>(std::string(reinterpret_cast<const char*>(Head()), s.length));
        Consume(s.length);
        OnResponse(std::move(response));
        return 0;
      }
      case rtsp::ItemKind::kRequest: {
        std::string message(reinterpret_cast<const char*>(Head()), s.length);
        Consume(s.length);
        HandleServerRequest(message);
        continue;
      }
      case rtsp::ItemKind::kFrame:
        break;
    }
    Consume(s.length);
    const size_t length = s.frameLength;
    if (int i = IndexOfChannel(rtpIds_, s.channel); i >= 0) {
      // Set before memory is requested, so kFrameDropped also tells which stream lost a frame.
      mode = kModes[i];
      if (!rtp::TryResize(packet, length)) {
        DropForMemory(length);
        return kFrameDropped;
      }
      if (length == 0) return 0;
      int32_t n = GetDataPacket(connection, packet.data(), length, frameTimeoutMs);
      if (n < 0) TQLOG_INFO(0, "RTSPParser::ReadPacket", "length <0 %d", n);
      return n;
    }
    if (int i = IndexOfChannel(rtcpIds_, s.channel); i >= 0) {
      if (!rtp::TryResize(rtcpFrame_, length)) {
        DropForMemory(length);
        // A lost RTCP frame is not reported to the caller, unlike a lost RTP frame; the loop skips
        // it and goes on.
        continue;
      }
      if (length > 0) {
        int32_t n = GetDataPacket(connection, rtcpFrame_.data(), length, frameTimeoutMs);
        if (n <= 0) return n;
        // The flag is only ever set here, never cleared, so the caller has to pass it in as false
        // to learn about this call.
        if (rtcp_ && rtcp_->OnRtcpPacket(rtcpFrame_.data(), length, kModes[i])) byeReceived = true;
      }
      if (byeReceived) return 0;
      continue;
    }
    if (uint64_t suppressed = 0; unknownChannelLog_.Allow(suppressed)) {
      TQLOG_ERROR(0, "RTSPParser::GetLength", "Received RTP packet with unknown ID");
      if (suppressed > 0) {
        TQLOG_INFO(0, "RTSPParser::GetLength", "%llu more packets with unknown IDs",
                   static_cast<unsigned long long>(suppressed));
      }
    }
    // The payload is passed over by the next call, not by this one.
    skipRemaining_ = length;
    return 0;
  }
}

// For use while no other thread reads the connection: this call does the reading itself and
// handles whatever arrives before the answer. timedOut is written only when a read ends the wait,
// so the caller initialises it; null with timedOut false means closed, aborted or a framing error.
std::unique_ptr<RTSPResponse> RTSPParser::ReadResponse(IConnection& connection, int32_t cseq, unsigned timeoutMs,
                                                       bool& timedOut) {
  std::lock_guard read(readLock_);
  Budget budget{MakeDeadline(timeoutMs)};
  {
    std::lock_guard list(listLock_);
    ExpireLocked(Clock::now());
    PurgeBelowLocked(cseq);
    if (auto found = TakeLocked(cseq)) return found;
    // The expectation outlasts this call: if the wait times out, an answer read within the grace
    // period is still queued and a later call for the same CSeq finds it.
    AwaitLocked(cseq, GraceDeadline(budget.deadline));
  }
  for (;;) {
    {
      std::lock_guard list(listLock_);
      if (aborted_ || error_ != rtsp::FramingError::kNone) return nullptr;
    }
    int result = 0;
    if (!DrainSkip(connection, budget, false, result)) {
      timedOut = result == IConnection::kReadTimeout;
      return nullptr;
    }
    rtsp::ScanResult s = Scan();
    switch (s.kind) {
      case rtsp::ItemKind::kNeedMore: {
        int n = FillBefore(connection, budget, false);
        if (n <= 0) {
          timedOut = n == IConnection::kReadTimeout;
          return nullptr;
        }
        break;
      }
      case rtsp::ItemKind::kSkip:
        break;
      case rtsp::ItemKind::kError:
        return nullptr;
      case rtsp::ItemKind::kResponse: {
        auto response = std::make_unique<RTSPResponse>(std::string(reinterpret_cast<const char*>(Head()), s.length));
        Consume(s.length);
        if (response->GetCSeq() == cseq) {
          std::lock_guard list(listLock_);
          ForgetLocked(cseq);  // a second answer to it is dropped
          return response;
        }
        // An answer to another request is queued if that one is awaited, and dropped otherwise;
        // the wait goes on within the same deadline.
        OnResponse(std::move(response));
        break;
      }
      case rtsp::ItemKind::kRequest: {
        std::string message(reinterpret_cast<const char*>(Head()), s.length);
        Consume(s.length);
        HandleServerRequest(message);
        break;
      }
      case rtsp::ItemKind::kFrame:
        // Nobody reads media yet: pass the frame over.
        Consume(s.length);
        skipRemaining_ = s.frameLength;
        break;
    }
  }
}

// Returns 1 after one response or request, otherwise the failing read's result. Skipped items and
// frames don't end the call, but they use up its time.
int32_t RTSPParser::ReadMessage(IConnection& connection, unsigned timeoutMs) {
  std::lock_guard read(readLock_);
  Budget budget{MakeDeadline(timeoutMs)};
  for (;;) {
    {
      std::lock_guard list(listLock_);
      if (aborted_ || error_ != rtsp::FramingError::kNone) return IConnection::kReadError;
    }
    int result = 0;
    if (!DrainSkip(connection, budget, true, result)) return result;
    rtsp::ScanResult s = Scan();
    switch (s.kind) {
      case rtsp::ItemKind::kNeedMore: {
        int n = FillBefore(connection, budget, true);
        if (n <= 0) return n;
        break;
      }
      case rtsp::ItemKind::kSkip:
        break;
      case rtsp::ItemKind::kError:
        return IConnection::kReadError;
      case rtsp::ItemKind::kResponse: {
        auto response = std::make_unique<RTSPResponse>(std::string(reinterpret_cast<const char*>(Head()), s.length));
        Consume(s.length);
        OnResponse(std::move(response));
        return 1;
      }
      case rtsp::ItemKind::kRequest: {
        std::string message(reinterpret_cast<const char*>(Head()), s.length);
        Consume(s.length);
        HandleServerRequest(message);
        return 1;
      }
      case rtsp::ItemKind::kFrame:
        // Nothing is set up on this connection.
        Consume(s.length);
        skipRemaining_ = s.frameLength;
        break;
    }
  }
}

// Queues the answer and writes nothing to the connection. OPTIONS with CSeq 7 gives "RTSP/1.0 200
// OK", "CSeq: 7", the Session line if there was one, and a blank line; methods other than the two
// known ones get 501.
void RTSPParser::HandleServerRequest(std::string_view message) {
  std::string method(message.substr(0, message.find(' ')));
  char safe[64];
  LogSafe(method.c_str(), safe, sizeof safe, 32);
  auto cseqValue = rtsp::FindHeader(message, "CSeq");
  auto cseq = cseqValue ? rtsp::ParseDecimal(*cseqValue, INT32_MAX) : std::nullopt;
  if (!cseq) {
    TQLOG_INFO(0, "RTSPParser", "Request %s from the server has no CSeq; not answered", safe);
    return;
  }
  const bool known = method == "OPTIONS" || method == "GET_PARAMETER";
  std::string reply = known ? "RTSP/1.0 200 OK\r\nCSeq: " : "RTSP/1.0 501 Not Implemented\r\nCSeq: ";
  reply += std::to_string(*cseq);
  auto session = rtsp::FindHeader(message, "Session");
  // A carriage return inside the value would break the reply into extra header lines, so such a
  // value is not echoed.
  if (session && session->find('\r') == std::string_view::npos) {
    reply += "\r\nSession: ";
    reply += *session;
  }
  reply += "\r\n\r\n";
  std::function<void()> notify;
  {
    std::lock_guard list(listLock_);
    // When the queue is full the oldest reply gives way, so a server that keeps asking can't make
    // it grow without bound.
    if (replies_.size() >= limits_.maxQueuedReplies) replies_.pop_front();
    replies_.push_back(std::move(reply));
    notify = replyNotify_;
  }
  TQLOG_INFO(0, "RTSPParser", "Request %s from the server answered with %d", safe, known ? 200 : 501);
  // Called with listLock_ released, so the callback can go straight to TakeReplies. The reading
  // caller still holds readLock_, so the callback must not start a read or a Reset.
  if (notify) notify();
}

void RTSPParser::OnResponse(std::unique_ptr<RTSPResponse> response) {
  const int32_t cseq = response->GetCSeq();
  {
    std::lock_guard list(listLock_);
    ExpireLocked(Clock::now());
    auto awaited = std::find_if(awaited_.begin(), awaited_.end(), [cseq](const Awaited& a) { return a.cseq == cseq; });
    if (awaited != awaited_.end()) {
      // One answer a request: the expectation moves to the queue, with its time.
      const Deadline until = awaited->until;
      // With the expectation gone, a second answer with this CSeq falls through to the drop below.
      awaited_.erase(awaited);
      // A response pushed out here is lost, and whoever waits for it runs into the time-out.
      if (responses_.size() >= limits_.maxQueuedResponses) responses_.pop_front();
      responses_.push_back({std::move(response), until});
      responseQueued_.notify_all();
      return;
    }
  }
  // An answer to nothing we asked (or asked and gave up on): whatever its size, it goes now.
  unexpected_.fetch_add(1, std::memory_order_relaxed);
  uint64_t suppressed = 0;
  if (unexpectedLog_.Allow(suppressed)) {
    TQLOG_INFO(0, "RTSPParser", "Answer with CSeq %d dropped: no request awaits it (%llu more held back)",
               static_cast<int>(cseq), static_cast<unsigned long long>(suppressed));
  }
}

std::unique_ptr<RTSPResponse> RTSPParser::TakeLocked(int32_t cseq) {
  auto it = std::find_if(responses_.begin(), responses_.end(),
                         [cseq](const Queued& q) { return q.response->GetCSeq() == cseq; });
  if (it == responses_.end()) return nullptr;
  auto found = std::move(it->response);
  responses_.erase(it);
  // Also clears an expectation registered again after the answer was queued, so a duplicate is not
  // kept.
  ForgetLocked(cseq);
  return found;
}

// Relies on CSeqs that rise: waiting for 12 gives up on 11 and below, both the expectations and
// the answers already queued.
void RTSPParser::PurgeBelowLocked(int32_t cseq) {
  std::erase_if(awaited_, [cseq](const Awaited& a) { return a.cseq < cseq; });
  std::erase_if(responses_, [cseq](const Queued& q) { return q.response->GetCSeq() < cseq; });
}

// Entries without a deadline never expire; they go only when taken, purged, ignored or pushed out.
void RTSPParser::ExpireLocked(Clock::time_point now) {
  auto passed = [now](const Deadline& until) { return until && *until < now; };
  std::erase_if(awaited_, [&](const Awaited& a) { return passed(a.until); });
  std::erase_if(responses_, [&](const Queued& q) { return passed(q.until); });
}

void RTSPParser::AwaitLocked(int32_t cseq, Deadline until) {
  for (Awaited& a : awaited_) {
    if (a.cseq != cseq) continue;
    // A repeated registration can only lengthen the time: with 5 s left, a new 3 s changes
    // nothing, while no deadline replaces any deadline.
    if (a.until && (!until || *until > *a.until)) a.until = until;
    return;
  }
  // The request pushed out is no longer awaited, so its answer will be dropped as unexpected.
  if (awaited_.size() >= limits_.maxAwaited) awaited_.pop_front();
  awaited_.push_back({cseq, until});
}

void RTSPParser::ForgetLocked(int32_t cseq) {
  std::erase_if(awaited_, [cseq](const Awaited& a) { return a.cseq == cseq; });
}

// An expectation lives kAnswerGraceMs longer than the wait itself, which leaves room for a late
// answer.
RTSPParser::Deadline RTSPParser::GraceDeadline(const Deadline& deadline) {
  if (!deadline) return std::nullopt;
  return *deadline + std::chrono::milliseconds(kAnswerGraceMs);
}

// For use while another thread reads: sleeps until OnResponse queues the answer. An answer already
// queued is returned even after Abort. timedOut may be null and is only ever set to true.
std::unique_ptr<RTSPResponse> RTSPParser::WaitForResponse(int32_t cseq, unsigned timeoutMs, bool* timedOut) {
  // The condition variable sleeps by the steady clock.
  Deadline deadline;
  if (timeoutMs != IConnection::kWaitForever) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock list(listLock_);
  ExpireLocked(Clock::now());
  PurgeBelowLocked(cseq);
  if (auto found = TakeLocked(cseq)) return found;
  AwaitLocked(cseq, GraceDeadline(deadline));
  for (;;) {
    // Checked before each sleep, because the notification of an Abort that came earlier would be
    // missed.
    if (aborted_) return nullptr;
    if (!deadline) {
      responseQueued_.wait(list);
    } else if (responseQueued_.wait_until(list, *deadline) == std::cv_status::timeout) {
      // One last look: the response may have come with the time-out.
      if (auto found = TakeLocked(cseq)) return found;
      if (timedOut) *timedOut = true;
      return nullptr;
    }
    // Each queued response wakes all waiters, and wake-ups can be spurious, so a waiter that
    // doesn't find its own CSeq sleeps again until the same deadline.
    if (auto found = TakeLocked(cseq)) return found;
  }
}

// Has to come before the request is sent when another thread reads: an answer that arrives before
// its CSeq is registered is dropped. Unlike the waiting calls, it leaves lower CSeqs alone.
void RTSPParser::ExpectResponse(int32_t cseq, unsigned timeoutMs) {
  std::lock_guard list(listLock_);
  ExpireLocked(Clock::now());
  AwaitLocked(cseq, GraceDeadline(MakeDeadline(timeoutMs)));
}

// Covers both orders of events: an answer still to come will be dropped on arrival, and one
// already queued is removed.
void RTSPParser::IgnoreResponse(int32_t cseq) {
  std::lock_guard list(listLock_);
  ForgetLocked(cseq);
  std::erase_if(responses_, [cseq](const Queued& q) { return q.response->GetCSeq() == cseq; });
}

// Hands out each reply once, in the order of the requests; the caller has to send them, as no copy
// stays here.
std::vector<std::string> RTSPParser::TakeReplies() {
  std::lock_guard list(listLock_);
  std::vector<std::string> out(std::make_move_iterator(replies_.begin()), std::make_move_iterator(replies_.end()));
  replies_.clear();
  return out;
}

// HandleServerRequest copies the function under the lock and calls it later, so the previous one
// may still run shortly after this returns. An empty function turns the notice off.
void RTSPParser::SetReplyNotify(std::function<void()> notify) {
  std::lock_guard list(listLock_);
  replyNotify_ = std::move(notify);
}
