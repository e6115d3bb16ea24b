/*
 * Parses a complete RTSP response on construction into status, CSeq and content length, and looks
 * up other headers in the kept text on demand. The constructor ignores the result of Parse: text
 * without a valid status line leaves status 0, so IsOK is false. GetIdRtp and GetServerPorts write
 * their out parameters on success alone, so callers must check the returned bool.
 */
#include "rtsp/RTSPResponse.h"

#include "log/Log.h"
#include "rtsp/RTSPHeaders.h"

RTSPResponse::RTSPResponse(std::string message) : text_(std::move(message)) { Parse(); }

bool RTSPResponse::Parse() {
  // Reset first, so that a failed parse leaves status 0 and CSeq -1 and not the values of an
  // earlier one.
  statusText_.clear();
  statusCode_ = 0;
  contentLength_ = 0;
  cseq_ = -1;
  std::string_view text(text_);
  if (!(text.starts_with("RTSP") || text.starts_with("rtsp"))) return false;
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  std::string_view status = line.substr(blank + 1);
  // For "RTSP/1.0 200 OK" status is "200 OK" and code is "200". Without a reason phrase find
  // returns npos, and code is the whole rest of the line.
  std::string_view code = status.substr(0, status.find(' '));
  auto value = code.size() == 3 ? rtsp::ParseDecimal(code, 999) : std::nullopt;
  if (!value || *value < 100) return false;
  statusCode_ = static_cast<int32_t>(*value);
  statusText_ = std::string(status);
  // A missing CSeq does not fail the parse; it is logged and stored as -1.
  cseq_ = ParseSeqNumber();
  if (auto cl = rtsp::FindHeader(text, "Content-Length")) {
    if (auto v = rtsp::ParseDecimal(*cl, INT32_MAX)) contentLength_ = static_cast<int32_t>(*v);
  }
  return true;
}

int32_t RTSPResponse::ParseSeqNumber() const {
  if (auto v = rtsp::FindHeader(text_, "CSeq")) {
    if (auto n = rtsp::ParseDecimal(*v, INT32_MAX)) return static_cast<int32_t>(*n);
  }
  TQLOG_ERROR(0, "ParseSeqNumber", "CSeq not found!");
  return -1;
}

std::string RTSPResponse::GetHeader(std::string_view name) const {
  auto v = rtsp::FindHeader(text_, name);
  return v ? std::string(*v) : std::string();
}

std::vector<std::string> RTSPResponse::GetHeaders(std::string_view name) const {
  std::vector<std::string> out;
  for (std::string_view v : rtsp::FindHeaders(text_, name)) out.emplace_back(v);
  return out;
}

std::string RTSPResponse::GetBody() const {
  size_t end = rtsp::FindHeaderEnd(text_);
  // The body is whatever follows the headers; it is not cut to contentLength_.
  return end == std::string::npos ? std::string() : text_.substr(end);
}

bool RTSPResponse::GetIdRtp(int32_t& rtpChannel, int32_t& rtcpChannel) const {
  rtsp::TransportInfo t = rtsp::ParseTransport(GetHeader("Transport"));
  if (!t.hasInterleaved) {
    TQLOG_ERROR(0, "RTSPResponse::GetIdRtp", "did not find interleaved string");
    return false;
  }
  if (!t.interleaved) {
    TQLOG_ERROR(0, "RTSPResponse::GetIdRtp", "stream id not found");
    return false;
  }
  rtpChannel = t.interleaved->rtp;
  rtcpChannel = t.interleaved->rtcp;
  return true;
}

bool RTSPResponse::GetServerPorts(int32_t& rtpPort, int32_t& rtcpPort) const {
  auto transport = rtsp::FindHeader(text_, "Transport");
  if (!transport) return false;
  rtsp::TransportInfo t = rtsp::ParseTransport(*transport);
  // With client_port=5000-5001 and server_port=6000-6001 in one header the result is 6000 and
  // 6001.
  const auto& ports = t.serverPort ? t.serverPort : t.port ? t.port : t.clientPort;
  if (!ports) return false;
  rtpPort = ports->first;
  rtcpPort = ports->second;
  return true;
}

std::string RTSPResponse::GetContentBase() const {
  std::string base = GetHeader("Content-Base");
  return base.empty() ? GetHeader("Content-Location") : base;
}
