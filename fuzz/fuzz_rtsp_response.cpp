// One message as the framer would hand it over, and the framer itself on the raw bytes.
#include <cstdlib>
#include <string>

#include "rtsp/RTSPFraming.h"
#include "rtsp/RTSPHeaders.h"
#include "rtsp/RTSPResponse.h"

namespace {

void Scan(const uint8_t* data, size_t size, const rtsp::FramingLimits& limits) {
  int32_t echo = size > 0 ? data[0] : 0;
  rtsp::ScanResult s = rtsp::ScanMessage({data, size}, limits, echo);
  switch (s.kind) {
    case rtsp::ItemKind::kResponse:
    case rtsp::ItemKind::kRequest:
      if (s.length > size || s.headerLength > s.length || s.headerLength > limits.maxHeaderBytes ||
          s.length - s.headerLength > limits.maxBodyBytes)
        abort();
      break;
    case rtsp::ItemKind::kFrame:
      if (s.length != 4 || size < 4) abort();
      break;
    case rtsp::ItemKind::kSkip:
      if (s.length == 0) abort();
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small limits, reached by small inputs, and the real ones, by inputs as large as a header block.
  rtsp::FramingLimits limits;
  limits.maxLineBytes = 256;
  limits.maxHeaderBytes = 2048;
  limits.maxBodyBytes = 4096;
  Scan(data, size, limits);
  Scan(data, size, rtsp::FramingLimits{});

  RTSPResponse r(std::string(reinterpret_cast<const char*>(data), size));
  if (r.GetStatusCode() != 0 && (r.GetStatusCode() < 100 || r.GetStatusCode() > 999)) abort();
  (void)r.GetHeaders("WWW-Authenticate");
  (void)r.GetBody();
  (void)r.GetContentBase();
  int32_t a = 0, b = 0;
  if (r.GetIdRtp(a, b) && (a < 0 || a > 255 || b < 0 || b > 255)) abort();
  if (r.GetServerPorts(a, b) && (a < 1 || a > 65535 || b == 0 || b > 65535)) abort();
  if (auto session = rtsp::ParseSession(r.GetHeader("Session"))) {
    int32_t ms = rtsp::KeepAliveIntervalMs(session->timeoutSec);
    if (ms < 1000 || ms > 3600000) abort();
  }
  (void)rtsp::ParseRtpInfo(r.GetHeader("RTP-Info"));
  (void)rtsp::ParseRange(r.GetHeader("Range"));
  return 0;
}
