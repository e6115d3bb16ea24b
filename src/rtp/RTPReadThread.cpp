/*
 * Receives packets one step at a time: Process borrows a packet from a source, lets the reader
 * fill it, and hands it to the source registered for the mode the packet came back with, or
 * returns it to the lender. Sources go into the map before Start, since the loop reads it without
 * a lock. When a read fails, stopping_ tells a wanted end from an error, and only the latter
 * writes a result into the completion.
 */
#include "rtp/RTPReadThread.h"

#include <utility>

#include "log/Log.h"
#include "net/SubSessionDesc.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPSrc.h"
#include "session/Report.h"
#include "session/TqEvents.h"

namespace {
constexpr char kLabel[] = "RTPReadThread::HandleWork";
constexpr int32_t kNormalPriority = 0;
}  // namespace

RTPReadThread::RTPReadThread(IMediaReader& reader, int32_t mediaMode, MainThread& owner)
    : reader_(reader), mode_(mediaMode), owner_(owner), pool_(std::make_shared<PacketPool>()) {}

RTPReadThread::~RTPReadThread() {
  // The loop must have ended before the sources lose the pool and before this class's members,
  // which Process uses, are destroyed.
  Stop();
  for (auto& [mode, source] : sources_) source->SetPacketPool(nullptr);
}

void RTPReadThread::AddMediaSource(int32_t mode, ISessionSource& source) {
  if (auto* rtp = dynamic_cast<RTPSrc*>(&source)) {
    AddMediaSource(mode, *rtp);
    return;
  }
  TQLOG_ERROR(0, "RTPReadThread::AddMediaSource", "The %s source is not an RTP source", MediaModeName(mode));
}

void RTPReadThread::AddMediaSource(int32_t mode, RTPSrc& source) {
  sources_[mode] = &source;
  source.SetPacketPool(pool_);
}

HRESULT RTPReadThread::Start(std::unique_ptr<CommandItem> completion) {
  if (GetState() == ThreadState::Running) return 0;  // the completion goes with it
  reader_.StartReading();
  return StartLoop(0, &owner_, std::move(completion), kNormalPriority);
}

HRESULT RTPReadThread::MarkStopping() {
  // The flag does not end the loop by itself: Process looks at it only after a failed read, so the
  // reader must also return an error or time out.
  stopping_.store(true);
  return 0;
}

HRESULT RTPReadThread::Stop(DWORD timeoutMs) {
  stopping_.store(true);
  return WorkerThread::Stop(timeoutMs);
}

ReadThreadCounters RTPReadThread::GetCounters() const {
  ReadThreadCounters c;
  // Each value is right by itself, but a set taken while the loop runs need not belong to one
  // moment.
  c.packets = packets_.load(std::memory_order_relaxed);
  c.malformed = malformed_.load(std::memory_order_relaxed);
  c.unrouted = unrouted_.load(std::memory_order_relaxed);
  c.noMemory = noMemory_.load(std::memory_order_relaxed);
  return c;
}

RTPSrc* RTPReadThread::SourceOf(int32_t mode) const {
  const auto found = sources_.find(mode);
  return found == sources_.end() ? nullptr : found->second;
}

void RTPReadThread::SetResult(HRESULT code) {
  CommandItem* completion = Completion();
  if (completion && completion->kind == kReportKind) static_cast<Report*>(completion)->result = code;
}

HRESULT RTPReadThread::Process() {
  // Interleaved, the first source lends its packets to all; the reader says whose each is.
  RTPSrc* lender = nullptr;
  if (mode_ == kMediaModeInterleaved) {
    // The map is ordered by mode, so the lender is the source with the lowest one.
    if (!sources_.empty()) lender = sources_.begin()->second;
  } else {
    lender = SourceOf(mode_);
  }
  if (!lender) {
    TQLOG_ERROR(0, kLabel, "No RTP source for media mode: %s", MediaModeName(mode_));
    return E_FAIL;
  }

  std::unique_ptr<RTPPacket> packet = lender->AllocPacket();
  // Without a packet n stays -1 and takes the read-error path at the end, which ends the loop.
  int32_t n = -1;
  if (packet) {
    n = packet->ReadFrom(reader_, mode_);
  } else {
    TQLOG_ERROR(0, kLabel, "Could not allocate RTP Packet!");
  }

  if (n > 0) {
    dataReceived_ = true;
    if (RTPSrc* target = SourceOf(packet->GetMediaMode())) {
      packets_.fetch_add(1, std::memory_order_relaxed);
      target->AddPacket(std::move(packet));
    } else {
      unrouted_.fetch_add(1, std::memory_order_relaxed);
      lender->FreePacket(std::move(packet));
    }
    return S_OK;
  }
  // dataReceived_ stays as it was, so a time-out after nothing but empty reads still reports that
  // no data came.
  if (n == 0) {
    lender->FreePacket(std::move(packet));
    return S_OK;
  }
  if (n == RTPPacket::kReadMalformed) {
    // One bad datagram must not end the stream; the packet logged why (rate-limited).
    dataReceived_ = true;
    malformed_.fetch_add(1, std::memory_order_relaxed);
    if (RTPSrc* target = SourceOf(packet->GetMediaMode())) target->OnMalformedPacket();
    lender->FreePacket(std::move(packet));
    return S_OK;
  }
  if (n == RTPPacket::kReadNoMemory) {
    // The reader skipped it and logged why (rate-limited); the stream goes on.
    dataReceived_ = true;
    noMemory_.fetch_add(1, std::memory_order_relaxed);
    if (RTPSrc* target = SourceOf(packet->GetMediaMode())) target->GetStats().OnNoMemory();
    lender->FreePacket(std::move(packet));
    return S_OK;
  }

  // Tested first, since stopping can itself make the read fail; the completion's result is then
  // left alone.
  const bool stopping = stopping_.load();
  if (stopping) {
    TQLOG_INFO(0, kLabel, "Exit read thread");
  } else if (n == -2) {
    // A result of -2 is the time-out. Dropped packets count as data too, so one malformed datagram
    // followed by -2 gives kEventTimeoutAfterData.
    SetResult(dataReceived_ ? kEventTimeoutAfterData : kEventNoDataReceived);
  } else {
    TQLOG_ERROR(0, kLabel, "An error occurred while reading data");
    SetResult(kEventReadError);
  }
  lender->FreePacket(std::move(packet));
  return E_FAIL;
}
