// The capture buffer (service mode): the most recent Java output, at most
// 8191 bytes and as far as possible whole lines, kept for the failure report.
//
// Two producers: the VM's "vfprintf" hook (AppendCapturedOutput directly) and
// the capture reader thread (app/capture), which drains the capture pipe that
// the Java standard streams are pointed at. One consumer: ReportFailure, which
// first finishes the capture and then takes the text.
//
// The buffer's lock is created on first use and never destroyed, so appends
// and reads are safe whether or not InitCaptureLock ran, and also while the
// process is exiting.
#pragma once
#include <cstddef>
#include <cstdint>

namespace kv {

constexpr std::size_t kCaptureCapacity = 8192;      // text + terminator

// Creates the capture buffer lock (idempotent).
void InitCaptureLock();
// Appends n bytes (1..8191; a longer text keeps its last 8191 bytes), first
// dropping whole lines from the front when they would not fit. In service
// mode the appended bytes are also written verbatim to stderr, inside the
// lock. Always true.
bool AppendCapturedOutput(const char* text, std::size_t n);
void ClearCapturedOutput();
// Copies the captured text (under the lock) into out, zero-terminated, at
// most cap - 1 bytes; returns the length copied.
std::size_t ReadCapturedOutput(char* out, std::size_t cap);
// As ReadCapturedOutput, and empties the buffer in the same locked step, so
// nothing appended between reading and clearing is lost.
std::size_t TakeCapturedOutput(char* out, std::size_t cap);
// True when the buffer holds no text (its first byte is the terminator).
bool CapturedOutputEmpty();

// The capture reader lives above this module (it owns a pipe and a thread);
// it registers how to end it, so the failure report can let everything the
// Java side wrote reach the buffer before it takes the text.
using CaptureFinisher = bool (*)();
void SetCaptureFinisher(CaptureFinisher finisher);
// Ends the capture through the registered finisher; nothing when none is set.
void FinishCapture();

}  // namespace kv
