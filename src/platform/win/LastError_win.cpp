#include <cerrno>

#include "platform/win/LastError.h"

// The last error is the platform's own; Winsock's error is the same value.
SavedSystemError SavedSystemError::Capture() { return {GetLastError(), errno}; }

void SavedSystemError::Restore() const {
  SetLastError(lastError);
  errno = err;
}
