/*
 * Line, Status and EndStatus take the lock before they touch status_ or call Write, which does not
 * lock itself.
 */
#include "Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace tqplay {
namespace {

constexpr std::string_view kClearLine = "\r\033[K";

}  // namespace

Console::Console(int fd, bool redrawInPlace) : fd_(fd), inPlace_(redrawInPlace) {}

void Console::Write(std::string_view text) {
  // A short write leaves the rest for the next round and EINTR retries; on another failure the
  // rest is dropped.
  while (!text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void Console::Line(std::string_view text) {
  std::lock_guard hold(lock_);
  std::string out;
  if (inPlace_ && !status_.empty()) out += kClearLine;
  out += text;
  out += "\n";
  // The status goes out without a newline, so the next kClearLine can wipe it.
  if (inPlace_) out += status_;
  Write(out);
}

void Console::Status(std::string_view text) {
  std::lock_guard hold(lock_);
  if (!inPlace_) {
    Write(std::string(text) + "\n");
    return;
  }
  // A status wider than the terminal wraps, and "\r" then redraws only its last row.
  winsize size{};
  // At 80 columns a text of 80 bytes or more is cut to 79.
  if (::ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col) {
    text = text.substr(0, size.ws_col - 1u);
  }
  status_ = text;
  Write(std::string(kClearLine) + status_);
}

void Console::EndStatus() {
  std::lock_guard hold(lock_);
  if (inPlace_ && !status_.empty()) Write("\n");
  status_.clear();
}

}  // namespace tqplay
