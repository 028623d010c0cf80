// Message reporting: formatting, the error-report switch, the console and the
// event log. Every text lives in a buffer of the call and every limit is
// enforced by cutting, so a long path or system text can never overrun.
#include "report/report.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <new>

#include "report/trace.h"
#include "state/product.h"
#include "state/run.h"

namespace kv {
namespace {

constexpr std::size_t kMessageLimit = 8192;
constexpr std::size_t kReasonLimit = 4000;
constexpr std::size_t kCallerLimit = 4096;

constexpr uint16_t kEventTypeError = 1;
constexpr uint16_t kEventTypeInfo = 4;

std::atomic<bool> g_errorReports{true};
plat::Handle g_eventSource = nullptr;  // guarded by EventSourceLock()

// The lock that keeps reports and the deregistration of the event source
// apart. Built on first use, so no static initialisation order matters, and
// never destroyed, so a VM thread that reports while the process exits still
// finds it.
plat::Lock& EventSourceLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}

// The messages of a windowed run, shown together once the process ends.
constexpr std::size_t kCollectedLimit = 16384;
struct Collected {
    char text[kCollectedLimit];
    std::size_t length;
    bool error;
    bool exitRegistered;
};
Collected g_collected{};  // guarded by CollectedLock()

plat::Lock& CollectedLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}

void ShowAtExit() { ShowCollectedMessages(); }

// Appends text to out[*length] while it fits in cap - 1 characters.
void AppendCut(char* out, std::size_t cap, std::size_t* length, const char* text, std::size_t n) {
    const std::size_t room = cap - 1 - *length;
    if (n > room) n = room;
    std::memcpy(out + *length, text, n);
    *length += n;
}

void Collect(MessageKind kind, const char* text) {
    plat::LockGuard guard(CollectedLock());
    Collected& c = g_collected;
    static const char kBetween[] = "\n\n";
    if (c.length > 0) AppendCut(c.text, sizeof c.text, &c.length, kBetween, sizeof kBetween - 1);
    AppendCut(c.text, sizeof c.text, &c.length, text, std::strlen(text));
    c.text[c.length] = '\0';
    if (kind == MessageKind::Error) c.error = true;
    if (!c.exitRegistered) c.exitRegistered = std::atexit(ShowAtExit) == 0;
}

// A windowed launcher: where standard error leads to a file or a pipe (a
// script or a test reads it), the message is written there as the console
// launcher writes it (information to standard output when that leads
// anywhere); otherwise a person may be looking, and it is collected for the
// box (and also written to a console of its own, ShowConsole=1).
void EmitWindowed(MessageKind kind, const char* text, bool toStandardError) {
    const plat::StreamKind err = plat::StandardStreamKind(2);
    std::FILE* stream = toStandardError || plat::StandardStreamKind(1) == plat::StreamKind::None ? stderr : stdout;
    if (err != plat::StreamKind::FileOrPipe) Collect(kind, text);
    if (err != plat::StreamKind::None) {
        plat::PrintText(stream, text);
        std::fputs("\n", stream);
        std::fflush(stream);
    }
}

void FormatAndEmit(MessageKind kind, const char* format, const char* arg) {
    char text[kMessageLimit];
    FormatMessageText(text, sizeof text, format, arg);
    EmitMessage(kind, text);
}

}  // namespace

std::size_t FormatMessageText(char* out, std::size_t cap, const char* format, const char* arg) {
    // The one argument goes to the first "%s"; later ones get nothing.
    return FormatMessageTextN(out, cap, format, &arg, 1);
}

std::size_t FormatMessageTextN(char* out, std::size_t cap, const char* format, const char* const* args,
                               std::size_t count) {
    if (!out || cap == 0) return 0;
    std::size_t length = 0;
    std::size_t used = 0;
    for (const char* p = format ? format : ""; *p && length < cap - 1;) {
        if (p[0] == '%' && p[1] == 's') {
            if (used < count && args && args[used]) AppendCut(out, cap, &length, args[used], std::strlen(args[used]));
            ++used;
            p += 2;
        } else if (p[0] == '%' && p[1] == '%') {
            out[length++] = '%';
            p += 2;
        } else {
            out[length++] = *p++;
        }
    }
    out[length] = '\0';
    return length;
}

void ReportInfo(const char* format, const char* arg) { FormatAndEmit(MessageKind::Info, format, arg); }

void ReportInfoArgs(const char* format, const char* const* args, std::size_t count) {
    char text[kMessageLimit];
    FormatMessageTextN(text, sizeof text, format, args, count);
    EmitMessage(MessageKind::Info, text);
}

void ReportPrompt(const char* format, const char* arg) {
    char text[kMessageLimit];
    FormatMessageText(text, sizeof text, format, arg);
    plat::PrintText(stderr, text);
    std::fflush(stderr);
}

void ReportPromptEnd() {
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

void ReportNotice(const char* text) {
    if (!text) text = "";
    if (g_serviceMode.load()) {
        WriteEvent(MessageKind::Info, text);
        return;
    }
    if (plat::IsWindowedProgram()) {
        EmitWindowed(MessageKind::Info, text, true);
        return;
    }
    plat::PrintText(stderr, text);
    std::fputs("\n", stderr);
}

void ReportErrorArgs(const char* format, const char* const* args, std::size_t count) {
    if (!ErrorReportSwitch()) return;
    char text[kMessageLimit];
    FormatMessageTextN(text, sizeof text, format, args, count);
    EmitMessage(MessageKind::Error, text);
}

void ReportError(const char* format, const char* arg) {
    if (!ErrorReportSwitch()) return;
    FormatAndEmit(MessageKind::Error, format, arg);
}

void ReportLastError() {
    if (!ErrorReportSwitch()) return;
    const uint32_t code = plat::LastError();
    char text[kMessageLimit];
    text[0] = '\0';
    if (plat::SystemErrorText(code, text, sizeof text) == 0) text[0] = '\0';
    text[sizeof text - 1] = '\0';
    EmitMessage(MessageKind::Error, text);
}

void ReportErrorWithReason(const char* format, const char* arg) {
    if (!ErrorReportSwitch()) return;
    // The last error first: nothing below may change it before it is read.
    const uint32_t code = plat::LastError();
    char reason[kReasonLimit];
    reason[0] = '\0';
    if (plat::SystemErrorText(code, reason, sizeof reason) == 0) reason[0] = '\0';
    reason[sizeof reason - 1] = '\0';

    char caller[kCallerLimit];
    FormatMessageText(caller, sizeof caller, format, arg);

    char text[kMessageLimit];
    std::size_t length = 0;
    AppendCut(text, sizeof text, &length, caller, std::strlen(caller));
    static const char kReason[] = "\n\nReason: ";
    AppendCut(text, sizeof text, &length, kReason, sizeof kReason - 1);
    AppendCut(text, sizeof text, &length, reason, std::strlen(reason));
    text[length] = '\0';
    EmitMessage(MessageKind::Error, text);
}

void EmitMessage(MessageKind kind, const char* text) {
    if (!text) text = "";
    if (g_serviceMode.load()) {
        WriteEvent(kind, text);
        return;
    }
    if (plat::IsWindowedProgram()) {
        EmitWindowed(kind, text, kind == MessageKind::Error);
        return;
    }
    std::FILE* stream = kind == MessageKind::Error ? stderr : stdout;
    plat::PrintText(stream, text);
    std::fputs("\n", stream);
}

void ShowCollectedMessages() {
    char* text = nullptr;
    bool error = false;
    {
        plat::LockGuard guard(CollectedLock());
        Collected& c = g_collected;
        if (c.length == 0) return;
        text = static_cast<char*>(std::malloc(c.length + 1));
        if (text) std::memcpy(text, c.text, c.length + 1);
        error = c.error;
        c.length = 0;
        c.text[0] = '\0';
        c.error = false;
    }
    if (!text) return;
    // In service mode the messages went to the event log; a service's
    // station is not visible either, and a box there would wait forever.
    if (!g_serviceMode.load() && plat::DesktopVisible()) {
        constexpr std::size_t kTitleLimit = 512;
        char16_t title[kTitleLimit];
        if (ProductTitle(title, kTitleLimit) == 0) std::memcpy(title, u"Kelvora", sizeof u"Kelvora");
        const int units = plat::Utf8ToUtf16(text, nullptr, 0);
        char16_t* wide = units > 0 ? static_cast<char16_t*>(std::malloc(sizeof(char16_t) * units)) : nullptr;
        const bool converted = wide && plat::Utf8ToUtf16(text, wide, units) == units;
        if (TraceOn()) {
            char titleText[kTitleLimit];
            if (plat::Utf16ToUtf8(title, titleText, sizeof titleText) <= 0) titleText[0] = '\0';
            TraceLine("message box \"%s\" (%s icon):", titleText, error ? "error" : "information");
            for (char* line = text; line;) {
                char* next = std::strchr(line, '\n');
                if (next) *next = '\0';
                TraceLine("  %s", line);
                line = next ? next + 1 : nullptr;
            }
        }
        const bool shown = converted && plat::ShowMessageBox(title, wide, error);
        KV_TRACE("message box: %s", shown ? "closed" : "could not be shown");
        std::free(wide);
    } else {
        KV_TRACE("message box: not shown, no one can see this process's windows");
    }
    std::free(text);
}

void SetErrorReportSwitch(bool on) { g_errorReports.store(on); }

bool ErrorReportSwitch() { return g_errorReports.load(); }

void SetEventSource(plat::Handle source) {
    plat::LockGuard guard(EventSourceLock());
    g_eventSource = source;
}

void CloseEventSource() {
    plat::LockGuard guard(EventSourceLock());
    if (g_eventSource) plat::EventSourceClose(g_eventSource);
    g_eventSource = nullptr;
}

void WriteEvent(MessageKind kind, const char* text) {
    plat::LockGuard guard(EventSourceLock());
    if (!g_eventSource) return;
    if (kind == MessageKind::Error)
        plat::EventLogWrite(g_eventSource, kEventTypeError, kEventIdError, text ? text : "");
    else
        plat::EventLogWrite(g_eventSource, kEventTypeInfo, kEventIdInfo, text ? text : "");
}

}  // namespace kv
