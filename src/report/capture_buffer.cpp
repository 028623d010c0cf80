#include "report/capture_buffer.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "state/run.h"

namespace kv {
namespace {

constexpr std::size_t kMaxText = kCaptureCapacity - 1;

char g_buffer[kCaptureCapacity];
std::size_t g_length = 0;

// Created on first use and deliberately never destroyed: VM threads may still
// print through the output hook while the process runs its exit handlers.
plat::Lock& CaptureLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}

std::atomic<CaptureFinisher> g_finisher{nullptr};

std::size_t CopyOut(char* out, std::size_t cap) {
    if (cap == 0) return 0;
    std::size_t n = g_length < cap - 1 ? g_length : cap - 1;
    std::memcpy(out, g_buffer, n);
    out[n] = '\0';
    return n;
}

}  // namespace

void InitCaptureLock() { (void)CaptureLock(); }

bool AppendCapturedOutput(const char* text, std::size_t n) {
    if (text == nullptr || n == 0) return true;
    if (n > kMaxText) {  // callers stay below this; keep the newest text if not
        text += n - kMaxText;
        n = kMaxText;
    }
    plat::LockGuard guard(CaptureLock());
    if (g_length + n > kMaxText) {
        // Drop whole lines from the front: the first newline at an index from
        // n - 1 on frees at least n bytes.
        const char* cut = nullptr;
        if (n - 1 < g_length) {
            cut = static_cast<const char*>(std::memchr(g_buffer + (n - 1), '\n', g_length - (n - 1)));
        }
        if (cut != nullptr) {
            std::size_t dropped = static_cast<std::size_t>(cut - g_buffer) + 1;
            std::memmove(g_buffer, g_buffer + dropped, g_length - dropped);
            g_length -= dropped;
        } else {
            g_length = 0;
        }
    }
    std::memcpy(g_buffer + g_length, text, n);
    g_length += n;
    g_buffer[g_length] = '\0';
    if (g_serviceMode.load()) std::fwrite(text, 1, n, stderr);
    return true;
}

void ClearCapturedOutput() {
    plat::LockGuard guard(CaptureLock());
    g_length = 0;
    g_buffer[0] = '\0';
}

std::size_t ReadCapturedOutput(char* out, std::size_t cap) {
    plat::LockGuard guard(CaptureLock());
    return CopyOut(out, cap);
}

std::size_t TakeCapturedOutput(char* out, std::size_t cap) {
    plat::LockGuard guard(CaptureLock());
    std::size_t n = CopyOut(out, cap);
    g_length = 0;
    g_buffer[0] = '\0';
    return n;
}

bool CapturedOutputEmpty() {
    plat::LockGuard guard(CaptureLock());
    return g_buffer[0] == '\0';
}

void SetCaptureFinisher(CaptureFinisher finisher) { g_finisher.store(finisher); }

void FinishCapture() {
    if (CaptureFinisher finisher = g_finisher.load()) finisher();
}

}  // namespace kv
