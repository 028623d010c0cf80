#pragma once
#include <cstddef>

#include "platform/platform.h"

namespace kv {

constexpr std::size_t kCaptureCapacity = 8192;

void InitCaptureLock();
bool AppendCapturedOutput(const char* text, std::size_t n);
void ClearCapturedOutput();
// Copies the captured text (under the lock) into out; returns its length.
std::size_t ReadCapturedOutput(char* out, std::size_t cap);

bool OpenCapturePipe();
bool StartCaptureReader();
void FinishOutputCapture();
void CloseCapturePipeDirect();   // when Java could not open it
const char* CapturePipeNameText();
bool CapturePipeOpen();

// The reader's line assembly over any byte source; read returns false at
// the end. Used by the reader thread and by tests.
struct LineAssembler {
    char buffer[1024];
    std::size_t count = 0;
    void Feed(const char* data, std::size_t n);  // appends whole lines
};

}  // namespace kv
