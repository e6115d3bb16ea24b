#pragma once
#include "platform/win/Types.h"

#ifndef _WIN32
// The 32-bit millisecond tick counter; it wraps after about 49.7 days.
DWORD GetTickCount();
// Milliseconds on the 64-bit monotonic clock (never wraps).
ULONGLONG GetTickCount64();

// Tests replace the tick source to cover the 2^32 wrap; nullptr restores the real clock.
using TickSource = DWORD (*)();
void SetTickSource(TickSource source);

void Sleep(DWORD ms);

// The wall clock in local time, as GetLocalTime gives it.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;  // 1 to 12
  WORD wDayOfWeek;  // 0 Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
void GetLocalTime(SYSTEMTIME* time);
#endif
