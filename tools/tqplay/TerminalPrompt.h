#pragma once
// Asks for credentials on the controlling terminal (/dev/tty), the password with the echo off,
// so that neither standard input nor a pipe ever sees it.
#include <string>
#include <string_view>

namespace tqplay {

// Whether a terminal is there to ask on.
bool TerminalAvailable();

// Shows `intro`, asks for the user name when askUser is set (offering `user` when it is not
// empty: Enter keeps it) and for the password. False when there is no terminal, it ended
// (Ctrl-D) or no user name was given.
bool PromptCredentials(std::string_view intro, std::string& user, std::string& password, bool askUser);

// Turns the echo back on when a prompt holds it off; for a thread that must exit at once.
void RestoreTerminal();

}  // namespace tqplay
