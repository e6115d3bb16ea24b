#pragma once
// SIGINT and SIGTERM handled on a thread of their own, so that the handlers may take locks and
// call the filter: the first asks for a clean stop, the second for an exit at once.
#include <functional>
#include <thread>

namespace tqplay {

class SignalWatcher {
 public:
  // Blocks the signals in the calling thread, and so in every thread started after it: create
  // it before the filter starts any. onStop and onExit run on the watcher's thread; onExit is
  // expected not to return.
  SignalWatcher(std::function<void()> onStop, std::function<void()> onExit);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool Ok() const { return signalFd_ >= 0 && wakeFd_ >= 0; }

 private:
  void Watch();

  std::function<void()> onStop_;
  std::function<void()> onExit_;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

}  // namespace tqplay
