#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FilterFakes.h"
#include "filter/SourceEntry.h"
#include "resources/StringIds.h"
#include "session/Rc.h"

namespace {

using namespace filter_fakes;

using FilterLoadTest = FilterTest;

std::vector<std::string> Urls(const Rig& rig) {
  std::vector<std::string> urls;
  for (const Attempt& a : rig.Attempts()) urls.push_back(a.url);
  return urls;
}

TEST_F(FilterLoadTest, SplitsAtCommasThatStartAnAddress) {
  const struct {
    const char* text;
    std::vector<std::string> addresses;
  } cases[] = {
      {"tqrtsp://a/1,tqrtpu://b/2", {"tqrtsp://a/1", "tqrtpu://b/2"}},
      // The comma of a track list stays in its address.
      {"tqrtsp://a/x/trackID=1,2,tqrtsp://b/y", {"tqrtsp://a/x/trackID=1,2", "tqrtsp://b/y"}},
      {"tqrtsp://a/p?q=1,2", {"tqrtsp://a/p?q=1,2"}},
      // A first piece without "tq" is dropped; "tq" is case-sensitive.
      {"junk,tqrtsp://a/1", {"tqrtsp://a/1"}},
      {"TQRTSP://a/1,tqrtsp://b/2", {"tqrtsp://b/2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rig = std::make_shared<Rig>();
    SetSessionPartsFactory([rig] { return std::make_unique<Parts>(rig); });
    auto filter = MakeFilter();
    EXPECT_EQ(Load(*filter, c.text), S_OK);
    ASSERT_EQ(filter->GetSourceCount(), static_cast<int32_t>(c.addresses.size()));
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      EXPECT_EQ(filter->GetSource(static_cast<int32_t>(i)).address, c.addresses[i]);
    }
    EXPECT_EQ(rig->handlersCreated, static_cast<int>(c.addresses.size()));
  }
}

TEST_F(FilterLoadTest, SeventeenAddressesLoadTheFirstSixteen) {
  std::string text;
  for (int i = 0; i < 17; ++i) text += (i ? "," : "") + std::string("tqrtsp://cam") + std::to_string(i) + "/s";
  auto filter = MakeFilter();
  EXPECT_EQ(Load(*filter, text), S_OK);
  EXPECT_EQ(filter->GetSourceCount(), 16);
  EXPECT_EQ(filter->GetSource(15).address, "tqrtsp://cam15/s");
  const std::vector<std::string> urls = Urls(*rig_);
  ASSERT_EQ(urls.size(), 16u);
  EXPECT_EQ(urls.front(), "http://cam0/s");
  EXPECT_EQ(urls.back(), "http://cam15/s");
  EXPECT_TRUE(log_->Has("17 addresses given: the first 16 are loaded"));
}

TEST_F(FilterLoadTest, TextWithoutAnAddressFailsBeforeAnyConnection) {
  for (const char* text : {"", "rtsp://cam/s", "http://a/1,rtsp://b/2", ",,"}) {
    SCOPED_TRACE(text);
    auto filter = MakeFilter();
    EXPECT_EQ(Load(*filter, text), E_FAIL);
    EXPECT_EQ(filter->GetSourceCount(), 0);
  }
  EXPECT_EQ(rig_->handlersCreated, 0);
  EXPECT_EQ(rig_->descriptionsFetched, 0);
}

TEST_F(FilterLoadTest, AbortReturnsALoadBlockedInAConnectAtOnce) {
  rig_->serve = [](const std::string& url) {
    Server server;
    server.blockUntilClose = url == "http://hangs/s";
    return server;
  };
  auto filter = MakeFilter();
  auto load = std::async(std::launch::async, [&] { return Load(*filter, "tqrtsp://hangs/s,tqrtsp://next/s"); });
  ASSERT_TRUE(rig_->describing.Wait(kLongMs));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(filter->AbortOperation(), S_OK);
  ASSERT_EQ(load.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  std::printf("abort to Load's return: %.3f ms\n", static_cast<double>(elapsed.count()) / 1000.0);
  EXPECT_LT(elapsed, std::chrono::seconds(1));

  EXPECT_EQ(load.get(), S_FALSE);
  // The second source is never tried, and the aborted session stays with the filter.
  EXPECT_EQ(Urls(*rig_), std::vector<std::string>{"http://hangs/s"});
  EXPECT_EQ(Load(*filter, "tqrtsp://next/s"), E_UNEXPECTED);
}

TEST_F(FilterLoadTest, AbortBeforeLoadStopsItBeforeAnyConnection) {
  auto filter = MakeFilter();
  EXPECT_EQ(filter->AbortOperation(), S_OK);
  EXPECT_EQ(Load(*filter, "tqrtsp://cam/s"), S_FALSE);
  EXPECT_EQ(rig_->handlersCreated, 0);
}

// Setting the streams up talks to every server in turn: an abort must neither wait for that nor
// let the load go on to the next session.
TEST_F(FilterLoadTest, AbortDuringSetupIsNotHeldUpAndStopsTheLoad) {
  rig_->serve = [](const std::string& url) {
    Server server;
    server.blockSetup = url == "http://slow/s";
    return server;
  };
  auto filter = MakeFilter();
  auto load = std::async(std::launch::async, [&] { return Load(*filter, "tqrtsp://slow/s,tqrtsp://next/s"); });
  ASSERT_TRUE(rig_->settingUp.Wait(kLongMs));
  ASSERT_EQ(filter->GetPinCount(), 2);

  EXPECT_EQ(filter->AbortOperation(), S_OK);
  // Had the abort waited for the Setup, that Setup would have given up first.
  EXPECT_FALSE(rig_->setupHeldToTheEnd);
  rig_->releaseSetup.Set();

  ASSERT_EQ(load.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(load.get(), S_FALSE);
  EXPECT_EQ(rig_->setups, 1);
  EXPECT_EQ(filter->GetPinCount(), 0);
  EXPECT_EQ(Load(*filter, "tqrtsp://next/s"), E_UNEXPECTED);
}

// A host whose listener hands each event to its user-interface thread and waits for it, while
// that thread is cancelling the load.
class CancellingHost final : public ITqEventListener {
 public:
  explicit CancellingHost(CTarqRtpInFilter* filter) : filter_(filter) {}
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }  // lives on the test's stack
  STDMETHOD(OnEvent)(LONG, BSTR) override {
    // Kept, not joined here: a cancel that waits for the load must not hold this call up too.
    cancels_.push_back(std::async(std::launch::async, [this] { return filter_->AbortOperation(); }));
    if (cancels_.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready) ++cancelledWhileReporting;
    return S_OK;
  }
  std::atomic<int> cancelledWhileReporting{0};

 private:
  CTarqRtpInFilter* filter_;
  std::vector<std::future<HRESULT>> cancels_;
};

TEST_F(FilterLoadTest, TheListenerIsNotCalledUnderTheLoadLock) {
  rig_->serve = [](const std::string& url) {
    Server server;
    if (url == "http://down/s") server.result = E_FAIL;
    return server;
  };
  auto filter = MakeFilter();
  CancellingHost host(filter.Get());
  filter->SetEventListener(&host);
  EXPECT_EQ(Load(*filter, "tqrtsp://up/s,tqrtsp://down/s"), S_FALSE);
  EXPECT_EQ(host.cancelledWhileReporting, 1);
  filter->SetEventListener(nullptr);
}

TEST_F(FilterLoadTest, TypedCredentialsGoOnlyToSourcesOfTheSameServer) {
  rig_->serve = [](const std::string& url) {
    Server server;
    if (url == "http://Cam.Example/a") {
      server.typedUser = "typed";
      server.typedPassword = "secret";
    }
    return server;
  };
  auto listener = MakeListener();
  auto filter = MakeFilter();
  filter->SetEventListener(listener.Get());
  EXPECT_EQ(Load(*filter,
                 "tqrtsp://Cam.Example/a,tqrtsp://cam.example:554/b,tqrtsp://other.example/c,"
                 "tqrtsp://cam.example:8554/d,tqrtsphttp://cam.example/e"),
            S_OK);

  const std::vector<Attempt> attempts = rig_->Attempts();
  ASSERT_EQ(attempts.size(), 5u);
  EXPECT_EQ(attempts[0].userName, "");  // the prompt happens inside this attempt
  EXPECT_EQ(attempts[1].userName, "typed");
  EXPECT_EQ(attempts[1].password, "secret");
  for (size_t i = 2; i < 5; ++i) {
    SCOPED_TRACE(attempts[i].url);
    EXPECT_EQ(attempts[i].userName, "");
    EXPECT_EQ(attempts[i].password, "");
  }
  EXPECT_EQ(filter->GetSource(0).userName, "typed");
  EXPECT_EQ(filter->GetSource(1).password, "secret");
  EXPECT_EQ(filter->GetSource(2).password, "");

  const std::vector<Heard> heard = listener->Events();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].code, kEventCredentialsChanged);
  EXPECT_EQ(heard[0].text, "");
  EXPECT_FALSE(log_->Has("secret"));
}

TEST(ServerOfTest, ComparesHostWithoutCaseAndThePortTheConnectionUses) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"tqrtsp://cam/a", "tqrtsp://CAM:554/b?x=1", true},
      {"tqrtsp://user:pw@cam/a", "tqrtpu://cam/b", true},
      {"tqrtsp://cam/a", "tqrtsp://cam.other/a", false},
      {"tqrtsp://cam/a", "tqrtsp://cam:8554/a", false},
      {"tqrtsp://cam/a", "tqrtsphttp://cam/a", false},  // 554 and 80
      {"tqrtsphttps://cam/a", "tqrtsphttp://cam:443/a", true},
      {"tqrtsp://[FE80::1]:554/a", "tqrtsp://[fe80::1]/a", true},
      // A host hidden in the user information is not the host.
      {"tqrtsp://cam@evil/a", "tqrtsp://cam/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const auto a = ServerOf(c.a);
    const auto b = ServerOf(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a == *b, c.same);
  }
  for (const char* bad : {"tqrtsp:/cam", "tqrtsp://:554/a", "tqrtsp://cam:port/a", "tqrtsp://cam:99999/a"}) {
    EXPECT_FALSE(ServerOf(bad)) << bad;
  }
}

// The connection errors of the sources, as the host hears them and as the log keeps them.
TEST_F(FilterLoadTest, FailedSourcesAreReportedToTheListenerOrLogged) {
  constexpr HRESULT kRefused = MakeHResult(0x80040210u);
  rig_->serve = [](const std::string& url) {
    Server server;
    if (url.starts_with("http://bad")) {
      server.result = kRefused;
      server.errorText = "Server returned RTSP error: 503";
    }
    return server;
  };
  const Rc rc;
  const std::string some = rc.GetString(IDS_SOME_SOURCES_FAILED);
  const std::string none = rc.GetString(IDS_NO_SOURCE_CONNECTED);
  const std::string title = rc.GetString(IDS_CONNECTION_ERROR_TITLE);
  ASSERT_FALSE(some.empty() || none.empty() || title.empty());

  const struct {
    const char* text;
    HRESULT result;
    HRESULT event;
    std::string eventText;
  } cases[] = {
      {"tqrtsp://bad/s", E_FAIL, kRefused, "Server returned RTSP error: 503"},
      {"tqrtsp://good/s,tqrtsp://bad/s", S_OK, kEventSomeSourcesFailed, some},
      {"tqrtsp://bad1/s,tqrtsp://bad2/s", E_FAIL, kEventNoSourceConnected, none},
  };
  for (const bool withListener : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (withListener ? " to a listener" : " to the log"));
      WriteRegistry(std::string(kClassKey) + "\"net_timeout\"=dword:00003a98\n");
      auto listener = MakeListener();
      auto filter = MakeFilter();
      if (withListener) filter->SetEventListener(listener.Get());
      EXPECT_EQ(Load(*filter, c.text), c.result);

      const int32_t failed = filter->GetSourceCount() - 1;
      EXPECT_EQ(filter->GetSource(failed).lastResult, kRefused);
      EXPECT_EQ(filter->GetSource(failed).errorText, "Server returned RTSP error: 503");
      EXPECT_TRUE(log_->Has("Failed to connect to source #" + std::to_string(failed) + ": tqrtsp://bad"));
      EXPECT_TRUE(log_->Has("Error 0x80040210: Server returned RTSP error: 503"));
      EXPECT_EQ(log_->Has("Failed to connect to any RTSP sources"), c.result == E_FAIL);
      // The good source's H.264 stream gets its pin.
      EXPECT_EQ(log_->Has("1 pin(s) successfully initiated."), c.result == S_OK);

      const std::string line = c.eventText + ", " + title;
      if (withListener) {
        const std::vector<Heard> heard = listener->Events();
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].code, c.event);
        EXPECT_EQ(heard[0].text, c.eventText);
        EXPECT_FALSE(log_->Has(line));
      } else {
        EXPECT_TRUE(log_->Has(line)) << log_->All();
      }
    }
  }
}

TEST_F(FilterLoadTest, NoPasswordReachesTheLog) {
  rig_->serve = [](const std::string& url) {
    Server server;
    if (url.find("bad") != std::string::npos) server.result = E_FAIL;
    return server;
  };
  auto filter = MakeFilter();
  EXPECT_EQ(Load(*filter, "tqrtsp://alice:s3cr3t@good/s,tqrtsp://bob:pa55,word@bad/s/trackID=1,2"), S_OK);
  EXPECT_TRUE(log_->Has("tqrtsp://alice:xxxx@good/s,tqrtsp://bob:xxxx@bad/s/trackID=1,2"));
  EXPECT_TRUE(log_->Has("Failed to connect to source #1: tqrtsp://bob:xxxx@bad/s"));
  const std::string all = log_->All();
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(all.find("pa55"), std::string::npos);
}

TEST_F(FilterLoadTest, ASecondLoadOnALoadedFilterIsRefusedAndChangesNothing) {
  auto filter = MakeFilter();
  ASSERT_EQ(Load(*filter, "tqrtsp://first/s"), S_OK);
  EXPECT_EQ(Load(*filter, "tqrtsp://second/s,tqrtsp://third/s"), E_UNEXPECTED);
  EXPECT_EQ(filter->GetSourceCount(), 1);
  EXPECT_EQ(filter->GetSource(0).address, "tqrtsp://first/s");
  EXPECT_EQ(Urls(*rig_), std::vector<std::string>{"http://first/s"});

  // A Load that failed and left nothing behind did not load the filter.
  rig_->serve = [](const std::string& url) {
    Server server;
    if (url == "http://down/s") server.result = E_FAIL;
    return server;
  };
  auto retried = MakeFilter();
  EXPECT_EQ(Load(*retried, "no address"), E_FAIL);
  EXPECT_EQ(Load(*retried, "tqrtsp://down/s"), E_FAIL);
  EXPECT_EQ(Load(*retried, "tqrtsp://up/s"), S_OK);
  EXPECT_EQ(Load(*retried, "tqrtsp://up/s"), E_UNEXPECTED);
}

}  // namespace
