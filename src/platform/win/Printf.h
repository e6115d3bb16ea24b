#pragma once
// printf-style format checking by the rules of the C library in use: C99's on both platforms
// (on Windows the mingw-w64 stdio, with __USE_MINGW_ANSI_STDIO, rather than the system's).
#ifdef _WIN32
#define TQ_PRINTF_FORMAT(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define TQ_PRINTF_FORMAT(fmt, first) __attribute__((format(printf, fmt, first)))
#endif
