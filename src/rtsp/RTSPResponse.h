#pragma once
// One complete RTSP response (status line, headers, body), as split off the control connection
// by RTSPParser. Header names are matched without case at line starts in the header block.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class RTSPResponse {
 public:
  // Empty: status 0, which counts as not OK.
  RTSPResponse() = default;
  // Takes one whole message and parses it.
  explicit RTSPResponse(std::string message);

  // Fills status text, status code, CSeq and content length from the text; false when the
  // status line is not "RTSP..." followed by a three-digit code.
  bool Parse();
  // The CSeq number, or -1 (logged) when missing or not a plain number.
  int32_t ParseSeqNumber() const;

  // First value of the header `name`, or empty.
  std::string GetHeader(std::string_view name) const;
  // Every value of a repeated header (WWW-Authenticate), in order.
  std::vector<std::string> GetHeaders(std::string_view name) const;
  std::string GetBody() const;

  // The channel pair of the Transport header's "interleaved=" (a single channel n gives n, n+1).
  bool GetIdRtp(int32_t& rtpChannel, int32_t& rtcpChannel) const;
  // server_port, else port (multicast), else client_port; rtcpPort is -1 for a single port.
  bool GetServerPorts(int32_t& rtpPort, int32_t& rtcpPort) const;
  // Content-Base, else Content-Location.
  std::string GetContentBase() const;

  int32_t GetStatusCode() const { return statusCode_; }
  std::string GetStatusText() const { return statusText_; }
  int32_t GetCSeq() const { return cseq_; }
  int32_t GetContentLength() const { return contentLength_; }
  std::string GetText() const { return text_; }
  bool IsOK() const { return statusCode_ == 200; }

 private:
  std::string text_;
  std::string statusText_;
  int32_t statusCode_ = 0;
  int32_t contentLength_ = 0;
  int32_t cseq_ = -1;
};
