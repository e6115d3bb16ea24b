#pragma once
// One RTSP request held as its text. Builders take the next CSeq of the process-wide counter;
// headers are inserted in front of the blank line that ends the header block.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class IConnection;
class RTSPParser;
class RTSPResponse;

// The text is wiped when the request goes: a request may carry credentials (Authorization).
class RTSPRequest {
 public:
  static constexpr const char* kUserAgent = "TARQ RTSP Client (TARQ RTP Source Filter)";
  static constexpr int32_t kBlocksize = 65535;

  RTSPRequest(const RTSPRequest&) = default;
  RTSPRequest(RTSPRequest&&) noexcept = default;
  RTSPRequest& operator=(const RTSPRequest& other);
  RTSPRequest& operator=(RTSPRequest&& other) noexcept;
  ~RTSPRequest();

  // Builders; each returns the request's CSeq through `cseq`. An empty session id (before the
  // first SETUP) sends no Session header.
  static RTSPRequest KeepAlive(const std::string& url, const std::string& sessionId, int32_t& cseq);
  // The keep-alive for servers that refuse OPTIONS: a GET_PARAMETER without a body.
  static RTSPRequest GetParameter(const std::string& url, const std::string& sessionId, int32_t& cseq);
  static RTSPRequest Options(const std::string& url, const std::string& sessionId, const std::string& optionTag,
                             int32_t& cseq);
  static RTSPRequest Describe(const std::string& url, int32_t& cseq);
  // transportKind: 1 UDP unicast, 4 multicast, 2/3/5 interleaved on the control connection.
  static RTSPRequest Setup(const std::string& url, const std::string& sessionId, int32_t clientPort,
                           int32_t transportKind, int32_t& cseq);
  static RTSPRequest Play(const std::string& url, const std::string& sessionId, int32_t& cseq);
  static RTSPRequest Pause(const std::string& url, const std::string& sessionId, int32_t& cseq);
  static RTSPRequest Teardown(const std::string& url, const std::string& sessionId, int32_t& cseq);
  static RTSPRequest SetParameter(const std::string& url, const std::string& sessionId, bool parametersInHeader,
                                  int32_t& cseq);

  // name carries its colon and blank ("CSeq: "). A name or value holding CR or LF would split
  // the request: refused (false, nothing added).
  bool AddHeader(std::string_view name, std::string_view value);
  // Content-length (body + 2) and Content-Type text/parameters, then body + CRLF.
  void AddBody(std::string_view body);
  bool AddAuthorization(std::string_view value) { return AddHeader("Authorization: ", value); }
  void AddBasicAuthorization(std::string_view user, std::string_view password);
  // "npt=<start>-" when end is exactly -1.0, else "npt=<start>-<end>"; three decimals, any locale.
  void AddRange(double start, double end);
  // Gives the request the counter's next CSeq (a retry with credentials).
  void RenewCSeq(int32_t& cseq);

  const std::string& GetText() const { return text_; }

  // Writes the request (base64 for the tunnel) after any replies the parser has queued for the
  // server. Then, unless a reader owns the stream (readingStarted: the interleaved read thread,
  // or the control reader of a UDP session) or no answer is wanted, reads through the parser's read-ahead until the response with `cseq`
  // is complete or timeoutMs has passed in all. Other responses, server requests and frames met
  // on the way are handled by the parser; bytes behind the response stay in its read-ahead.
  // Without a receive connection an empty response (status 0) is returned.
  std::unique_ptr<RTSPResponse> Send(IConnection* sendConnection, IConnection* receiveConnection, RTSPParser& parser,
                                     bool waitForResponse, bool tunnelEncoding, unsigned timeoutMs, bool& timedOut,
                                     bool& sendFailed, int32_t transportKind, bool readingStarted,
                                     int32_t cseq) const;

 private:
  RTSPRequest(std::string_view method, std::string_view url, int32_t& cseq);
  std::string text_;
};

// Writes text (base64-wrapped for the tunnel) on a connection; true when every byte went out.
// The result of the failed Write, if any, goes to writeResult.
bool WriteRTSPText(IConnection& connection, std::string_view text, bool tunnelEncoding, int& writeResult);
