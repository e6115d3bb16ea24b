#include "TerminalPrompt.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/credui/CredUI.h"

namespace tqplay {
namespace {

// Room for the longest password the filter's prompt takes (256 characters of up to four bytes).
constexpr size_t kPasswordBytes = 1024;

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

  // A line without its end; false at the end of input or once cancelled. Characters past `limit`
  // are read and dropped: the line never grows past the room reserved for it, so no copy of
  // a password is left behind in memory given back.
  bool ReadLine(std::string& line, const std::function<bool()>& cancelled, size_t limit = SIZE_MAX) const {
    line.clear();
    for (;;) {
      if (cancelled) {
        if (cancelled()) return false;
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
      }
      char c = 0;
      const ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return !line.empty();
      if (c == '\n') return true;
      if (c != '\r' && line.size() < limit) line += c;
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

bool PromptCredentials(std::string_view intro, std::string& user, std::string& password, bool askUser,
                       const std::function<bool()>& cancelled) {
  const Tty tty;
  if (tty.fd() < 0 || !::isatty(tty.fd())) return false;
  tty.Write(std::string(intro) + "\n");
  if (askUser) {
    std::string entered;
    tty.Write(user.empty() ? "User: " : "User [" + user + "]: ");
    if (!tty.ReadLine(entered, cancelled)) return false;
    if (!entered.empty()) user = entered;
    if (user.empty()) return false;
  }
  tty.Write("Password: ");
  bool ok = false;
  credui::WipeString(password);
  password.reserve(kPasswordBytes);
  {
    const EchoOff off(tty.fd());
    ok = tty.ReadLine(password, cancelled, password.capacity());
  }
  tty.Write("\n");
  if (!ok) credui::WipeString(password);
  return ok;
}

TerminalCredentialsPrompt::TerminalCredentialsPrompt(bool enabled, std::atomic<bool>& prompting)
    : enabled_(enabled) {
  if (!enabled_) return;
  credui::SetCredentialsHandler([this, &prompting](const credui::CredentialsPrompt& prompt, credui::SecretBuffer& user,
                                                   credui::SecretBuffer& password, const credui::CancelToken& cancel) {
    // One question at a time on the one terminal.
    static std::mutex asking;
    std::lock_guard one(asking);
    std::string name(user.View());
    std::string secret;
    prompting = true;
    // The message names the server and the realm; the password never appears.
    const bool entered = PromptCredentials(prompt.message + " (Ctrl-D gives up)", name, secret, true,
                                           [&cancel] { return cancel.IsCancelled(); });
    prompting = false;
    DWORD result = ERROR_CANCELLED;
    if (entered && user.Assign(name) && password.Assign(secret)) result = ERROR_SUCCESS;
    if (!entered && !cancel.IsCancelled()) gaveUp_ = true;
    credui::WipeString(secret);
    return result;
  });
}

TerminalCredentialsPrompt::~TerminalCredentialsPrompt() {
  if (enabled_) credui::SetCredentialsHandler({});
}

TerminalCertificateQuestion::TerminalCertificateQuestion(bool enabled, std::atomic<bool>& prompting)
    : enabled_(enabled) {
  if (!enabled_) return;
  credui::SetCertificateHandler([&prompting](const credui::CertificateQuestion& q, const credui::CancelToken& cancel) {
    static std::mutex asking;
    std::lock_guard one(asking);
    const Tty tty;
    if (tty.fd() < 0 || !::isatty(tty.fd())) return static_cast<DWORD>(ERROR_CANCELLED);
    const char* why = q.error == 12037   ? "it is expired or not yet valid"
                      : q.error == 12038 ? "it names another host"
                                         : "it was not issued by a trusted authority";
    tty.Write("The certificate of " + q.server + " failed verification: " + why + ".\n  subject: " + q.subject +
              "\n  issuer:  " + q.issuer + "\n  SHA-256: " + q.fingerprint +
              "\nTake this certificate for this run? [y/N] ");
    prompting = true;
    std::string answer;
    const bool read = tty.ReadLine(answer, [&cancel] { return cancel.IsCancelled(); }, 16);
    prompting = false;
    if (!read) tty.Write("\n");
    const bool yes = read && (answer == "y" || answer == "Y" || answer == "yes" || answer == "YES");
    return static_cast<DWORD>(yes ? ERROR_SUCCESS : ERROR_CANCELLED);
  });
}

TerminalCertificateQuestion::~TerminalCertificateQuestion() {
  if (enabled_) credui::SetCertificateHandler({});
}

void RestoreTerminal() {
  std::lock_guard hold(g_lock);
  // Makes a second call harmless, as when EchoOff ends after another thread has already restored.
  if (g_fd < 0) return;
  ::tcsetattr(g_fd, TCSAFLUSH, &g_saved);
  g_fd = -1;
}

}  // namespace tqplay
