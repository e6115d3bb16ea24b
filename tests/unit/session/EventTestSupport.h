#pragma once
// Fakes for the event and session tests: a counted listener that records what it hears, and a
// capture of the log's debugger output.
#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/Log.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/win/DebugOutput.h"
#include "session/TqEvents.h"

namespace event_test {

struct Heard {
  HRESULT code;
  std::string text;
  bool null;  // the message was a null BSTR
};

// A listener as a host writes one: counted, callable from any thread.
class TestListener final : public ITqEventListener {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITqEventListener) {
      AddRef();
      *out = static_cast<ITqEventListener*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHOD(OnEvent)(LONG code, BSTR message) override {
    if (onEvent) onEvent();
    if (throws) throw std::runtime_error("listener throws");
    std::lock_guard guard(lock_);
    events_.push_back({code, Bstr::Attach(SysAllocString(message)).Utf8(), message == nullptr});
    return result;
  }

  std::vector<Heard> Events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  ULONG Refs() const { return refs_; }

  HRESULT result = S_OK;
  bool throws = false;
  std::function<void()> onEvent;

 private:
  ~TestListener() = default;
  std::atomic<ULONG> refs_{1};
  mutable std::mutex lock_;
  std::vector<Heard> events_;
};

// Owns one reference of a new listener.
inline ComPtr<TestListener> MakeListener() { return ComPtr<TestListener>::Attach(new TestListener()); }

// The log's debugger lines while it lives (the log as before its first registration, where the
// debugger hears every message).
class LogCapture {
 public:
  // resetLog: the log as before its first registration, which writes level 2 to the debugger;
  // false keeps the configuration a test gave it.
  explicit LogCapture(bool resetLog = true) : resetLog_(resetLog) {
    if (resetLog_) Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard guard(lock_);
      lines_.push_back(text);
    });
  }
  ~LogCapture() {
    SetDebugOutputSink({});
    if (resetLog_) Log::Get().ResetForTest();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard guard(lock_);
    return lines_;
  }
  // How many lines hold the text.
  size_t Count(const std::string& text) const {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
  std::string All() const {
    std::lock_guard guard(lock_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }
  void Clear() {
    std::lock_guard guard(lock_);
    lines_.clear();
  }

 private:
  const bool resetLog_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace event_test
