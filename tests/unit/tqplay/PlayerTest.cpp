// The host end to end against a scripted filter registered in this process under the filter's
// class id: the pins it offers are played into files until their end, the duration or a stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Player.h"
#include "filter/Guids.h"
#include "filter/TqPropertySet.h"
#include "platform/com/ClassFactory.h"
#include "platform/com/CoCreate.h"
#include "platform/com/WideString.h"
#include "platform/dshow/Source.h"
#include "session/TqEvents.h"

namespace tqplay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kConfig = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84};
const Bytes kSlice = {0, 0, 1, 0x41, 0x9A, 0x02};
constexpr REFERENCE_TIME kFrameTime = 333333;

struct PinScript {
  std::wstring name = L"video";
  int frames = 5;
  bool ends = true;  // else the pin waits for more, as a live stream does
  std::chrono::milliseconds interval{0};
};

// What the next filter made does.
struct Scenario {
  HRESULT loadResult = S_OK;
  int32_t eventCode = 0;  // sent to the listener during Load when not 0
  std::wstring eventText;
  int32_t endEventCode = 0;  // sent when a pin ends (its session ended so) when not 0
  std::wstring endEventText;
  ITqEventListener* listener = nullptr;
  std::vector<PinScript> pins;

  std::mutex lock;
  std::vector<std::string> loadTexts;
  std::vector<std::string> propertiesSet;  // "name=value", before Load
};
Scenario* g_scenario = nullptr;

CMediaType H264Type() {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  mt.SetVariableSize();
  const Bytes header = {0, 5, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 4, 0x68, 0xCE, 0x3C, 0x80};
  const auto at = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* block = mt.AllocFormatBuffer(static_cast<ULONG>(at + header.size()));
  reinterpret_cast<MPEG2VIDEOINFO*>(block)->cbSequenceHeader = static_cast<DWORD>(header.size());
  std::memcpy(block + at, header.data(), header.size());
  return mt;
}

class ScriptedPin : public CSourceStream {
 public:
  ScriptedPin(HRESULT* hr, CSource* filter, const PinScript& script)
      : CSourceStream(hr, filter, script.name.c_str()), script_(script) {}

  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    *mt = H264Type();
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = 1;
    request->cbBuffer = 4096;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(request, &actual);
  }
  HRESULT Active() override {
    {
      std::lock_guard hold(lock_);
      stopped_ = false;
    }
    return CSourceStream::Active();
  }
  HRESULT Inactive() override {
    {
      std::lock_guard hold(lock_);
      stopped_ = true;
      wake_.notify_all();
    }
    return CSourceStream::Inactive();
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    const Bytes* data = &kConfig;
    REFERENCE_TIME start = 0;
    if (sent_ > 0) {
      if (sent_ > script_.frames) {
        if (script_.ends && g_scenario->endEventCode != 0 && g_scenario->listener) {
          BSTR text = SysAllocString(g_scenario->endEventText.c_str());
          g_scenario->listener->OnEvent(g_scenario->endEventCode, text);
          SysFreeString(text);
        }
        if (script_.ends) return S_FALSE;
        std::unique_lock hold(lock_);
        wake_.wait(hold, [this] { return stopped_; });
        return S_FALSE;
      }
      std::unique_lock hold(lock_);
      if (wake_.wait_for(hold, script_.interval, [this] { return stopped_; })) return S_FALSE;
      data = sent_ == 1 ? &kIdr : &kSlice;
      start = (sent_ - 1) * kFrameTime;
    }
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    std::memcpy(p, data->data(), data->size());
    sample->SetActualDataLength(static_cast<LONG>(data->size()));
    REFERENCE_TIME stop = start + kFrameTime;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(sent_ <= 1);
    sample->SetDiscontinuity(sent_ == 0);
    ++sent_;
    return S_OK;
  }

 private:
  const PinScript script_;
  int sent_ = 0;  // the configuration, then the frames
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

class ScriptedFilter : public CSource, public IFileSourceFilter, public ITqEventNotifier, public ITqPropertySet {
 public:
  ScriptedFilter() : CSource(L"scripted", nullptr, CLSID_TarqRtpInFilter) {}
  static CUnknown* Create(IUnknown*, HRESULT*) { return new ScriptedFilter(); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), out);
    if (iid == IID_ITqEventNotifier) return GetInterface(static_cast<ITqEventNotifier*>(this), out);
    if (iid == IID_ITqPropertySet) return GetInterface(static_cast<ITqPropertySet*>(this), out);
    return CSource::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD(Load)(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    {
      std::lock_guard hold(g_scenario->lock);
      g_scenario->loadTexts.push_back(WideToUtf8(name));
    }
    if (g_scenario->eventCode != 0 && listener_) {
      BSTR text = SysAllocString(g_scenario->eventText.c_str());
      listener_->OnEvent(g_scenario->eventCode, text);
      SysFreeString(text);
    }
    if (FAILED(g_scenario->loadResult)) return g_scenario->loadResult;
    for (const PinScript& pin : g_scenario->pins) {
      HRESULT hr = S_OK;
      AddPin(std::make_unique<ScriptedPin>(&hr, this, pin));
    }
    return S_OK;
  }
  STDMETHOD(GetCurFile)(LPOLESTR* name, AM_MEDIA_TYPE*) override {
    *name = nullptr;
    return S_OK;
  }
  STDMETHOD(SetEventListener)(ITqEventListener* listener) override {
    listener_ = listener;
    g_scenario->listener = listener;
    return S_OK;
  }
  STDMETHOD(Get)(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
  STDMETHOD(Set)(LPCOLESTR name, VARIANT value) override {
    std::lock_guard hold(g_scenario->lock);
    const std::string shown = value.vt == VT_BSTR ? Bstr(value.bstrVal ? value.bstrVal : L"").Utf8()
                                                  : std::to_string(value.lVal);
    g_scenario->propertiesSet.push_back(WideToUtf8(name) + "=" + shown);
    return S_OK;
  }

 private:
  ComPtr<ITqEventListener> listener_;
};

const CFactoryTemplate kTemplate = {L"scripted", &CLSID_TarqRtpInFilter, &ScriptedFilter::Create, nullptr};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PlayerTest : public testing::Test {
 protected:
  void SetUp() override {
    g_scenario = &scenario_;
    std::string pattern = (fs::temp_directory_path() / "tqplay-player-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    options_.addresses = {"rtsp://cam/live"};
    options_.outputDir = (dir_ / "out").string();
    options_.json = true;
  }
  void TearDown() override {
    g_scenario = nullptr;
    fs::remove_all(dir_);
  }

  // Runs the player; what it printed lands in stdout_ (the JSON) and stderr_.
  int Play(std::function<void(Player&)> during = {}) {
    const std::string errPath = (dir_ / "stderr").string();
    std::FILE* err = std::fopen(errPath.c_str(), "w+");
    int code = -1;
    {
      Console console(fileno(err), false);
      Player player(options_, console);
      std::thread side;
      if (during) side = std::thread([&] { during(player); });
      testing::internal::CaptureStdout();
      code = player.Run();
      stdout_ = testing::internal::GetCapturedStdout();
      if (side.joinable()) side.join();
    }
    std::fclose(err);
    stderr_ = ReadAll(errPath);
    return code;
  }

  Scenario scenario_;
  const ComPtr<CClassFactory> factory_ = MakeComObject<CClassFactory>(&kTemplate);
  const InprocFactoryRegistration registration_{CLSID_TarqRtpInFilter, factory_.Get()};
  fs::path dir_;
  Options options_;
  std::string stdout_, stderr_;
};

TEST_F(PlayerTest, EveryPinIsPlayedToItsEndIntoAFileNamedAfterIt) {
  scenario_.pins = {{L"video", 5}, {L"video", 3}};
  options_.user = "admin";
  options_.password = credui::Secret("pw");
  EXPECT_EQ(Play(), 0) << stderr_;

  ASSERT_EQ(scenario_.loadTexts.size(), 1u);
  EXPECT_EQ(scenario_.loadTexts[0], "tqrtsp://admin:pw@cam/live");
  Bytes first = kConfig;
  first.insert(first.end(), kIdr.begin(), kIdr.end());
  for (int i = 0; i < 4; ++i) first.insert(first.end(), kSlice.begin(), kSlice.end());
  const std::string video = ReadAll(fs::path(options_.outputDir) / "video.h264");
  EXPECT_EQ(video, std::string(first.begin(), first.end()));
  EXPECT_EQ(ReadAll(fs::path(options_.outputDir) / "video-2.h264").size(), kConfig.size() + kIdr.size() + 2 * kSlice.size());

  const std::string file1 = (fs::path(options_.outputDir) / "video.h264").string();
  EXPECT_NE(stdout_.find("{\"name\":\"video\",\"file\":\"" + file1 + "\",\"type\":\"H264\",\"frames\":5,\"bytes\":" +
                         std::to_string(first.size()) +
                         ",\"discontinuities\":1,\"first_time\":0.0000000,\"last_time\":0.1333332,\"ended\":true,\"size_limited\":false}"),
            std::string::npos)
      << stdout_;
  EXPECT_NE(stdout_.find("\"frames\":3,"), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("\"exit_code\":0,\"error\":null}"), std::string::npos) << stdout_;
  EXPECT_NE(stderr_.find("video: 5 frames, "), std::string::npos) << stderr_;
  EXPECT_EQ(stdout_.find("pw@"), std::string::npos);
  EXPECT_EQ(stderr_.find("pw@"), std::string::npos);
}

TEST_F(PlayerTest, TheDurationStopsALiveStreamCountedFromTheFirstFrame) {
  scenario_.pins = {{L"video", 1000000, false, 20ms}};
  options_.durationSeconds = 0.5;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Play(), 0) << stderr_;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(stdout_.find("\"ended\":false"), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find("\"end\":\"duration\",\"exit_code\":0,"), std::string::npos) << stdout_;
  // About 25 frames at 20 ms: the bounds only catch a duration that is not applied at all.
  const size_t at = stdout_.find("\"frames\":");
  ASSERT_NE(at, std::string::npos);
  const int frames = std::stoi(stdout_.substr(at + 9));
  EXPECT_GT(frames, 5);
  EXPECT_LT(frames, 100);
}

TEST_F(PlayerTest, AStopEndsALiveStreamCleanly) {
  scenario_.pins = {{L"video", 1000000, false, 10ms}};
  std::atomic<bool> asked{false};
  EXPECT_EQ(Play([&](Player& player) {
              std::this_thread::sleep_for(300ms);
              player.RequestStop();
              asked = true;
            }),
            0)
      << stderr_;
  EXPECT_TRUE(asked);
  EXPECT_NE(stdout_.find("\"end\":\"interrupted\",\"exit_code\":0,\"error\":null"), std::string::npos) << stdout_;
  EXPECT_GT(ReadAll(fs::path(options_.outputDir) / "video.h264").size(), kConfig.size());
}

// --on-loss and --reorder-max go to the filter's properties before Load; without them no
// property is set.
TEST_F(PlayerTest, TheLossOptionsSetTheFiltersProperties) {
  scenario_.pins = {{L"video", 2}};
  EXPECT_EQ(Play(), 0) << stderr_;
  EXPECT_TRUE(scenario_.propertiesSet.empty());
  options_.lossPolicy = "skip_to_key";
  options_.reorderMaxMs = 300;
  EXPECT_EQ(Play(), 0) << stderr_;
  EXPECT_EQ(scenario_.propertiesSet, (std::vector<std::string>{"loss_policy=skip_to_key", "rtp_reorder_max=300"}));
}

TEST_F(PlayerTest, AFailedLoadEndsWithTheEventsText) {
  scenario_.loadResult = E_FAIL;
  scenario_.eventCode = static_cast<int32_t>(0x80040200u);
  scenario_.eventText = L"The stream is unavailable.";
  EXPECT_EQ(Play(), 1);
  EXPECT_NE(stderr_.find("event 0x80040200: The stream is unavailable.\n"), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("tqplay: load failed: The stream is unavailable.\n"), std::string::npos) << stderr_;
  EXPECT_NE(stdout_.find("\"end\":\"load-failed\",\"exit_code\":1,\"error\":\"load failed: The stream is unavailable.\"}"),
            std::string::npos)
      << stdout_;
  EXPECT_FALSE(fs::exists(options_.outputDir));
}

// The hint points to the other transport, never to the one the server refused.
TEST_F(PlayerTest, AnUnsupportedTransportGetsAHintTowardsTheOtherOne) {
  const std::string toUdp = " (the server does not carry RTP over TCP: try UDP, --transport udp or tqrtpu://)";
  const std::string toTcp = " (the server does not carry RTP over UDP: try TCP, --transport tcp or tqrtsp://)";
  const std::string refusedTcp =
      "The server does not support the transport RTP/AVP/TCP (interleaved) (RTSP status 461).";
  const std::string refusedUdp = "The server does not support the transport RTP/AVP (UDP unicast) (RTSP status 461).";
  const struct {
    std::string address;
    Transport transport;
    std::string text;
    std::string hint;
  } cases[] = {
      {"rtsp://cam/live", Transport::kTcp, refusedTcp, toUdp},
      {"tqrtsp://cam/live", Transport::kUdp, refusedTcp, toUdp},  // the address names its transport
      {"rtsp://cam/live", Transport::kUdp, refusedUdp, toTcp},
      {"tqrtpu://cam/live", Transport::kTcp, refusedUdp, toTcp},
      {"tqrtsphttp://cam/live", Transport::kTcp, refusedTcp, ""},
      {"rtsp://cam/live", Transport::kTcp, "454 Session Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.text);
    scenario_.loadResult = E_FAIL;
    scenario_.eventCode = static_cast<int32_t>(0x80040200u);
    scenario_.eventText = Utf8ToWide(c.text);
    options_.addresses = {c.address};
    options_.transport = c.transport;
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(stderr_.find("tqplay: load failed: " + c.text + c.hint + "\n"), std::string::npos) << stderr_;
  }
}

// The event that ended the session decides: a stream that ends after a lost connection or a
// time-out is no clean end, and the event's text is the last line.
TEST_F(PlayerTest, ASessionEndedByTheNetworkExitsWithItsEvent) {
  struct Case {
    int32_t code;
    std::wstring text;
    int exitCode;
    std::string end;
    std::string last;
  };
  const Case cases[] = {
      {0, L"", 0, "end-of-stream", "video: 5 frames"},
      {static_cast<int32_t>(0x80040200u), L"Connection lost.", 1, "connection-lost", "tqplay: connection lost: Connection lost."},
      {static_cast<int32_t>(0x80040201u), L"Connection lost.", 1, "timeout", "tqplay: time-out: Connection lost."},
      {static_cast<int32_t>(0x80040202u), L"Not started.", 1, "timeout", "tqplay: time-out: Not started."},
      // Not an event that ends a session.
      {static_cast<int32_t>(0x80040232u), L"No decoder.", 0, "end-of-stream", "video: 5 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end + " " + std::to_string(c.code));
    scenario_.pins = {{L"video", 5}};
    scenario_.endEventCode = c.code;
    scenario_.endEventText = c.text;
    EXPECT_EQ(Play(), c.exitCode) << stderr_;
    EXPECT_NE(stdout_.find("\"end\":\"" + c.end + "\",\"exit_code\":" + std::to_string(c.exitCode)), std::string::npos)
        << stdout_;
    std::string last = stderr_.substr(0, stderr_.size() - 1);
    last = last.substr(last.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(c.last, 0), 0u) << stderr_;
  }
}

TEST_F(PlayerTest, WithoutAFrameTqplaySaysThatNoSampleArrived) {
  struct Case {
    std::vector<PinScript> pins;
    std::string says;
  };
  const Case cases[] = {
      {{}, "tqplay: no sample arrived (the filter offered no pin)\n"},
      {{{L"video", 0}}, "tqplay: no sample arrived\n"},
  };
  for (const Case& c : cases) {
    scenario_.pins = c.pins;
    EXPECT_EQ(Play(), 1);
    EXPECT_NE(stderr_.find(c.says), std::string::npos) << stderr_;
    EXPECT_FALSE(fs::exists(fs::path(options_.outputDir) / "video.h264")) << "a configuration sample is no frame";
  }
}

TEST(TqplayLogin, CredentialsAreAskedForOnlyWhenNoPasswordWasGiven) {
  struct Case {
    std::vector<std::string> addresses;
    std::optional<std::string> password;
    bool ask;
  };
  const Case cases[] = {
      {{"rtsp://cam/x"}, std::nullopt, true},
      {{"rtsp://viewer@cam/x"}, std::nullopt, true},
      {{"rtsp://cam/x"}, "pw", false},
      {{"rtsp://cam/x"}, "", false},  // an empty password is a password
      {{"rtsp://viewer:pw@cam/x"}, std::nullopt, false},
      // Each prompt names its server, so several sources may ask.
      {{"rtsp://a/x", "rtsp://b/x"}, std::nullopt, true},
      {{"rtsp://a/x", "rtsp://u:p@b/x"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    Options options;
    options.addresses = c.addresses;
    if (c.password) options.password = credui::Secret(*c.password);
    EXPECT_EQ(MayAskForCredentials(options), c.ask) << c.addresses.back();
  }
}

}  // namespace
}  // namespace tqplay
