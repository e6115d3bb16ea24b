#pragma once
// The debugger output channel. Text goes to a sink the host installs; without one it goes where
// TQ_DEBUG_OUTPUT says: "stderr", "syslog" (LOG_DEBUG, the host owns openlog), or nowhere. On
// Windows it is the platform's own debugger output.
#ifdef _WIN32
#include <windows.h>
#else
#include <functional>

using DebugOutputSink = std::function<void(const char* text)>;

// Thread-safe. An empty sink restores the default. The sink is called without any lock held, so
// it may run on several threads at once, and a call already under way may finish after this
// returns.
void SetDebugOutputSink(DebugOutputSink sink);

// Never changes the caller's errno or last error.
void OutputDebugStringA(const char* text);
inline void OutputDebugString(const char* text) { OutputDebugStringA(text); }
#endif
