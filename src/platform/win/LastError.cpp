/*
 * Keeps one last-error code per thread and saves or restores it together with errno as a pair.
 */
#include "platform/win/LastError.h"

#include <cerrno>

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

SavedSystemError SavedSystemError::Capture() { return {t_lastError, errno}; }

void SavedSystemError::Restore() const {
  t_lastError = lastError;
  errno = err;
}
