#pragma once
// Shared pieces of the session description tests: SDP texts, a record summary, a sink for
// posted errors and one for log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "net/SessionManager.h"
#include "platform/win/DebugOutput.h"

namespace sdptest {

// "\n"-separated lines to CRLF, as servers send them.
inline std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The session part most cases start with.
inline const std::string kHead = "v=0\no=- 1 1 IN IP4 10.0.0.1\ns=x\nt=0 0\n";

inline std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/sdp/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "VIDEO 96 961 90000; AUDIO 0 0 8000": mode, payload type, format, clock rate per record.
inline std::string Summary(const SessionManager& m) {
  std::string out;
  for (uint32_t i = 0; i < m.GetSubsessionCount(); ++i) {
    const SubSessionDesc* r = m.GetSubsession(i);
    if (!out.empty()) out += "; ";
    out += std::string(MediaModeName(r->mediaMode)) + " " + std::to_string(r->payloadType) + " " +
           (r->payloadFormat == kPayloadFormatUnknown ? std::string("-") : std::to_string(r->payloadFormat)) + " " +
           std::to_string(r->clockRate);
  }
  return out;
}

struct PostedError {
  int32_t category;
  HRESULT code;
  int32_t messageId;
  int32_t titleId;
  std::string text;
};

class RecordingSink : public ISdpErrorSink {
 public:
  void PostError(int32_t category, HRESULT code, int32_t messageId, int32_t titleId) override {
    posted.push_back({category, code, messageId, titleId, ""});
  }
  void PostErrorText(int32_t category, HRESULT code, const std::string& text, int32_t titleId) override {
    posted.push_back({category, code, -1, titleId, text});
  }
  std::vector<PostedError> posted;
};

// Collects the log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard<std::mutex> hold(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~LogLines() { SetDebugOutputSink({}); }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& line : lines_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> hold(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace sdptest
