#pragma once
// Asks for credentials on the controlling terminal (/dev/tty), the password with the echo off,
// so that neither standard input nor a pipe ever sees it.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace tqplay {

// Whether a terminal is there to ask on.
bool TerminalAvailable();

// Shows `intro`, asks for the user name when askUser is set (offering `user` when it is not
// empty: Enter keeps it) and for the password. False when there is no terminal, it ended
// (Ctrl-D), no user name was given, or `cancelled` (asked a few times a second) became true.
bool PromptCredentials(std::string_view intro, std::string& user, std::string& password, bool askUser,
                       const std::function<bool()>& cancelled = {});

// While it lives (and when `enabled`), the filter's credentials prompt asks on the terminal:
// the server's 401 procedure calls it during the one Load, inside the module as well.
// `prompting` is true while a question waits for the user.
class TerminalCredentialsPrompt {
 public:
  TerminalCredentialsPrompt(bool enabled, std::atomic<bool>& prompting);
  ~TerminalCredentialsPrompt();
  TerminalCredentialsPrompt(const TerminalCredentialsPrompt&) = delete;
  TerminalCredentialsPrompt& operator=(const TerminalCredentialsPrompt&) = delete;

  // Whether the user ended a question without answering it (Ctrl-D, an empty user name).
  bool GaveUp() const { return gaveUp_; }

 private:
  bool enabled_;
  std::atomic<bool> gaveUp_{false};
};

// While it lives (and when `enabled`), a server certificate that failed verification is shown on
// the terminal (server, reason, subject, issuer, SHA-256 fingerprint) with the question whether to
// take it for this run; anything but "y" or "yes" is no, as is the end of input.
class TerminalCertificateQuestion {
 public:
  TerminalCertificateQuestion(bool enabled, std::atomic<bool>& prompting);
  ~TerminalCertificateQuestion();
  TerminalCertificateQuestion(const TerminalCertificateQuestion&) = delete;
  TerminalCertificateQuestion& operator=(const TerminalCertificateQuestion&) = delete;

 private:
  bool enabled_;
};

// Turns the echo back on when a prompt holds it off; for a thread that must exit at once.
void RestoreTerminal();

}  // namespace tqplay
