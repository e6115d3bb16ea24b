/*
 * Builds RTSP requests as plain text and writes them to a control connection. The constructor
 * takes the next CSeq and writes the request line, the factories add headers and sometimes a body,
 * and the text keeps one blank line after its headers throughout. Send first writes the replies
 * the parser has queued, then the request, and either reads the answer itself or leaves it to the
 * thread that owns the stream. The CSeq given back to the caller links a request to its answer, so
 * it must be passed on to Send.
 */
#include "rtsp/RTSPRequest.h"

#include <climits>
#include <mutex>
#include <utility>

#include "log/Log.h"
#include "net/IConnection.h"
#include "platform/credui/CredUI.h"
#include "rtsp/Base64.h"
#include "rtsp/RTSPHeaders.h"
#include "rtsp/RTSPParser.h"
#include "rtsp/RTSPResponse.h"

namespace {

// The request lock and the process-wide CSeq counter it guards.
std::mutex& RequestLock() {
  static std::mutex lock;
  return lock;
}
int32_t g_cseq = 0;

// The caller holds RequestLock. The first number is 1, and after INT32_MAX the count restarts at
// 1, so it is never zero or negative and the signed addition cannot overflow.
int32_t NextCSeqLocked() {
  g_cseq = g_cseq == INT32_MAX ? 1 : g_cseq + 1;
  return g_cseq;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// "Session:" with no id is malformed, and strict servers refuse the request for it.
void AddSession(RTSPRequest& r, const std::string& sessionId) {
  if (!sessionId.empty()) r.AddHeader("Session: ", sessionId);
}

// A URL holds no blank or control character; one that does (a control attribute or Content-Base
// from the server) must not split the request line, so those bytes go out percent-encoded.
void AppendRequestUrl(std::string& text, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : url) {
    // Where char is signed, a byte from 0x80 up would be negative: it would pass the test below
    // and index kHex out of range. As unsigned it goes out unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      // A blank (0x20) becomes %20 and a carriage return (0x0D) becomes %0D. A percent sign is
      // copied as it is, so a URL that is already encoded is not encoded twice.
      text.push_back('%');
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 0xF]);
    } else {
      text.push_back(c);
    }
  }
}

}  // namespace

RTSPRequest::RTSPRequest(std::string_view method, std::string_view url, int32_t& cseq) {
  std::lock_guard lock(RequestLock());
  text_.reserve(256);
  text_.append(method).append(" ");
  AppendRequestUrl(text_, url);
  // No line end here: AddHeader starts each header with one, and its first call also adds the
  // closing blank line.
  text_.append(" RTSP/1.0");
  cseq = NextCSeqLocked();
  AddHeader("CSeq: ", std::to_string(cseq));
  AddHeader("User-Agent: ", kUserAgent);
}

RTSPRequest::~RTSPRequest() { credui::WipeString(text_); }

RTSPRequest& RTSPRequest::operator=(const RTSPRequest& other) {
  if (this != &other) {
    // The old text is wiped first, as assignment may free or reuse its buffer without clearing it.
    // The self-assignment test matters because wiping would destroy the source too.
    credui::WipeString(text_);
    text_ = other.text_;
  }
  return *this;
}

RTSPRequest& RTSPRequest::operator=(RTSPRequest&& other) noexcept {
  if (this != &other) {
    credui::WipeString(text_);
    text_ = std::move(other.text_);
  }
  return *this;
}

RTSPRequest RTSPRequest::KeepAlive(const std::string& url, const std::string& sessionId, int32_t& cseq) {
  RTSPRequest r("OPTIONS", url, cseq);
  AddSession(r, sessionId);
  return r;
}

RTSPRequest RTSPRequest::GetParameter(const std::string& url, const std::string& sessionId, int32_t& cseq) {
  RTSPRequest r("GET_PARAMETER", url, cseq);
  AddSession(r, sessionId);
  return r;
}

RTSPRequest RTSPRequest::Options(const std::string& url, const std::string& sessionId, const std::string& optionTag,
                                 int32_t& cseq) {
  RTSPRequest r("OPTIONS", url, cseq);
  AddSession(r, sessionId);
  r.AddHeader("Require: ", optionTag);
  return r;
}

RTSPRequest RTSPRequest::Describe(const std::string& url, int32_t& cseq) {
  RTSPRequest r("DESCRIBE", url, cseq);
  r.AddHeader("Accept: ", "application/sdp");
  return r;
}

RTSPRequest RTSPRequest::Setup(const std::string& url, const std::string& sessionId, int32_t clientPort,
                               int32_t transportKind, int32_t& cseq) {
  RTSPRequest r("SETUP", url, cseq);
  std::string transport;
  if (transportKind == 1) {
    // The pair is the RTP port and the next one for RTCP: clientPort 5000 gives
    // client_port=5000-5001.
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(clientPort) + "-" + std::to_string(clientPort + 1);
  } else if (transportKind == 4) {
    transport = "RTP/AVP;multicast";
  } else {
    // Every kind other than 1 and 4 ends here and asks for RTP inside the RTSP connection;
    // clientPort is ignored, as it is for multicast.
    r.AddHeader("Blocksize: ", std::to_string(kBlocksize));
    transport = "RTP/AVP/TCP;unicast";
  }
  r.AddHeader("Transport: ", transport);
  AddSession(r, sessionId);
  return r;
}

RTSPRequest RTSPRequest::Play(const std::string& url, const std::string& sessionId, int32_t& cseq) {
  RTSPRequest r("PLAY", url, cseq);
  AddSession(r, sessionId);
  return r;
}

RTSPRequest RTSPRequest::Pause(const std::string& url, const std::string& sessionId, int32_t& cseq) {
  RTSPRequest r("PAUSE", url, cseq);
  AddSession(r, sessionId);
  return r;
}

RTSPRequest RTSPRequest::Teardown(const std::string& url, const std::string& sessionId, int32_t& cseq) {
  RTSPRequest r("TEARDOWN", url, cseq);
  AddSession(r, sessionId);
  return r;
}

RTSPRequest RTSPRequest::SetParameter(const std::string& url, const std::string& sessionId, bool parametersInHeader,
                                      int32_t& cseq) {
  RTSPRequest r("SET_PARAMETER", url, cseq);
  AddSession(r, sessionId);
  if (parametersInHeader) r.AddHeader("RenewStream: ", "yes");
  else r.AddBody("Renew-Stream: yes");
  return r;
}

bool RTSPRequest::AddHeader(std::string_view name, std::string_view value) {
  // A line break would let a value start a header of its own or end the headers early. The request
  // is left unchanged and false returned.
  if (HasLineBreak(name) || HasLineBreak(value)) return false;
  std::string line;
  line.reserve(2 + name.size() + value.size());
  line.append("\r\n").append(name).append(value);
  // The first blank line is the end of the headers even when a body follows, so a header can still
  // be added after AddBody.
  size_t end = text_.find("\r\n\r\n");
  if (end == std::string::npos) text_.append(line).append("\r\n\r\n");
  else text_.insert(end, line);
  // The line may be an Authorization.
  credui::WipeString(line);
  return true;
}

void RTSPRequest::AddBody(std::string_view body) {
  // The 2 counts the line end appended after the body: "Renew-Stream: yes" has 17 characters and
  // is announced as 19. Call this once per request, since a second call would add a second length.
  AddHeader("Content-length: ", std::to_string(body.size() + 2));
  AddHeader("Content-Type: ", "text/parameters");
  text_.append(body).append("\r\n");
}

void RTSPRequest::AddBasicAuthorization(std::string_view user, std::string_view password) {
  std::string credentials;
  // Reserving the full size keeps the string from growing, which would leave parts of the password
  // behind in freed memory.
  credentials.reserve(user.size() + 1 + password.size());
  credentials.append(user).append(":").append(password);
  std::string encoded = Base64Encode(credentials, false);
  credui::WipeString(credentials);
  std::string value;
  value.reserve(6 + encoded.size());
  value.append("Basic ").append(encoded);
  credui::WipeString(encoded);
  AddHeader("Authorization: ", value);
  credui::WipeString(value);
}

void RTSPRequest::AddRange(double start, double end) {
  std::string value = "npt=" + rtsp::FormatNpt(start) + "-";
  // An end of exactly -1.0 means an open range, which stops after the dash.
  if (end != -1.0) value += rtsp::FormatNpt(end);
  AddHeader("Range: ", value);
}

// Gives a request that is sent again a new number, since the parser drops a second answer to the
// same CSeq. The digits are replaced in place and may grow, as from 9 to 10; the other headers
// stay.
void RTSPRequest::RenewCSeq(int32_t& cseq) {
  static constexpr std::string_view kName = "\r\nCSeq: ";
  std::lock_guard lock(RequestLock());
  cseq = NextCSeqLocked();
  size_t at = text_.find(kName);
  if (at == std::string::npos) return;
  at += kName.size();
  size_t end = text_.find_first_not_of("0123456789", at);
  text_.replace(at, end - at, std::to_string(cseq));
}

bool WriteRTSPText(IConnection& connection, std::string_view text, bool tunnelEncoding, int& writeResult) {
  std::string encoded;
  if (tunnelEncoding) {
    encoded = Base64Encode(text, true);
    // From here text points into encoded, so encoded must stay intact until the write is done.
    text = encoded;
  }
  // Write takes an unsigned length; a longer text would be cut by the cast.
  if (text.size() > UINT_MAX) {
    credui::WipeString(encoded);
    writeResult = IConnection::kReadError;
    return false;
  }
  writeResult = connection.Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<unsigned>(text.size()));
  // A short write counts as failure. The sign is tested first because a negative result cast to
  // size_t would become a huge number.
  const bool written = writeResult >= 0 && static_cast<size_t>(writeResult) == text.size();
  // The text may carry credentials.
  credui::WipeString(encoded);
  return written;
}

// A null result has several meanings: timedOut and sendFailed tell the write failures apart, and
// both stay false when there is no send connection or no answer is read here. When readingStarted
// is set, the caller claims the answer with the parser's WaitForResponse.
std::unique_ptr<RTSPResponse> RTSPRequest::Send(IConnection* sendConnection, IConnection* receiveConnection,
                                                RTSPParser& parser, bool waitForResponse, bool tunnelEncoding,
                                                unsigned timeoutMs, bool& timedOut, bool& sendFailed,
                                                int32_t /*transportKind*/, bool readingStarted, int32_t cseq) const {
  timedOut = false;
  sendFailed = false;
  if (!sendConnection) {
    TQLOG_ERROR(0, "", "Connection not available when sending request");
    return nullptr;
  }
  int result = 0;
  // Replies go out whole before the request, so the two texts never mix on the connection. A
  // failed reply ends the loop, but the request is still tried and its own result sets the flags.
  for (const std::string& reply : parser.TakeReplies()) {
    if (!WriteRTSPText(*sendConnection, reply, tunnelEncoding, result)) break;
  }
  // Before the write: once reading has started, the answer may be read before Send returns.
  if (waitForResponse) parser.ExpectResponse(cseq, timeoutMs);
  if (!WriteRTSPText(*sendConnection, text_, tunnelEncoding, result)) {
    if (result == IConnection::kReadTimeout) {
      TQLOG_ERROR(0, "RTSPRequest::Send", "Timeout when sending RTSP request");
      timedOut = true;
    } else {
      TQLOG_ERROR(0, "RTSPRequest::Send", "Error when sending RTSP request");
      sendFailed = true;
    }
    // The expectation registered above is not withdrawn; the parser lets it expire.
    return nullptr;
  }
  // A reader owns the stream (the interleaved read thread, or the control reader of a UDP
  // session): the answer comes through the parser's queue.
  if (readingStarted) return nullptr;
  if (!waitForResponse) return nullptr;
  // With nothing to read from, a default response is returned so that the caller does not see
  // null.
  if (!receiveConnection) return std::make_unique<RTSPResponse>();
  // The timeout starts afresh here, so the time spent writing comes on top of it.
  return parser.ReadResponse(*receiveConnection, cseq, timeoutMs, timedOut);
}
