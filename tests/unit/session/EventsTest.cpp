#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "resources/StringIds.h"
#include "session/ErrorCommand.h"
#include "session/EventBroker.h"
#include "session/Rc.h"
#include "session/Redact.h"
#include "session/TqEvents.h"
#include "EventTestSupport.h"

namespace {

using event_test::LogCapture;
using event_test::MakeListener;

constexpr uint16_t kGerman = 7;
constexpr uint16_t kEnglish = 1033;

TEST(ErrorCommand, ConstructorsGivePriorityAndTextSource) {
  Rc english;
  english.SelectLanguage(kEnglish);
  Rc german;
  german.SelectLanguage(kGerman);

  const ErrorCommand byId(1, MakeHResult(0x80040203u), IDS_RESPONSE_TIMEOUT, IDS_CONNECTION_ERROR_TITLE);
  EXPECT_EQ(byId.kind, kErrorCommandKind);
  EXPECT_EQ(byId.priority, 20);
  EXPECT_EQ(byId.messageId, IDS_RESPONSE_TIMEOUT);
  EXPECT_EQ(byId.GetText(&german), "Zeitüberschreitung beim Warten auf die Antwort des Servers.");
  EXPECT_EQ(byId.GetText(&english), "Timeout while waiting on response from server.");
  EXPECT_EQ(byId.GetText(nullptr), "");

  const ErrorCommand byText(3, E_FAIL, std::string("Server returned RTSP error: 503"), IDS_CONNECTION_ERROR_TITLE);
  EXPECT_EQ(byText.priority, 30);
  EXPECT_EQ(byText.messageId, -1);
  EXPECT_EQ(byText.titleId, IDS_CONNECTION_ERROR_TITLE);
  EXPECT_EQ(byText.GetText(&german), "Server returned RTSP error: 503");
}

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { rc_.SelectLanguage(kEnglish); }
  Rc rc_;
  EventBroker broker_{&rc_, 4};
  LogCapture log_;
};

TEST_F(BrokerTest, ListenerHearsCodeAndTextAndIsReleasedWhenReplaced) {
  auto first = MakeListener();
  auto second = MakeListener();
  EXPECT_EQ(broker_.SetListener(first.Get()), 0);
  EXPECT_EQ(first->Refs(), 2u);
  broker_.Dispatch(kEventReadError, std::string_view("Verbindung verloren"), 9000);
  broker_.DispatchById(kEventSomeSourcesFailed, IDS_SOME_SOURCES_FAILED, IDS_CONNECTION_ERROR_TITLE);
  ReportEvent(broker_, kEventCredentialsChanged, 0, 0);
  ReportEventText(broker_, E_FAIL, "as given", 200);

  broker_.SetListener(second.Get());
  EXPECT_EQ(first->Refs(), 1u);
  broker_.Dispatch(E_ABORT, static_cast<BSTR>(nullptr), 9000);  // the filter's own OnEvent may get null
  broker_.SetListener(nullptr);
  EXPECT_EQ(second->Refs(), 1u);

  const auto heard = first->Events();
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0].code, kEventReadError);
  EXPECT_EQ(heard[0].text, "Verbindung verloren");
  EXPECT_EQ(heard[1].text, "Failed to connect to some media sources. Restart to try again.");
  EXPECT_EQ(heard[2].code, kEventCredentialsChanged);
  EXPECT_EQ(heard[2].text, "");
  EXPECT_EQ(heard[3].text, "as given");
  const auto later = second->Events();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_FALSE(later[0].null);  // null is sent as the empty text
  EXPECT_EQ(later[0].text, "");
  EXPECT_TRUE(log_.Lines().empty());
}

// A reason phrase is the server's: its controls never reach the host, its line breaks and its
// letters do.
TEST_F(BrokerTest, TextsReachTheHostWithoutControlsOfTheServer) {
  auto listener = MakeListener();
  broker_.SetListener(listener.Get());
  ReportEventText(broker_, E_FAIL, "453 \xC2\x9B" "2J\xE2\x80\xAE" "gnp.exe\x1b]0;x\x07 Nicht gen\xC3\xBCgend\r\nmore", 200);
  broker_.SetListener(nullptr);
  const auto heard = listener->Events();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].text, "453 \xEF\xBF\xBD" "2J\xEF\xBF\xBD" "gnp.exe\xEF\xBF\xBD]0;x\xEF\xBF\xBD Nicht gen\xC3\xBCgend\r\nmore");
}

TEST_F(BrokerTest, FailingOrThrowingListenerCostsOneLogLine) {
  auto listener = MakeListener();
  broker_.SetListener(listener.Get());
  listener->result = E_FAIL;
  broker_.Dispatch(kEventReadError, std::string_view("x"), 9000);
  EXPECT_EQ(log_.Count("report error - fail reporting to listener, hr=0x80004005"), 1u);
  listener->throws = true;
  broker_.Dispatch(kEventReadError, std::string_view("x"), 9000);
  EXPECT_EQ(log_.Count("fail reporting to listener"), 2u);
  EXPECT_EQ(log_.Lines().size(), 2u);
}

TEST_F(BrokerTest, WithoutListenerEventsAreLoggedWithTheirTitleExceptInformationalOnes) {
  broker_.DispatchById(kEventSomeSourcesFailed, IDS_SOME_SOURCES_FAILED, IDS_CONNECTION_ERROR_TITLE);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(":E:[4] - report error - Failed to connect to some media sources. Restart to try "
                          "again., Connection Error\n"),
            std::string::npos)
      << lines[0];

  log_.Clear();
  // A text is never a format, and cannot forge a second line.
  broker_.Dispatch(E_FAIL, std::string_view("%s%n%x\nTarqRTPSrcFilterEmb:E:forged"), 200);
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Has("%s%n%x\\x0aTarqRTPSrcFilterEmb:E:forged, Connection Error"));

  log_.Clear();
  for (HRESULT informational : {kEventCredentialsChanged, kEventPixelAspectRatio, kEventPixelAspectRatio2}) {
    broker_.Dispatch(informational, std::string_view(), 0);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// Listeners are swapped while sessions dispatch: no call reaches a released listener (run under
// TSan and ASan).
TEST_F(BrokerTest, SetListenerRacesDispatch) {
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> dispatchers;
  for (int t = 0; t < 3; ++t) {
    dispatchers.emplace_back([&] {
      while (!done) broker_.Dispatch(kEventReadError, std::string_view("race"), 9000);
    });
  }
  for (int i = 0; i < 300; ++i) {
    auto listener = MakeListener();
    listener->onEvent = [&calls] { ++calls; };
    broker_.SetListener(listener.Get());
    listener.Reset();  // from here the broker holds the only reference
    if (i % 3 == 0) broker_.SetListener(nullptr);
  }
  // Some calls must have reached a listener before the end.
  auto last = MakeListener();
  std::atomic<bool> heard{false};
  last->onEvent = [&heard] { heard = true; };
  broker_.SetListener(last.Get());
  while (!heard) std::this_thread::yield();
  done = true;
  for (auto& t : dispatchers) t.join();
  broker_.SetListener(nullptr);
  EXPECT_EQ(last->Refs(), 1u);
}

TEST(RedactAddress, PasswordsBecomeXxxx) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"tqrtsp://user:secret@cam/stream?x=1", "tqrtsp://user:xxxx@cam/stream?x=1"},
      {"tqrtsp://cam:554/path", "tqrtsp://cam:554/path"},
      {"tqrtsp://user@cam/path", "tqrtsp://user@cam/path"},
      {"tqrtsp://user:@cam/", "tqrtsp://user:@cam/"},
      {"tqrtpu://u:p@ss:w@rd@cam:8554/trackID=2,3", "tqrtpu://u:xxxx@cam:8554/trackID=2,3"},
      {"tqrtsp://a:b@h1/x,tqrtsp://c:d@h2", "tqrtsp://a:xxxx@h1/x,tqrtsp://c:xxxx@h2"},
      {"tqrtsp://a:b,c@h1,tqrtsp://h2/?u=v:w@z", "tqrtsp://a:xxxx@h1,tqrtsp://h2/?u=v:w@z"},
      // A "#" the splitter keeps in the password is hidden with it.
      {"tqrtsp://u:pa#ss@cam/x", "tqrtsp://u:xxxx@cam/x"},
      {"no address", "no address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactAddress(c.in), c.out) << c.in;
}

}  // namespace
