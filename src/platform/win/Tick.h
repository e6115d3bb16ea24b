#pragma once
#include "platform/win/Types.h"

// The 32-bit millisecond tick counter; it wraps after about 49.7 days.
DWORD GetTickCount();
// Milliseconds on the 64-bit monotonic clock (never wraps).
ULONGLONG GetTickCount64();

// Tests replace the tick source to cover the 2^32 wrap; nullptr restores the real clock.
using TickSource = DWORD (*)();
void SetTickSource(TickSource source);

void Sleep(DWORD ms);
