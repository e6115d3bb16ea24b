/*
 * Turns blocked signals into reads on a descriptor: a thread polls a signalfd beside an eventfd,
 * and the destructor writes to the eventfd to end that thread before closing both.
 */
#include "SignalWatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tqplay {
namespace {

sigset_t Watched() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void()> onStop, std::function<void()> onExit)
    : onStop_(std::move(onStop)), onExit_(std::move(onExit)) {
  const sigset_t set = Watched();
  // signalfd reports only blocked signals; unblocked, SIGINT would take its normal action instead.
  // The destructor leaves the mask in place.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (Ok()) thread_ = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  if (signalFd_ >= 0) ::close(signalFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SignalWatcher::Watch() {
  int received = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Wake-up is tested first, so a signal arriving together with destruction runs no handler.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // Two SIGINTs pending before one read merge and count once; SIGINT plus SIGTERM count as two.
    if (++received == 1) {
      onStop_();
    } else {
      onExit_();
    }
  }
}

}  // namespace tqplay
