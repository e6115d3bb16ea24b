#pragma once
// The session description: turns an SDP text into at most three SubSessionDesc records, one per
// media mode the session receives.
//
// The SDP comes from the DESCRIBE answer (Describe, or ParseDescribeBody with the body) or from
// an SDP file fetched over HTTP (ParseSdpFile with the body the fetch read). ParseSDP is the
// parser under both.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/SubSessionDesc.h"
#include "platform/com/HResult.h"

// Where the session description reports errors for the user. The session implements it by
// posting an ErrorCommand with the same arguments into its queue.
class ISdpErrorSink {
 public:
  virtual void PostError(int32_t category, HRESULT code, int32_t messageId, int32_t titleId) = 0;
  virtual void PostErrorText(int32_t category, HRESULT code, const std::string& text, int32_t titleId) = 0;

 protected:
  ~ISdpErrorSink() = default;
};

// What Describe needs of the RTSP handler.
class ISdpDescriber {
 public:
  // Connects and sends DESCRIBE; on success the handler holds the body.
  virtual HRESULT Describe() = 0;
  // Copies the body when it is shorter than capacity (no terminator); returns its length always.
  virtual uint32_t GetSDP(char* buffer, uint32_t capacity) = 0;
  // The session range of the description, seconds; end -1.0 when open.
  virtual void SetRange(double start, double end) = 0;

 protected:
  ~ISdpDescriber() = default;
};

// What a video header parser reads from a decoder configuration.
struct VideoHeader {
  int32_t width = 0;
  int32_t height = 0;
  int32_t headerValue3 = 0;
  int32_t headerValue4 = 0;
  uint16_t aspectWidth = 1;
  uint16_t aspectHeight = 1;
  int32_t profile = 0;
  int32_t level = 0;
};
// Returns false when the configuration holds no usable header; the record then keeps what the
// SDP lines gave. An empty parser reads nothing.
using VideoHeaderParser = std::function<bool(std::span<const uint8_t> config, VideoHeader& out)>;
struct VideoHeaderParsers {
  VideoHeaderParser h264;   // config in the length-prefixed parameter-set layout
  VideoHeaderParser mpeg4;  // config as the bytes of the VOL header
};

// Where an SDP file came from, as the HTTP fetch leaves it.
struct SdpFileSource {
  std::string url;
  std::string userName;  // the credentials the fetch ended with
  std::string password;
  std::string multicastInterface;
};

// A stream of the description that no record stands for, and so gets no pin.
struct DroppedStream {
  int32_t mediaMode = 0;  // from the m= line's media: video 1, audio 2, anything else 4
  std::string encoding;   // as SubSessionDesc::encoding; the profile when that is not RTP/AVP
  bool noSource = false;  // no source reads its payload or profile
  // A second stream of its kind: its record, so that whoever knows the sources can tell
  // whether one would read it (noSource is false then).
  std::optional<SubSessionDesc> record;
};

class SessionManager {
 public:
  static constexpr size_t kMaxSdpBytes = 4096;  // of a DESCRIBE body or an SDP file
  static constexpr uint32_t kMaxSubsessions = 3;
  static constexpr HRESULT kConnectError = MakeHResult(0x80040300u);
  static constexpr HRESULT kAccessDeniedError = MakeHResult(0x80040301u);

  // sink may be null (nothing is posted); connectFlag is bit 0 of the context's connectFlags;
  // streams whose media mode is not in mediaMask are dropped.
  SessionManager(ISdpErrorSink* sink, uint8_t connectFlag, uint32_t mediaMask, int32_t logContext = 0);
  virtual ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  void SetVideoHeaderParsers(VideoHeaderParsers parsers) { headerParsers_ = std::move(parsers); }
  // Copied into every record.
  void SetMulticastInterface(std::string_view interfaceAddress) { multicastInterface_ = interfaceAddress; }

  // RTSP sessions: DESCRIBE through the handler, parse the body, hand the range back. A negative
  // result of DESCRIBE comes back unchanged; a body over kMaxSdpBytes posts kConnectError and
  // gives E_FAIL with no records; else S_OK, whatever the parse kept.
  HRESULT Describe(ISdpDescriber& handler);
  // The same for a body at hand: c= lines are ignored and no restart address is built.
  HRESULT ParseDescribeBody(std::string_view body);

  // SDP-file sessions, after the fetch: 0 when the records are usable; 1 when there are none or
  // one has no port (posting kConnectError). A body of kMaxSdpBytes or more is logged as
  // truncated and its first kMaxSdpBytes are parsed.
  int32_t ParseSdpFile(const SdpFileSource& source, std::string_view body);

  // The parser: 0 when the whole text was read, 1 when it stopped early (invalid line, bad m=
  // line, a fourth m= section). Records accepted before a stop remain, and the section an invalid
  // line ends is completed with the lines before it. A new parse replaces the records.
  int32_t ParseSDP(std::string_view text);

  uint32_t GetSubsessionCount() const { return static_cast<uint32_t>(subsessions_.size()); }
  // The streams the last parse left out for want of a source or for a second of their kind (not
  // those the media mask left out: the address chose them away).
  const std::vector<DroppedStream>& GetDroppedStreams() const { return dropped_; }
  // Null outside 0..count-1. Valid until the next parse.
  const SubSessionDesc* GetSubsession(uint32_t index) const;
  // The transform of the first video record; false when there is none.
  bool GetVideoTransform(std::string& transform) const;

  // The session-level a=control as written (empty when absent): the session's address for
  // session-level requests, which the RTSP handler resolves against Content-Base.
  const std::string& GetSessionControl() const { return sessionControl_; }
  double GetRangeStart() const { return rangeStart_; }
  double GetRangeEnd() const { return rangeEnd_; }
  uint32_t GetAacBitrate() const { return aacBitrate_; }
  const std::string& GetHost() const { return host_; }

 private:
  struct Section;

  void Reset();
  int32_t Parse(std::string_view text);
  HRESULT RefuseTooBig();
  bool ParseConnection(std::string_view line, std::string& address);
  void ParseSessionLine(std::string_view line);
  void ParseMediaLine(Section& section, std::string_view line);
  bool ParseRtpmap(Section& section, std::string_view line);
  bool ParseFmtp(Section& section, std::string_view line);
  void SetH264Config(SubSessionDesc& rec, std::string_view value);
  void SetHexConfig(SubSessionDesc& rec, std::string_view value);
  void ApplyVideoHeader(SubSessionDesc& rec, const VideoHeaderParser& parser);
  bool Classify(SubSessionDesc& rec);
  void Accept(Section& section);
  void Post(HRESULT code, int32_t messageId, int32_t titleId);

  ISdpErrorSink* sink_;
  int32_t logContext_;
  std::string sessionControl_;
  std::string sessionConnectionAddress_;
  double rangeStart_ = 0.0;
  double rangeEnd_ = -1.0;
  uint32_t mediaMask_;
  std::vector<SubSessionDesc> subsessions_;
  std::vector<DroppedStream> dropped_;
  std::string host_;
  std::string userName_;
  std::string password_;
  std::string url_;
  std::string multicastInterface_;
  bool describedByRtsp_ = false;
  uint32_t aacBitrate_ = 0;
  uint8_t connectFlag_;
  VideoHeaderParsers headerParsers_;
};
