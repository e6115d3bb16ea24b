#pragma once
// The sender reports of a session's streams, as the session's RTCP data keeps them. A media
// source asks it for the mapping from its RTP time to the sender's wall clock.
#include <cstdint>

class ISenderReports {
 public:
  // The latest sender report of the stream of mediaMode: its RTP timestamp and its NTP time in
  // 100-ns units since 1 January 1900. False while none has arrived.
  virtual bool GetLatestSenderReport(int32_t mediaMode, uint32_t& rtpTime, int64_t& ntpTime) = 0;

 protected:
  ~ISenderReports() = default;
};
