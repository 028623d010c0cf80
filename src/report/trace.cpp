#include "report/trace.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace kv {

namespace trace_detail {
bool g_on = false;
}

namespace {

constexpr std::size_t kLineLimit = 2048;
constexpr uint32_t kTargetCapacity = 1024;

std::FILE* g_file = nullptr;  // nullptr with the trace on: standard error

// Kept apart from the lines of VM threads; built on first use, never destroyed.
plat::Lock& TraceLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}

}  // namespace

void InitTrace() {
    EndTrace();
    char target[kTargetCapacity];
    const uint32_t n = plat::GetEnv("KELVORA_TRACE", target, sizeof target);
    if (n == 0 || n >= sizeof target) return;
    target[n] = '\0';
    if (std::strcmp(target, "0") == 0) return;
    if (std::strcmp(target, "1") != 0) {
        g_file = plat::OpenStdioFile(target, "a");
        // A file that cannot be opened leaves the trace off rather than
        // writing where nobody asked for it.
        if (!g_file) return;
    }
    trace_detail::g_on = true;
}

void EndTrace() {
    plat::LockGuard guard(TraceLock());
    trace_detail::g_on = false;
    if (g_file) std::fclose(g_file);
    g_file = nullptr;
}

void TraceLine(const char* format, ...) {
    if (!trace_detail::g_on || !format) return;
    char line[kLineLimit];
    static const char kPrefix[] = "kelvora-trace: ";
    std::memcpy(line, kPrefix, sizeof kPrefix - 1);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + sizeof kPrefix - 1, sizeof line - sizeof kPrefix, format, args);
    va_end(args);
    if (n < 0) return;
    std::size_t length = std::strlen(line);
    // One line per step: a newline inside a value cannot start a new one.
    for (std::size_t i = 0; i < length; ++i)
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    line[length] = '\0';
    plat::LockGuard guard(TraceLock());
    std::FILE* out = g_file ? g_file : stderr;
    plat::PrintText(out, line);
    std::fputs("\n", out);
    std::fflush(out);
}

uint64_t TraceClockMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace kv
