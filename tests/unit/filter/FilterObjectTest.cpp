#include <string>

#include "FilterFakes.h"
#include "filter/Guids.h"
#include "resources/StringIds.h"
#include "session/Rc.h"

namespace {

using namespace filter_fakes;

using FilterObjectTest = FilterTest;

TEST_F(FilterObjectTest, AnswersItsInterfacesWithOneIdentity) {
  auto filter = MakeFilter();
  ComPtr<IUnknown> identity;
  ASSERT_EQ(filter->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddress()), S_OK);
  for (const IID& iid : {IID_IBaseFilter, IID_IMediaFilter, IID_IFileSourceFilter, IID_IAMOpenProgress,
                         IID_IAMFilterMiscFlags, IID_ITqEventNotifier, IID_ITqEventListener}) {
    SCOPED_TRACE(GuidToString(iid));
    ComPtr<IUnknown> answer;
    ASSERT_EQ(filter->QueryInterface(iid, answer.ReleaseAndGetVoidAddress()), S_OK);
    // COM compares objects by their IUnknown pointer only. Pointers to different interfaces of one
    // object may differ, so each answer is asked back for IUnknown before comparing.
    ComPtr<IUnknown> back;
    ASSERT_EQ(answer->QueryInterface(IID_IUnknown, back.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(back.Get(), identity.Get());
  }
  // Starts out non-null, pointing at itself, so the null check below proves that a refused query
  // clears the caller's pointer.
  void* none = &none;
  EXPECT_EQ(filter->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  CLSID clsid = GUID_NULL;
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(GuidToString(clsid), "{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}");
  EXPECT_EQ(filter->GetMiscFlags(), static_cast<ULONG>(AM_FILTER_MISC_FLAGS_IS_SOURCE));

  // Nothing is loaded yet, and still both figures are 1. Equal values tell a caller that polls the
  // progress that there is nothing left to wait for.
  LONGLONG total = 0;
  LONGLONG available = 0;
  EXPECT_EQ(filter->QueryProgress(&total, &available), S_OK);
  EXPECT_EQ(total, 1);
  EXPECT_EQ(available, 1);
  EXPECT_EQ(filter->QueryProgress(nullptr, &available), E_POINTER);

  ASSERT_EQ(Load(*filter, "tqrtsp://cam/s"), S_OK);
  // The preset pointer shows that GetCurFile really writes null and doesn't just leave the
  // argument alone. It answers S_OK with no name even though a load has succeeded.
  wchar_t stale[] = L"stale";
  LPOLESTR name = stale;
  EXPECT_EQ(filter->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(filter->GetCurFile(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(filter->Load(nullptr, nullptr), E_POINTER);
}

// What sessions are created with, from the values under the filter's class key.
TEST_F(FilterObjectTest, ReadsTheClassKeyWithTheTimeOutBoundedAndTheInterfaceChecked) {
  const std::string key = kClassKey;
  const struct {
    std::string lines;
    // The accepted range runs from 1000 to 300000 ms. The values are hexadecimal: 00004e20 is
    // 20000 and is kept, 0 is raised to 1000, and 7fffffff, which is 2147483647, is cut to 300000.
    // A missing value or one of string type gives 15000 and an error line.
    uint32_t timeoutMs;
    std::string multicastInterface;
    const char* logged;  // an error line, or null for none
  } cases[] = {
      {"", 15000, "", "The CLSID for the RTP filter was not readable in the Registry"},
      {key, 15000, "", "The Network timeout could not be set."},
      {key + "\"net_timeout\"=\"5000\"\n", 15000, "", "The Network timeout could not be set."},
      {key + "\"net_timeout\"=dword:00004e20\n", 20000, "", nullptr},
      {key + "\"net_timeout\"=dword:00000000\n", 1000, "", "Network timeout 0 ms out of range, using 1000 ms"},
      {key + "\"net_timeout\"=dword:7fffffff\n", 300000, "",
       "Network timeout 2147483647 ms out of range, using 300000 ms"},
      {key + "\"net_timeout\"=dword:00000bb8\n\"net_multicast_if\"=\"192.168.7.2\"\n", 3000, "192.168.7.2", nullptr},
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=\"eth0\"\n", 15000, "eth0", nullptr},
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=\"fe80::1\"\n", 15000, "fe80::1", nullptr},
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=\"default\"\n", 15000, "default", nullptr},
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=\"\"\n", 15000, "", nullptr},
      // Kept, so that multicast fails to open rather than join on another network.
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=\"not an interface\"\n", 15000, "not an interface",
       "The Multicast Interface not an interface is neither an address nor an interface name"},
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=dword:00000001\n", 15000, "",
       "The Multicast Interface could not be read from the RTP filter               CLSID in the Registry."},
      {key + "\"net_timeout\"=dword:00003a98\n\"net_multicast_if\"=\"" + std::string(300, 'e') + "\"\n", 15000, "",
       "The Multicast Interface could not be read from the RTP filter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteRegistry(c.lines);
    auto rig = std::make_shared<Rig>();
    // The factory holds its own share of the rig, so the rig stays alive as long as the factory
    // can still be called, even after this round of the loop ends.
    SetSessionPartsFactory([rig] { return std::make_unique<Parts>(rig); });
    auto filter = MakeFilter();
    ASSERT_EQ(Load(*filter, "tqrtsp://cam/s"), S_OK);
    const std::vector<Attempt> attempts = rig->Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].timeoutMs, c.timeoutMs);
    EXPECT_EQ(attempts[0].multicastInterface, c.multicastInterface);
    // A case without an expected line must log no error at all, which catches complaints about
    // settings that were in fact accepted.
    if (c.logged) {
      EXPECT_TRUE(log_->Has(c.logged)) << log_->All();
    } else {
      EXPECT_FALSE(log_->Has(":E:")) << log_->All();
    }
  }
}

// "enforce_digest_auth" under the class key: any dword but 0 refuses Basic for every session.
TEST_F(FilterObjectTest, TheClassKeyCanEnforceDigest) {
  const std::string key = std::string(kClassKey) + "\"net_timeout\"=dword:00003a98\n";
  const struct {
    std::string lines;
    bool enforced;
    const char* logged;
  } cases[] = {
      {key, false, nullptr},
      {key + "\"enforce_digest_auth\"=dword:00000001\n", true, "EnforceDigestAuth = 1"},
      {key + "\"enforce_digest_auth\"=dword:000000ff\n", true, "EnforceDigestAuth = 1"},
      {key + "\"enforce_digest_auth\"=dword:00000000\n", false, "EnforceDigestAuth = 0"},
      {key + "\"enforce_digest_auth\"=\"1\"\n", false, "The value enforce_digest_auth could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    WriteRegistry(c.lines);
    auto rig = std::make_shared<Rig>();
    SetSessionPartsFactory([rig] { return std::make_unique<Parts>(rig); });
    auto filter = MakeFilter();
    ASSERT_EQ(Load(*filter, "tqrtsp://cam/s"), S_OK);
    const std::vector<Attempt> attempts = rig->Attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].enforceDigest, c.enforced);
    if (c.logged) {
      EXPECT_TRUE(log_->Has(c.logged)) << log_->All();
    }
  }
}

TEST_F(FilterObjectTest, PassesSessionEventsToTheHostListenerOrTheLog) {
  auto listener = MakeListener();
  auto filter = MakeFilter();
  ComPtr<ITqEventNotifier> notifier;
  ASSERT_EQ(filter.As(notifier), S_OK);
  ComPtr<ITqEventListener> fromSessions;
  ASSERT_EQ(filter.As(fromSessions), S_OK);

  EXPECT_EQ(notifier->SetEventListener(listener.Get()), S_OK);
  // The %s must arrive unchanged at the listener, and later in the log. It would be lost or
  // garbled if event text were ever used as a format string.
  Bstr text = Bstr::FromUtf8("Connection lost %s");
  EXPECT_EQ(fromSessions->OnEvent(kEventReadError, text.Get()), S_OK);
  // An event may come without text; the listener then hears an empty string.
  EXPECT_EQ(fromSessions->OnEvent(kEventNoDataReceived, nullptr), S_OK);
  filter->ReportEvent(kEventSomeSourcesFailed, IDS_SOME_SOURCES_FAILED, IDS_CONNECTION_ERROR_TITLE);
  const std::vector<Heard> heard = listener->Events();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].code, kEventReadError);
  EXPECT_EQ(heard[0].text, "Connection lost %s");
  EXPECT_EQ(heard[1].code, kEventNoDataReceived);
  EXPECT_EQ(heard[1].text, "");
  EXPECT_EQ(heard[2].text, Rc().GetString(IDS_SOME_SOURCES_FAILED));

  // Unregistered: the event goes to the log under the sessions' title, informational ones not.
  EXPECT_EQ(notifier->SetEventListener(nullptr), S_OK);
  EXPECT_EQ(fromSessions->OnEvent(kEventReadError, text.Get()), S_OK);
  EXPECT_EQ(fromSessions->OnEvent(kEventCredentialsChanged, nullptr), S_OK);
  EXPECT_EQ(listener->Events().size(), 3u);
  const std::string title = Rc().GetString(IDS_SESSION_EVENT_TITLE);
  EXPECT_TRUE(log_->Has("Connection lost %s, " + title)) << log_->All();
  // The log is counted from the start of the test, so a single match also shows that the read
  // error sent while the listener was registered was not logged as well.
  EXPECT_EQ(log_->Count(", " + title), 1u);
}

}  // namespace
