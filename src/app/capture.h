// Output capture (service mode): the capture pipe that the Java standard
// streams are pointed at, and the reader thread that drains it line by line
// into the capture buffer (report/capture_buffer.h).
//
// Ending the reader: it reads with plat::ReadCapturePipe, which waits for data,
// for the writer to go, or for the finish event. FinishOutputCapture signals
// that event and waits (bounded) for the reader, which has by then drained
// everything written before the finish; only then is the pipe closed. Closing
// a pipe under a blocked read is never relied on to wake the reader.
#pragma once
#include <cstddef>

#include "platform/platform.h"
#include "report/capture_buffer.h"

namespace kv {

constexpr std::size_t kAssemblyCapacity = 1024;     // the reader's line buffer
constexpr uint32_t kCaptureReaderJoinMs = 5000;     // FinishOutputCapture's wait

// What a capture that got nothing says: the reader that ends with nothing
// captured, and a pipe name that another process holds already.
constexpr const char* kCaptureFailedMessage = "Internal error RC0000050";

// Forms the pipe name from the process id and creates the server end. True
// when the pipe exists (also when it already did). False when it cannot be
// made; when another process holds the name (the system answers access
// denied or pipe busy), kCaptureFailedMessage is reported with that reason,
// and the capture stays off as for any other failure.
bool OpenCapturePipe();
// Starts the reader thread on the open pipe; false when there is no pipe or
// the thread (or its finish event) cannot be created.
bool StartCaptureReader();
// Ends the capture: the reader drains what was written before this call and
// ends, then the pipe is closed and becomes none. Nothing when there is no
// pipe. Safe from several threads: later callers wait for the first. False
// only when the reader did not end within kCaptureReaderJoinMs; the pipe is
// then left to it (never closed under a running read) and still becomes none.
bool FinishOutputCapture();
// Closes the pipe when Java could not open it (no reader runs then).
void CloseCapturePipeDirect();
const char* CapturePipeNameText();
bool CapturePipeOpen();

// The reader's line assembly: bytes arrive in arbitrary pieces; each complete
// line (newline included) goes to the sink as one piece; a full buffer
// without a newline goes whole. What is left at the end is a partial line
// and is dropped by its owner.
struct LineAssembler {
    using Sink = bool (*)(const char* text, std::size_t n);

    char buffer[kAssemblyCapacity];
    std::size_t count = 0;
    Sink sink = AppendCapturedOutput;

    // Space where the next read may put its bytes, and how much of it.
    char* FreeSpace() { return buffer + count; }
    std::size_t FreeCount() const { return kAssemblyCapacity - count; }
    // Takes n bytes that a read put at FreeSpace() (n <= FreeCount()).
    void Commit(std::size_t n);
    // Copies data in (in as many pieces as needed) and commits it.
    void Feed(const char* data, std::size_t n);
};

// The reader thread's loop over a pipe (exposed for tests): reads until the
// pipe is closed, fails or finish is signalled, assembling lines into the
// capture buffer; reports "Internal error RC0000050" when it ends with
// nothing captured.
void RunCaptureReader(plat::Handle pipe, plat::Handle finish);

}  // namespace kv
