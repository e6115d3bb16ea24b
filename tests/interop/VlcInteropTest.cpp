// The whole filter against a second real server, VLC's: a file played in a loop and served
// through its RTSP output. A relay between the filter and VLC keeps the conversation.
//
// What VLC 3.0 does that gst-rtsp-server does not: it has no RTP over the RTSP connection (SETUP
// with RTP/AVP/TCP is answered 461), it answers OPTIONS outside the session and times the session
// out (60 s by default) unless another request comes, its tracks are numbered anew at each loop
// of the file, and its answers carry "Cseq", absolute control URLs and a Range on a live stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RequirePeer.h"
#include "Playback.h"
#include "Relay.h"
#include "VlcServer.h"
#include "filter/CTarqRtpInFilter.h"
#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"
#include "rtsp/RTSPHeaders.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What VLC said, message by message, as the relay passed it on.
class Conversation {
 public:
  Relay::Rewrite Recorder() {
    return [this](const std::string& message) {
      std::lock_guard guard(lock_);
      answers_.push_back(message);
      return message;
    };
  }
  std::vector<std::string> Answers() {
    std::lock_guard guard(lock_);
    return answers_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> answers_;
};

// The requests in the client's bytes.
struct SentRequest {
  std::string method;
  std::string url;
  std::string cseq;
};
std::vector<SentRequest> Requests(const std::string& sent) {
  std::vector<SentRequest> out;
  size_t at = 0;
  while (at < sent.size()) {
    const size_t end = rtsp::FindHeaderEnd(sent, at);
    if (end == std::string::npos) break;
    const std::string message = sent.substr(at, end - at);
    const auto cseq = rtsp::FindHeader(message, "CSeq");
    const size_t space = message.find(' ');
    const size_t urlEnd = message.find(' ', space + 1);
    out.push_back({message.substr(0, space), message.substr(space + 1, urlEnd - space - 1),
                   cseq ? std::string(*cseq) : ""});
    at = end;
  }
  return out;
}

// The status of VLC's answer to the request with that CSeq; -1 when there is none.
int StatusFor(const std::vector<std::string>& answers, const std::string& cseq) {
  for (const std::string& a : answers) {
    const auto c = rtsp::FindHeader(a, "CSeq");
    if (c && *c == cseq && a.size() > 12) return std::atoi(a.c_str() + 9);
  }
  return -1;
}

std::string SessionId(const std::vector<std::string>& answers) {
  for (const std::string& a : answers) {
    if (const auto value = rtsp::FindHeader(a, "Session")) {
      if (const auto session = rtsp::ParseSession(*value)) return session->id;
    }
  }
  return {};
}

class VlcPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(VlcServer::Available(), "vlc or ffmpeg is not installed (scripts/setup installs them)");
    dir_ = std::make_unique<PlaybackDir>("tq-vlc");
    ASSERT_FALSE(dir_->Path().empty());
  }
  void TearDown() override {
    relay_.reset();
    server_.reset();
    dir_.reset();
  }

  void StartServer(VlcServer::Options options = {}) {
    server_ = std::make_unique<VlcServer>(options);
    ASSERT_TRUE(server_->Start()) << server_->Error();
    relay_ = std::make_unique<Relay>("127.0.0.1", server_->Port(), conversation_.Recorder());
  }
  std::string Address(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(relay_->Port()) + "/test";
  }
  ExpectedVideo Expected() const {
    const VlcServer::Options& o = server_->GetOptions();
    return {o.width, o.height, o.fps};
  }

  // The filter has gone: its TEARDOWN was answered 200, and VLC no longer knows the session.
  // (VLC answers 200 to PLAY, GET_PARAMETER and TEARDOWN for any session; only a SETUP in a
  // session it does not know gets 454, and one in the live session 455 for a track set up.)
  void ExpectTornDown() {
    const std::vector<SentRequest> sent = Requests(relay_->Sent());
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "TEARDOWN");
    EXPECT_EQ(StatusFor(conversation_.Answers(), sent.back().cseq), 200);
    const std::string id = SessionId(conversation_.Answers());
    ASSERT_FALSE(id.empty());
    std::string track;
    for (const SentRequest& r : sent)
      if (r.method == "SETUP") track = r.url;
    EXPECT_EQ(server_->Request("SETUP", track,
                               "Session: " + id + "\r\nTransport: RTP/AVP;unicast;client_port=9-10\r\n"),
              454);
  }

  std::unique_ptr<PlaybackDir> dir_;
  std::unique_ptr<VlcServer> server_;
  Conversation conversation_;
  std::unique_ptr<Relay> relay_;
};

TEST_F(VlcPlayback, ThreeSecondsOverUdp) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(Address("tqrtpu"), 3.0, p));
  CheckPlayback(p, 3.0, Expected());
  ExpectTornDown();
}

// VLC's RTSP output has no interleaved transport. The load fails on the 461 at once, and no PLAY
// is sent.
TEST_F(VlcPlayback, InterleavedIsRefusedAndTheLoadFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer());
  HRESULT hr = S_OK;
  ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  const auto began = Clock::now();
  EXPECT_NE(filter->Load(Utf8ToWide(Address("tqrtsp")).c_str(), nullptr), S_OK);
  EXPECT_LT(Clock::now() - began, 5s);
  filter.Reset();
  const std::vector<SentRequest> sent = Requests(relay_->Sent());
  std::vector<std::string> methods;
  for (const SentRequest& r : sent) methods.push_back(r.method);
  ASSERT_EQ(methods, (std::vector<std::string>{"DESCRIBE", "SETUP"}));
  EXPECT_EQ(StatusFor(conversation_.Answers(), sent[1].cseq), 461);
}

// VLC ends a session after its time-out without a request it counts, and it does not count the
// OPTIONS keep-alive. With a 3 s time-out the stream must go on past 6 s.
TEST_F(VlcPlayback, KeepAlivesHoldTheSessionPastVlcsTimeOut) {
  VlcServer::Options options;
  options.sessionTimeoutSec = 3;
  ASSERT_NO_FATAL_FAILURE(StartServer(options));
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(Address("tqrtpu"), 6.5, p));
  CheckPlayback(p, 6.5, Expected());
  size_t gets = 0;
  for (const SentRequest& r : Requests(relay_->Sent())) gets += r.method == "GET_PARAMETER";
  EXPECT_GE(gets, 5u);
  ExpectTornDown();
}

}  // namespace
