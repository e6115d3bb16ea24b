#pragma once
// The host: creates the filter, loads the addresses (the filter asks on the terminal for
// credentials when a server wants some and no password was given), connects every pin to a sink that writes its file, runs the
// graph until the streams end, the duration is reached or a stop is asked for, and reports.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Console.h"
#include "Options.h"
#include "Report.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/Interfaces.h"

namespace tqplay {

class EventListener;
class PinRecorder;

// Whether tqplay may ask on the terminal when a server wants credentials: no password given
// anywhere (-p, --password-file, an address). The filter's 401 procedure limits the attempts.
bool MayAskForCredentials(const Options& options);

class Player {
 public:
  Player(Options options, Console& console);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The exit status; the report goes to stderr, and to stdout as JSON with --json.
  int Run();

  // From any thread: a Load under way is aborted, a running graph stops cleanly.
  void RequestStop();
  // Whether a prompt waits on the terminal (a stop cannot reach it: the caller exits instead).
  bool Prompting() const { return prompting_; }

 private:
  struct Outcome {
    Outcome() = default;
    Outcome(int code, std::string why, std::string reason = {})
        : exitCode(code), error(std::move(why)), end(std::move(reason)) {}
    int exitCode = 0;
    std::string error;
    std::string end;  // the reason for --json (Report::end); "error" when a failure names none
  };

  HRESULT CreateFilter(ComPtr<IBaseFilter>& filter);
  HRESULT ConfigureFilter(IBaseFilter* filter);
  // The filter's properties that options give; S_OK when none was given.
  HRESULT SetProperties(IBaseFilter* filter);
  HRESULT LoadFilter(IBaseFilter* filter, const credui::Secret& loadText);
  Outcome LoadWithCredentials(ComPtr<IBaseFilter>& filter);
  Outcome ConnectPins(IBaseFilter* filter);
  Outcome Play();
  void ShowStatus(std::vector<RateMeter>& meters);
  Outcome Finish(Outcome outcome);
  bool StopWanted() const;

  Options options_;
  Console& console_;
  ComPtr<EventListener> listener_;
  ComPtr<CFilterGraph> graph_;
  std::vector<std::unique_ptr<PinRecorder>> recorders_;
  double elapsedSeconds_ = 0;

  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool changed_ = false;  // a pin saw its first frame, its end or an error
  ComPtr<IAMOpenProgress> loading_;  // set while a Load runs
  std::atomic<bool> prompting_{false};
};

}  // namespace tqplay
