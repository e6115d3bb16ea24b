#pragma once
#include "platform/win/Types.h"

#ifndef _WIN32
// The thread's last error, as GetLastError/SetLastError keep it.
DWORD GetLastError();
void SetLastError(DWORD code);
#endif

// Everything a caller may read after a failed call: the last error and errno.
// Saved before logging and restored after, so logging never changes what the caller sees.
struct SavedSystemError {
  DWORD lastError = 0;
  int err = 0;
  static SavedSystemError Capture();
  void Restore() const;
};
