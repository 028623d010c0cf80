// Every message the launcher shows passes through here: the console (info to
// stdout, errors and notices to stderr, one line each) or, in service mode,
// the event log. A windowed launcher whose standard error leads to no file or
// pipe collects its messages and shows them together in one message box when
// the process ends (see ShowCollectedMessages).
//
// Message formats come from the settings table. They are expanded by
// FormatMessageText, which replaces "%s" with the one text argument and "%%"
// with "%" and copies everything else as it stands, so a format can never
// read arguments that were not passed. A formatted text is never used as a
// format again.
#pragma once
#include <cstddef>

#include "platform/platform.h"

namespace kv {

enum class MessageKind { Info, Error };

constexpr uint32_t kEventIdInfo = 0x40000001u;
constexpr uint32_t kEventIdError = 0xC0000002u;

// Writes at most cap - 1 characters and a terminator; returns the length.
std::size_t FormatMessageText(char* out, std::size_t cap, const char* format, const char* arg);

// The same with several arguments: each "%s" takes the next one; a "%s"
// beyond them gets nothing.
std::size_t FormatMessageTextN(char* out, std::size_t cap, const char* format, const char* const* args,
                               std::size_t count);

void ReportInfo(const char* format, const char* arg = nullptr);
// ReportInfo with several arguments (FormatMessageTextN).
void ReportInfoArgs(const char* format, const char* const* args, std::size_t count);
// A question on standard error, left open for the answer on the same line;
// ReportPromptEnd ends that line (an answer typed without echo ends none).
void ReportPrompt(const char* format, const char* arg = nullptr);
void ReportPromptEnd();
// A line about the launcher's own doing: standard error on the console (so
// standard output carries only the application's output), the event log as
// information in service mode. The text is used as it is, never as a format.
void ReportNotice(const char* text);
// ReportError with several arguments (FormatMessageTextN).
void ReportErrorArgs(const char* format, const char* const* args, std::size_t count);
void ReportError(const char* format, const char* arg = nullptr);
void ReportLastError();
void ReportErrorWithReason(const char* format, const char* arg = nullptr);
void EmitMessage(MessageKind kind, const char* text);

// The messages a windowed launcher collected, in one message box titled with
// the product's name (an error icon when one of them is an error). Called
// where the launcher ends the process (the end of main, its exit after a
// failed start, the VM's exit hook), while the process is still whole; the
// C runtime's exit calls it too, for any other way out. Nothing is shown when
// no message was collected or when no one could see the box (a window station
// that is not visible), so a run without a display never waits for a button
// nobody can press.
void ShowCollectedMessages();

// The error-report switch (on at start).
void SetErrorReportSwitch(bool on);
bool ErrorReportSwitch();

// The service's event source. Reports and deregistration are kept apart by a
// lock, so a report never uses a released handle.
void SetEventSource(plat::Handle source);
void CloseEventSource();  // deregisters and clears
// Writes one event under the lock; dropped when there is no source.
void WriteEvent(MessageKind kind, const char* text);

}  // namespace kv
