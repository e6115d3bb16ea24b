#include "Player.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "EventListener.h"
#include "PinRecorder.h"
#include "TerminalPrompt.h"
#include "filter/Guids.h"
#include "filter/TqPropertySet.h"
#include "platform/com/Automation.h"
#include "platform/com/CoCreate.h"
#include "platform/com/WideString.h"
#include "platform/credui/CredUI.h"
#include "platform/dshow/SampleSink.h"
#include "session/Redact.h"

namespace tqplay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultTimeoutMs = 15000;
// Past the network time-out: the filter has given up by then, or something is stuck.
constexpr auto kFirstSampleGrace = std::chrono::seconds(5);
constexpr auto kTerminalTick = std::chrono::milliseconds(250);
constexpr auto kLineTick = std::chrono::seconds(5);

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

std::string PinName(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "pin";
  if (info.pFilter) info.pFilter->Release();
  info.achName[MAX_PIN_NAME - 1] = L'\0';
  return WideToUtf8(info.achName);
}

std::vector<ComPtr<IPin>> OutputPins(IBaseFilter* filter) {
  std::vector<ComPtr<IPin>> pins;
  IEnumPins* raw = nullptr;
  if (FAILED(filter->EnumPins(&raw)) || raw == nullptr) return pins;
  const ComPtr<IEnumPins> pinEnum = ComPtr<IEnumPins>::Attach(raw);
  IPin* pin = nullptr;
  while (pinEnum->Next(1, &pin, nullptr) == S_OK && pin != nullptr) {
    ComPtr<IPin> held = ComPtr<IPin>::Attach(pin);
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (SUCCEEDED(held->QueryDirection(&direction)) && direction == PINDIR_OUTPUT) pins.push_back(held);
    pin = nullptr;
  }
  return pins;
}

// The load text as the wide text Load takes, zero-terminated, in secret memory: it holds the
// passwords. ASCII goes across one by one; only runs of other characters pass through a short
// conversion buffer, wiped at once.
credui::Secret WideLoadText(std::string_view text) {
  return credui::Secret::Make((text.size() + 1) * sizeof(wchar_t), [text](char* out, size_t) {
    auto* wide = reinterpret_cast<wchar_t*>(out);
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        wide[n++] = static_cast<wchar_t>(text[i++]);
        continue;
      }
      size_t j = i;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x80) ++j;
      std::wstring run = Utf8ToWide(text.substr(i, j - i));
      for (const wchar_t c : run) wide[n++] = c;
      credui::WipeMemory(run.data(), run.size() * sizeof(wchar_t));
      i = j;
    }
    wide[n] = L'\0';
    return (n + 1) * sizeof(wchar_t);
  });
}

// After a 461 (the server does not carry RTP the way the SETUP asked): the other way, never the
// one the server refused. scheme is the loaded address's.
std::string TransportHint(const std::string& scheme) {
  if (scheme == "tqrtsp") return " (the server does not carry RTP over TCP: try UDP, --transport udp or tqrtpu://)";
  if (scheme == "tqrtpu") return " (the server does not carry RTP over UDP: try TCP, --transport tcp or tqrtsp://)";
  return "";
}

}  // namespace

bool MayAskForCredentials(const Options& options) {
  return !options.password &&
         std::none_of(options.addresses.begin(), options.addresses.end(), [](const std::string& a) { return HasPassword(a); });
}

Player::Player(Options options, Console& console)
    : options_(std::move(options)), console_(console),
      listener_(MakeComObject<EventListener>(&console)) {}

Player::~Player() = default;

void Player::RequestStop() {
  std::lock_guard hold(lock_);
  stop_ = true;
  // The filter's abort only tries its own locks against Load: it cannot wait for us.
  if (loading_) loading_->AbortOperation();
  wake_.notify_all();
}

bool Player::StopWanted() const {
  std::lock_guard hold(lock_);
  return stop_;
}

HRESULT Player::CreateFilter(ComPtr<IBaseFilter>& filter) {
  return CoCreateInstance(CLSID_TarqRtpInFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          filter.ReleaseAndGetVoidAddress());
}

HRESULT Player::ConfigureFilter(IBaseFilter* filter) {
  // The named properties (credentials per source, "net_timeout", no decoders added) are set
  // here once the filter offers them; until then the credentials travel in the addresses and
  // the time-out in the class key of the private registry.
  ComPtr<ITqEventNotifier> notifier;
  const HRESULT hr = filter->QueryInterface(IID_ITqEventNotifier, notifier.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  return notifier->SetEventListener(listener_.Get());
}

HRESULT Player::SetProperties(IBaseFilter* filter) {
  if (!options_.lossPolicy && !options_.reorderMaxMs && options_.proxyName.empty()) return S_OK;
  ComPtr<ITqPropertySet> properties;
  HRESULT hr = filter->QueryInterface(IID_ITqPropertySet, properties.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  if (!options_.proxyName.empty()) {
    hr = properties->Set(L"proxy_name", Variant(Utf8ToWide(options_.proxyName)));
    if (SUCCEEDED(hr) && options_.proxyUser) hr = properties->Set(L"proxy_uname", Variant(Utf8ToWide(*options_.proxyUser)));
    if (SUCCEEDED(hr) && options_.proxyPassword) {
      std::wstring wide = Utf8ToWide(options_.proxyPassword->View());
      {
        Variant password(wide);
        hr = properties->Set(L"proxy_pwd", password);
        if (password.vt == VT_BSTR && password.bstrVal)
          credui::WipeMemory(password.bstrVal, SysStringLen(password.bstrVal) * sizeof(wchar_t));
      }
      credui::WipeMemory(wide.data(), wide.size() * sizeof(wchar_t));
    }
    if (FAILED(hr)) return hr;
  }
  if (options_.lossPolicy) {
    Variant policy(Utf8ToWide(*options_.lossPolicy));
    hr = properties->Set(L"loss_policy", policy);
    if (FAILED(hr)) return hr;
  }
  if (options_.reorderMaxMs) {
    Variant bound(static_cast<LONG>(*options_.reorderMaxMs));
    hr = properties->Set(L"rtp_reorder_max", bound);
  }
  return hr;
}

HRESULT Player::LoadFilter(IBaseFilter* filter, const credui::Secret& loadText) {
  ComPtr<IFileSourceFilter> source;
  HRESULT hr = filter->QueryInterface(IID_IFileSourceFilter, source.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  ComPtr<IAMOpenProgress> progress;
  filter->QueryInterface(IID_IAMOpenProgress, progress.ReleaseAndGetVoidAddress());
  {
    std::lock_guard hold(lock_);
    if (stop_) return S_FALSE;
    loading_ = progress;
  }
  const credui::Secret text = WideLoadText(loadText.View());
  hr = source->Load(reinterpret_cast<const wchar_t*>(text.View().data()), nullptr);
  std::lock_guard hold(lock_);
  loading_.Reset();
  return stop_ && SUCCEEDED(hr) ? S_FALSE : hr;
}

Player::Outcome Player::LoadWithCredentials(ComPtr<IBaseFilter>& filter) {
  std::string error;
  std::optional<credui::Secret> loadText = BuildLoadText(options_, error);
  if (!loadText) return {2, error};
  HRESULT hr = CreateFilter(filter);
  if (FAILED(hr)) {
    if (hr == REGDB_E_CLASSNOTREG) return {1, "the filter class is not registered (" + Hex(hr) + ")"};
    return {1, "cannot create the filter from its module (" + Hex(hr) + ")"};
  }
  hr = ConfigureFilter(filter.Get());
  if (FAILED(hr)) return {1, "the filter takes no event listener (" + Hex(hr) + ")"};
  hr = SetProperties(filter.Get());
  if (FAILED(hr)) return {1, "the filter refused --on-loss, --reorder-max or --proxy (" + Hex(hr) + ")"};
  // The HTTPS tunnel's store of trusted authorities takes this file as well.
  if (!options_.caFile.empty()) ::setenv("TQ_CA_FILE", options_.caFile.c_str(), 1);
  listener_->ClearLastFailure();
  const std::string scheme(loadText->View().substr(0, loadText->View().find("://")));
  // A server's 401 asks on the terminal from inside this one Load (the module gets our prompt
  // when it is loaded). Without it, refused credentials end the load at once.
  const TerminalCredentialsPrompt prompt(MayAskForCredentials(options_) && TerminalAvailable(), prompting_);
  const TerminalCertificateQuestion certificate(TerminalAvailable(), prompting_);
  hr = LoadFilter(filter.Get(), *loadText);
  // The filter keeps the passwords it needs; tqplay needs them no more.
  loadText.reset();
  options_.password.reset();
  options_.addressPasswords.clear();
  if (hr == S_FALSE) return {130, "interrupted", "interrupted"};
  if (SUCCEEDED(hr)) return {};
  if (prompt.GaveUp() && options_.addresses.size() == 1) return {1, "login failed: no credentials entered"};

  const EventRecord failure = listener_->LastFailure();
  std::string why = failure.text.empty() ? "" : ": " + failure.text;
  if (failure.code == 0) why = " (" + Hex(hr) + ")";
  // The filter's 461 text names the status in every language.
  if (options_.addresses.size() == 1 && failure.text.find("461") != std::string::npos) why += TransportHint(scheme);
  return {1, "load failed" + why};
}

Player::Outcome Player::ConnectPins(IBaseFilter* filter) {
  graph_ = MakeComObject<CFilterGraph>();
  // Joined after Load: a filter that finds itself in a graph while it loads adds decoders,
  // and tqplay writes what arrives on the wire.
  HRESULT hr = graph_->AddFilter(filter, L"source");
  if (FAILED(hr)) return {1, "cannot add the filter to the graph (" + Hex(hr) + ")"};
  const std::vector<ComPtr<IPin>> pins = OutputPins(filter);
  if (pins.empty()) return {1, "no sample arrived (the filter offered no pin)"};

  std::error_code ec;
  std::filesystem::create_directories(options_.outputDir, ec);
  if (ec) return {1, "cannot make the output directory " + options_.outputDir + ": " + ec.message()};

  FileNamer names;
  for (const ComPtr<IPin>& pin : pins) {
    const std::string name = PinName(pin.Get());
    auto sinkEvents = std::make_shared<PinRecorder*>(nullptr);
    ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>([sinkEvents](const SinkEvent& event) {
      if (PinRecorder* recorder = *sinkEvents) recorder->OnSinkEvent(event);
    });
    // The recorder writes the bytes before the callback returns: no copy of each sample.
    sink->SetCopySamples(false);
    graph_->AddFilter(sink.Get(), Utf8ToWide(name + " sink").c_str());
    hr = graph_->Connect(pin.Get(), sink->InputPin());
    if (FAILED(hr)) {
      console_.Line("tqplay: pin " + name + " not played: no connection (" + Hex(hr) + ")");
      graph_->RemoveFilter(sink.Get());
      continue;
    }
    WriterChoice writer = MakeWriter(sink->ConnectionType());
    const std::string file = (std::filesystem::path(options_.outputDir) / names.Next(name, writer.extension)).string();
    auto recorder = std::make_unique<PinRecorder>(name, file, std::move(writer), options_.maxFileBytes.value_or(0));
    recorder->SetChangeListener([this] {
      std::lock_guard hold(lock_);
      changed_ = true;
      wake_.notify_all();
    });
    // Samples flow only once the graph runs, after this.
    *sinkEvents = recorder.get();
    recorders_.push_back(std::move(recorder));
  }
  if (recorders_.empty()) return {1, "no sample arrived (no pin could be connected)"};
  return {};
}

void Player::ShowStatus(std::vector<RateMeter>& meters) {
  std::vector<PinStatus> status;
  const auto now = Clock::now();
  for (size_t i = 0; i < recorders_.size(); ++i) {
    const PinStats stats = recorders_[i]->Snapshot();
    meters[i].Add(now, stats.frames, stats.bytes);
    status.push_back({stats.name, stats.frames, meters[i].FramesPerSecond(), meters[i].KilobitsPerSecond(),
                      stats.discontinuities, stats.sizeLimited});
  }
  console_.Status(FormatStatusLine(status));
}

Player::Outcome Player::Play() {
  // An event from here on that ends a session decides how the play ends.
  listener_->WatchForEnd();
  const HRESULT hr = graph_->Run();
  if (FAILED(hr)) return {1, "the graph does not run (" + Hex(hr) + ")"};
  const auto startedAt = Clock::now();
  const auto patience = startedAt + std::chrono::milliseconds(options_.timeoutMs.value_or(kDefaultTimeoutMs)) +
                        kFirstSampleGrace;
  // The filter's log lines go straight to stderr with -v, and would tear a line redrawn in place.
  const bool inPlace = console_.RedrawsInPlace() && !options_.verbose;
  const auto tick = inPlace ? std::chrono::duration_cast<Clock::duration>(kTerminalTick)
                            : std::chrono::duration_cast<Clock::duration>(kLineTick);
  std::vector<RateMeter> meters(recorders_.size());
  // From the start, so that the first status line already has a rate.
  for (RateMeter& meter : meters) meter.Add(startedAt, 0, 0);
  auto nextStatus = startedAt + tick;
  std::optional<Clock::time_point> deadline;  // -t, from the first frame on
  Outcome outcome{0, "", "end-of-stream"};
  for (;;) {
    {
      auto until = std::min(nextStatus, Clock::now() + kTerminalTick);
      if (deadline) until = std::min(until, *deadline);
      std::unique_lock hold(lock_);
      wake_.wait_until(hold, until, [this] { return stop_ || changed_; });
      changed_ = false;
      if (stop_) {
        outcome.end = "interrupted";
        break;
      }
    }
    const auto now = Clock::now();
    bool allEnded = true;
    std::optional<Clock::time_point> firstFrame;
    std::string failed;
    for (const auto& recorder : recorders_) {
      const PinStats stats = recorder->Snapshot();
      allEnded = allEnded && stats.ended;
      if (!stats.error.empty() && failed.empty()) failed = stats.error;
      const auto first = recorder->FirstFrameAt();
      if (first && (!firstFrame || *first < *firstFrame)) firstFrame = first;
    }
    if (!failed.empty()) {
      outcome = {1, failed, "error"};
      break;
    }
    if (allEnded) break;
    if (options_.durationSeconds && firstFrame) {
      deadline = *firstFrame + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(*options_.durationSeconds));
      if (now >= *deadline) {
        outcome.end = "duration";
        break;
      }
    }
    // The last resort: the filter reports silence by itself well before this.
    if (!firstFrame && now >= patience) {
      outcome.end = "no-sample";
      break;
    }
    if (now >= nextStatus) {
      ShowStatus(meters);
      nextStatus = now + tick;
    }
  }
  graph_->Stop();
  elapsedSeconds_ = std::chrono::duration<double>(Clock::now() - startedAt).count();
  // A session that ended by the network is no clean end, whatever else stopped the play.
  if (const EventRecord ending = listener_->EndingEvent(); ending.code != 0 && outcome.exitCode == 0) {
    const bool lost = ending.code == kEventReadError;
    const std::string why = lost ? "connection lost" : "time-out";
    outcome = {1, ending.text.empty() ? why : why + ": " + ending.text, lost ? "connection-lost" : "timeout"};
  }
  return outcome;
}

Player::Outcome Player::Finish(Outcome outcome) {
  Report report;
  for (const auto& recorder : recorders_) {
    std::string error;
    if (!recorder->Close(error) && outcome.error.empty()) outcome = {1, error};
    report.pins.push_back(recorder->Snapshot());
  }
  console_.EndStatus();
  uint64_t frames = 0;
  for (const PinStats& pin : report.pins) {
    console_.Line(FormatSummaryLine(pin));
    frames += pin.frames;
  }
  if (outcome.exitCode == 0 && frames == 0) outcome = {1, "no sample arrived", "no-sample"};
  if (outcome.end.empty()) outcome.end = outcome.exitCode == 0 ? "end-of-stream" : "error";
  report.elapsedSeconds = elapsedSeconds_;
  report.end = outcome.end;
  report.exitCode = outcome.exitCode;
  report.error = outcome.error;
  if (options_.json) std::cout << FormatJson(report) << std::endl;
  if (!outcome.error.empty()) console_.Line("tqplay: " + outcome.error);
  return outcome;
}

int Player::Run() {
  ComPtr<IBaseFilter> filter;
  Outcome outcome = LoadWithCredentials(filter);
  if (outcome.exitCode != 0 && outcome.end.empty()) outcome.end = "load-failed";
  if (outcome.exitCode == 0) outcome = ConnectPins(filter.Get());
  if (outcome.exitCode == 0) outcome = Play();
  outcome = Finish(std::move(outcome));
  // The sinks call into the recorders: the graph goes first.
  if (graph_) graph_->Stop();
  graph_.Reset();
  if (filter) {
    ComPtr<ITqEventNotifier> notifier;
    if (SUCCEEDED(filter.As(notifier))) notifier->SetEventListener(nullptr);
  }
  filter.Reset();
  recorders_.clear();
  return outcome.exitCode;
}

}  // namespace tqplay
