/*
 * Opens the controlling terminal for each prompt and reads answers from it byte by byte. While the
 * password is typed, the earlier terminal settings and the descriptor sit in globals under a
 * mutex. Whichever comes first, the end of the prompt or a call from another thread, puts them
 * back.
 */
#include "TerminalPrompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/credui/CredUI.h"

namespace tqplay {
namespace {

// The terminal whose echo a prompt turned off, for RestoreTerminal on another thread.
std::mutex g_lock;
int g_fd = -1;
termios g_saved{};

class Tty {
 public:
  Tty() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
  ~Tty() {
    if (fd_ >= 0) ::close(fd_);
  }
  Tty(const Tty&) = delete;
  Tty& operator=(const Tty&) = delete;
  int fd() const { return fd_; }

  void Write(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // A line without its end; false at the end of input.
  bool ReadLine(std::string& line) const {
    line.clear();
    for (;;) {
      char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      // Input that ends after "abc" without a newline still gives "abc"; only an empty line fails.
      if (n <= 0) return !line.empty();
      if (c == '\n') return true;
      if (c != '\r') line += c;
    }
  }

 private:
  int fd_;
};

class EchoOff {
 public:
  explicit EchoOff(int fd) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return;
    // Held across saving and switching, so RestoreTerminal on another thread never sees echo off
    // without the settings to undo it.
    std::lock_guard hold(g_lock);
    g_saved = t;
    g_fd = fd;
    t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    // Line mode lets the terminal handle backspace, which ReadLine does not.
    t.c_lflag |= ICANON;
    ::tcsetattr(fd, TCSAFLUSH, &t);
  }
  ~EchoOff() { RestoreTerminal(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

}  // namespace

bool TerminalAvailable() {
  const Tty tty;
  return tty.fd() >= 0 && ::isatty(tty.fd());
}

bool PromptCredentials(std::string_view intro, std::string& user, std::string& password, bool askUser) {
  const Tty tty;
  if (tty.fd() < 0 || !::isatty(tty.fd())) return false;
  tty.Write(std::string(intro) + "\n");
  if (askUser) {
    std::string entered;
    tty.Write(user.empty() ? "User: " : "User [" + user + "]: ");
    if (!tty.ReadLine(entered)) return false;
    // Stored before the password is read, so a later false return can still leave a changed user.
    if (!entered.empty()) user = entered;
    if (user.empty()) return false;
  }
  tty.Write("Password: ");
  bool ok = false;
  password.clear();
  password.reserve(256);  // fewer reallocations leave fewer copies behind
  {
    // Destroyed before tty closes, so g_fd is reset while its descriptor is still open.
    const EchoOff off(tty.fd());
    ok = tty.ReadLine(password);
  }
  // The Enter that ended the password was not echoed.
  tty.Write("\n");
  if (!ok) credui::WipeString(password);
  return ok;
}

void RestoreTerminal() {
  std::lock_guard hold(g_lock);
  // Makes a second call harmless, as when EchoOff ends after another thread has already restored.
  if (g_fd < 0) return;
  ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
  g_fd = -1;
}

}  // namespace tqplay
