// The Windows test host: plays the test camera through the registered module in the platform's
// own filter graph, as a Windows host application does, and checks what comes out.
//
//   tq_graph_host.exe CAMERA_URL REFUSED_URL
//
// CAMERA_URL is the rtsp:// address the test camera printed; it is played as tqrtsp:// (RTP in
// the RTSP connection) and as tqrtpu:// (RTP over UDP): the filter (created by class id, so the
// module must be registered), a Sample Grabber and a Null Renderer, run for kPlaySeconds from the
// first picture; before each Load the filter's named properties are set and read back in the
// platform's VARIANTs. REFUSED_URL names a port nobody listens on: its Load must fail and the events
// must reach the host's listener. Exits 0 when every check passed; each wait is bounded.
#include <windows.h>
#include <objbase.h>
#include <qedit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/com/WideString.h"
#include "platform/dshow/Interfaces.h"
#include "filter/TqPropertySet.h"
#include "platform/dshow/MediaType.h"
#include "session/TqEvents.h"

namespace {

// Declared by no header: the values the platform documents.
constexpr CLSID kSampleGrabber = MakeGuid("C1F400A0-3F08-11D3-9F0B-006008039E37");
constexpr CLSID kNullRenderer = MakeGuid("C1F400A4-3F08-11D3-9F0B-006008039E37");
constexpr CLSID kTarqRtpInFilter = MakeGuid("5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57");

constexpr double kPlaySeconds = 5.0;
constexpr int kFps = 30;  // the test camera's
constexpr double kFrameShortfall = 0.5;
constexpr int kWidth = 640, kHeight = 360;
constexpr auto kFirstPictureLimit = std::chrono::seconds(15);
// Well below the filter's connect time-out (15 s by default).
constexpr double kRefusalLimitSeconds = 5.0;

using Clock = std::chrono::steady_clock;

int g_failures = 0;

void Check(bool ok, const char* what, const std::string& detail = {}) {
  if (ok) return;
  ++g_failures;
  std::printf("  FAILED: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// One received sample, copied out of the grabber's callback.
struct Sample {
  std::vector<BYTE> data;
  bool hasTime = false, sync = false, discontinuity = false;
  REFERENCE_TIME start = 0;
};

int FirstNalType(const std::vector<BYTE>& d) {
  if (d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 1) return d[3] & 0x1F;
  if (d.size() >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) return d[4] & 0x1F;
  return -1;
}

bool StartsWithStartCode(const std::vector<BYTE>& d) { return FirstNalType(d) >= 0; }

// Whether the sample carries a coded picture: any NAL unit of types 1 to 5.
bool HoldsSlice(const std::vector<BYTE>& d) {
  for (size_t i = 0; i + 3 < d.size(); ++i) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      const int type = d[i + 3] & 0x1F;
      if (type >= 1 && type <= 5) return true;
    }
  }
  return false;
}

// The grabber's callback: every sample on the streaming thread. Lives on the stack of the run.
class Grabbed final : public ISampleGrabberCB {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IidOf<ISampleGrabberCB>::value) {
      *out = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  STDMETHOD(SampleCB)(double, IMediaSample* sample) override {
    Sample s;
    BYTE* bytes = nullptr;
    const LONG length = sample->GetActualDataLength();
    if (SUCCEEDED(sample->GetPointer(&bytes)) && bytes && length > 0) s.data.assign(bytes, bytes + length);
    REFERENCE_TIME start = 0, stop = 0;
    s.hasTime = SUCCEEDED(sample->GetTime(&start, &stop));
    s.start = start;
    s.sync = sample->IsSyncPoint() == S_OK;
    s.discontinuity = sample->IsDiscontinuity() == S_OK;
    std::lock_guard lock(m_);
    if (!first_ && HoldsSlice(s.data)) first_ = Clock::now();
    samples_.push_back(std::move(s));
    return S_OK;
  }
  STDMETHOD(BufferCB)(double, BYTE*, LONG) override { return E_NOTIMPL; }

  bool FirstPictureSince(Clock::time_point* when) {
    std::lock_guard lock(m_);
    if (first_) *when = *first_;
    return first_.has_value();
  }
  std::vector<Sample> Take() {
    std::lock_guard lock(m_);
    return std::move(samples_);
  }

 private:
  std::mutex m_;
  std::vector<Sample> samples_;
  std::optional<Clock::time_point> first_;
};

// The host's event listener: the events the filter reports, in order.
class Listener final : public ITqEventListener {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITqEventListener) {
      *out = static_cast<ITqEventListener*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override { return --refs_; }  // on the host's stack; outlives the filter
  STDMETHOD(OnEvent)(LONG code, BSTR message) override {
    std::lock_guard lock(m_);
    events_.push_back({code, message ? WideToUtf8(std::wstring(message, SysStringLen(message))) : std::string()});
    return S_OK;
  }

  std::vector<std::pair<LONG, std::string>> Events() {
    std::lock_guard lock(m_);
    return events_;
  }
  ULONG References() const { return refs_; }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex m_;
  std::vector<std::pair<LONG, std::string>> events_;
};

template <class T>
HRESULT Create(REFCLSID clsid, ComPtr<T>& out) {
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<T>::value, out.ReleaseAndGetVoidAddress());
}

ComPtr<IPin> FirstPin(IBaseFilter* filter, PIN_DIRECTION wanted) {
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf()))) return nullptr;
  for (;;) {
    IPin* pin = nullptr;
    if (pins->Next(1, &pin, nullptr) != S_OK) return nullptr;
    ComPtr<IPin> held = ComPtr<IPin>::Attach(pin);
    PIN_DIRECTION direction;
    if (SUCCEEDED(held->QueryDirection(&direction)) && direction == wanted) return held;
  }
}

// The filter's named properties across the module's boundary, in the platform's VARIANTs.
void CheckProperties(IBaseFilter* source) {
  ComPtr<ITqPropertySet> properties;
  Check(SUCCEEDED(source->QueryInterface(IID_ITqPropertySet, properties.ReleaseAndGetVoidAddress())),
        "ITqPropertySet");
  if (!properties) return;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 300;
  Check(properties->Set(L"rtp_reorder_max", value) == S_OK, "Set of a number");
  VARIANT back;
  VariantInit(&back);
  Check(properties->Get(L"rtp_reorder_max", &back) == S_OK && back.vt == VT_I4 && back.lVal == 300,
        "the number read back");
  VariantClear(&back);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(L"300");
  Check(properties->Set(L"rtp_reorder_max", value) == E_INVALIDARG, "a text for a number is refused");
  VariantClear(&value);
  Check(properties->Get(L"no_such_property", &back) == E_INVALIDARG, "an unknown name is refused");
}

// Plays `address` through the module in the platform's graph and checks the samples.
void PlayCase(const char* name, const std::wstring& address) {
  std::printf("%s: %s\n", name, WideToUtf8(address).c_str());
  const int failuresBefore = g_failures;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> source, grabber, renderer;
  HRESULT hr = Create(CLSID_FilterGraph, graph);
  Check(SUCCEEDED(hr), "the platform's filter graph", Hex(hr));
  if (FAILED(hr)) return;
  hr = Create(kTarqRtpInFilter, source);
  Check(SUCCEEDED(hr), "the filter by its class id (registered with regsvr32)", Hex(hr));
  if (FAILED(hr)) return;
  Check(SUCCEEDED(Create(kSampleGrabber, grabber)), "the Sample Grabber");
  Check(SUCCEEDED(Create(kNullRenderer, renderer)), "the Null Renderer");
  if (!grabber || !renderer) return;
  graph->AddFilter(source.Get(), L"Source");
  graph->AddFilter(grabber.Get(), L"Grabber");
  graph->AddFilter(renderer.Get(), L"Renderer");

  CheckProperties(source.Get());
  ComPtr<IFileSourceFilter> file;
  Check(SUCCEEDED(source.As(file)), "IFileSourceFilter");
  if (!file) return;
  hr = file->Load(address.c_str(), nullptr);
  Check(hr == S_OK, "Load", Hex(hr));
  if (hr != S_OK) return;

  Grabbed grabbed;
  ComPtr<ISampleGrabber> settings;
  Check(SUCCEEDED(grabber.As(settings)), "ISampleGrabber");
  if (!settings) return;
  settings->SetBufferSamples(FALSE);
  settings->SetOneShot(FALSE);
  settings->SetCallback(&grabbed, 0);

  ComPtr<IPin> out = FirstPin(source.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> grabberIn = FirstPin(grabber.Get(), PINDIR_INPUT);
  ComPtr<IPin> grabberOut = FirstPin(grabber.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> rendererIn = FirstPin(renderer.Get(), PINDIR_INPUT);
  Check(out && grabberIn && grabberOut && rendererIn, "the pins");
  if (!out || !grabberIn || !grabberOut || !rendererIn) return;
  hr = graph->ConnectDirect(out.Get(), grabberIn.Get(), nullptr);
  Check(SUCCEEDED(hr), "the filter's pin to the Sample Grabber", Hex(hr));
  if (SUCCEEDED(hr)) {
    hr = graph->ConnectDirect(grabberOut.Get(), rendererIn.Get(), nullptr);
    Check(SUCCEEDED(hr), "the Sample Grabber to the Null Renderer", Hex(hr));
  }
  if (FAILED(hr)) return;

  AM_MEDIA_TYPE type{};
  if (SUCCEEDED(out->ConnectionMediaType(&type))) {
    const CMediaType mt(type);
    FreeMediaType(type);
    Check(mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_H264, "an H.264 video type");
    Check(mt.formattype == FORMAT_MPEG2Video && mt.cbFormat >= sizeof(MPEG2VIDEOINFO), "an MPEG2VIDEOINFO format");
    if (mt.formattype == FORMAT_MPEG2Video && mt.cbFormat >= sizeof(MPEG2VIDEOINFO)) {
      const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.pbFormat);
      Check(info->hdr.bmiHeader.biWidth == kWidth && info->hdr.bmiHeader.biHeight == kHeight, "the picture size",
            std::to_string(info->hdr.bmiHeader.biWidth) + "x" + std::to_string(info->hdr.bmiHeader.biHeight));
    }
  }

  ComPtr<IMediaControl> control;
  Check(SUCCEEDED(graph.As(control)), "IMediaControl");
  if (!control) return;
  // S_FALSE: the graph is still on its way to running.
  hr = control->Run();
  Check(SUCCEEDED(hr), "Run", Hex(hr));
  if (SUCCEEDED(hr)) {
    const Clock::time_point ran = Clock::now();
    Clock::time_point first;
    while (!grabbed.FirstPictureSince(&first) && Clock::now() - ran < kFirstPictureLimit) Sleep(50);
    if (grabbed.FirstPictureSince(&first)) {
      const auto until = first + std::chrono::duration<double>(kPlaySeconds);
      while (Clock::now() < until) Sleep(50);
    }
  }
  hr = control->Stop();
  Check(SUCCEEDED(hr), "Stop", Hex(hr));
  settings->SetCallback(nullptr, 0);

  const std::vector<Sample> samples = grabbed.Take();
  std::vector<const Sample*> frames;
  bool startCodes = true;
  for (const Sample& s : samples) {
    startCodes = startCodes && StartsWithStartCode(s.data);
    if (HoldsSlice(s.data)) frames.push_back(&s);
  }
  Check(!samples.empty(), "samples");
  if (!samples.empty()) Check(FirstNalType(samples.front().data) == 7, "the configuration (SPS) first");
  Check(startCodes, "every sample starts with an H.264 start code");
  const auto least = static_cast<size_t>(kPlaySeconds * (kFps - kFrameShortfall));
  Check(frames.size() >= least, "pictures", std::to_string(frames.size()) + " < " + std::to_string(least));
  if (!frames.empty()) Check(frames.front()->sync, "the first picture is a sync point");
  bool rising = true, timed = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    timed = timed && frames[i]->hasTime;
    if (i > 0) rising = rising && frames[i]->start > frames[i - 1]->start;
  }
  Check(timed, "every picture has a time");
  Check(rising, "strictly rising picture times");
  double span = 0;
  if (frames.size() > 1) {
    span = static_cast<double>(frames.back()->start - frames.front()->start) / 1e7;
    const double expected = static_cast<double>(frames.size() - 1) / kFps;
    Check(span > expected - 0.1 && span < expected + 0.1, "times on the camera's clock",
          std::to_string(span) + " s for " + std::to_string(frames.size()) + " pictures");
  }
  std::printf("  %zu samples, %zu pictures over %.2f s of stream time: %s\n", samples.size(), frames.size(), span,
              g_failures == failuresBefore ? "ok" : "FAILED");
}

// A refused address: Load fails at once (the refusal is seen, not waited out) and the listener
// hears why, with the port the text names.
void RefusedCase(const std::wstring& address, const std::string& port) {
  std::printf("refused: %s\n", WideToUtf8(address).c_str());
  const int failuresBefore = g_failures;
  Listener listener;
  {
    ComPtr<IBaseFilter> source;
    const HRESULT created = Create(kTarqRtpInFilter, source);
    Check(SUCCEEDED(created), "the filter by its class id", Hex(created));
    if (FAILED(created)) return;
    ComPtr<ITqEventNotifier> notifier;
    ComPtr<IFileSourceFilter> file;
    Check(SUCCEEDED(source.As(notifier)) && SUCCEEDED(source.As(file)), "ITqEventNotifier and IFileSourceFilter");
    if (!notifier || !file) return;
    Check(SUCCEEDED(notifier->SetEventListener(&listener)), "SetEventListener");
    const Clock::time_point started = Clock::now();
    const HRESULT hr = file->Load(address.c_str(), nullptr);
    const double took = std::chrono::duration<double>(Clock::now() - started).count();
    Check(hr == E_FAIL, "Load of a refused address fails with E_FAIL", Hex(hr));
    Check(took < kRefusalLimitSeconds, "the refusal ends Load before the connect time-out",
          std::to_string(took) + " s");
    notifier->SetEventListener(nullptr);
  }
  const auto events = listener.Events();
  bool failure = false;
  for (const auto& [code, text] : events) {
    std::printf("  event %s: %s\n", Hex(code).c_str(), text.c_str());
    failure = failure || (FAILED(code) && text.find(port) != std::string::npos);
  }
  Check(failure, "an error event whose message names the refused port reached the listener");
  Check(listener.References() == 0, "the filter let go of the listener");
  std::printf("  %zu events: %s\n", events.size(), g_failures == failuresBefore ? "ok" : "FAILED");
}

// The port of scheme://host:port/path.
std::string PortOf(const std::string& url) {
  const size_t host = url.find("://");
  const size_t path = url.find('/', host == std::string::npos ? 0 : host + 3);
  const size_t colon = url.rfind(':', path);
  return colon == std::string::npos || (host != std::string::npos && colon < host + 3)
             ? std::string()
             : url.substr(colon + 1, path == std::string::npos ? std::string::npos : path - colon - 1);
}

// rtsp://host:port/path -> scheme://host:port/path
std::wstring WithScheme(const std::string& url, const char* scheme) {
  const size_t at = url.find("://");
  return Utf8ToWide(std::string(scheme) + (at == std::string::npos ? "://" + url : url.substr(at)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CAMERA_URL REFUSED_URL\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(init)) {
    std::printf("COM did not start: %s\n", Hex(init).c_str());
    return 1;
  }
  PlayCase("tcp", WithScheme(argv[1], "tqrtsp"));
  PlayCase("udp", WithScheme(argv[1], "tqrtpu"));
  RefusedCase(WithScheme(argv[2], "tqrtsp"), PortOf(argv[2]));
  CoUninitialize();
  std::printf("%s\n", g_failures == 0 ? "all checks passed" : "checks FAILED");
  return g_failures == 0 ? 0 : 1;
}
