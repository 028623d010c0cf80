// STUB
#include "app/capture.h"
namespace kv {
void InitCaptureLock() {}
bool AppendCapturedOutput(const char*, std::size_t) { return true; }
void ClearCapturedOutput() {}
std::size_t ReadCapturedOutput(char* out, std::size_t cap) { if (cap) out[0] = 0; return 0; }
bool OpenCapturePipe() { return false; }
bool StartCaptureReader() { return false; }
void FinishOutputCapture() {}
void CloseCapturePipeDirect() {}
const char* CapturePipeNameText() { return ""; }
bool CapturePipeOpen() { return false; }
void LineAssembler::Feed(const char*, std::size_t) {}
}  // namespace kv
