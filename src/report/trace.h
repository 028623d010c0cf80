// The trace: with KELVORA_TRACE=1 one line per launcher step on standard
// error, with KELVORA_TRACE=<file> the same lines appended to that file (the
// form a service can use). Lines start with "kelvora-trace: ". A trace never
// changes what the launcher does; switched off, KV_TRACE costs one test of a
// flag.
#pragma once
#include <cstdint>

namespace kv {

namespace trace_detail {
extern bool g_on;
}

// Reads KELVORA_TRACE; called once at start (again by tests after changing it).
void InitTrace();
// Closes a trace file (tests).
void EndTrace();
inline bool TraceOn() { return trace_detail::g_on; }
// One line, printf-style; the format is always the launcher's own text.
void TraceLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Milliseconds since an arbitrary start, for the phase lines.
uint64_t TraceClockMs();

}  // namespace kv

#define KV_TRACE(...)                                  \
    do {                                               \
        if (::kv::TraceOn()) ::kv::TraceLine(__VA_ARGS__); \
    } while (0)
