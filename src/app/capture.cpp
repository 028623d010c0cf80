#include "app/capture.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "report/report.h"
#include "report/trace.h"
#include "state/run.h"

namespace kv {
namespace {

// The pipe and its reader. Guarded by PipeLock(), which FinishOutputCapture
// holds while it waits for the reader; the reader never takes it.
struct PipeState {
    plat::Handle pipe = nullptr;
    plat::Handle reader = nullptr;
    plat::Handle finish = nullptr;
    char name[512] = {};
};
PipeState g_pipe;

plat::Lock& PipeLock() {
    alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
    static plat::Lock* lock = new (storage) plat::Lock();
    return *lock;
}

struct ReaderArgs {
    plat::Handle pipe;
    plat::Handle finish;
};
ReaderArgs g_readerArgs;

void ReaderThread(void* arg) {
    const ReaderArgs* args = static_cast<const ReaderArgs*>(arg);
    RunCaptureReader(args->pipe, args->finish);
}

}  // namespace

// ---- Line assembly ----

void LineAssembler::Commit(std::size_t n) {
    if (n > FreeCount()) n = FreeCount();
    count += n;
    std::size_t start = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (buffer[i] == '\n') {
            sink(buffer + start, i + 1 - start);
            start = i + 1;
        }
    }
    if (start > 0) {
        std::memmove(buffer, buffer + start, count - start);
        count -= start;
    }
    if (count == kAssemblyCapacity) {  // a full buffer without a newline
        sink(buffer, count);
        count = 0;
    }
}

void LineAssembler::Feed(const char* data, std::size_t n) {
    while (n > 0) {
        std::size_t take = n < FreeCount() ? n : FreeCount();
        std::memcpy(FreeSpace(), data, take);
        Commit(take);
        data += take;
        n -= take;
    }
}

// ---- The reader ----

void RunCaptureReader(plat::Handle pipe, plat::Handle finish) {
    LineAssembler assembler;
    for (;;) {
        uint32_t got = 0;
        plat::PipeRead result = plat::ReadCapturePipe(pipe, finish, assembler.FreeSpace(),
                                                      static_cast<uint32_t>(assembler.FreeCount()), &got);
        if (result == plat::PipeRead::Data) {
            if (got == 0) break;  // an empty read ends the reader quietly
            assembler.Commit(got);
            continue;
        }
        // Closed, Error or Finished: the reader ends; a partial line is
        // dropped. Nothing captured at all is worth a word.
        if (CapturedOutputEmpty()) ReportErrorWithReason(kCaptureFailedMessage);
        break;
    }
}

// ---- The pipe ----

bool OpenCapturePipe() {
    SetCaptureFinisher(FinishOutputCapture);
    plat::LockGuard guard(PipeLock());
    if (g_pipe.pipe != nullptr) return true;
    plat::CapturePipeName(g_pipe.name, sizeof g_pipe.name, plat::CurrentProcessId());
    g_pipe.name[sizeof g_pipe.name - 1] = '\0';
    if (g_pipe.name[0] == '\0') return false;
    g_pipe.pipe = plat::CreateCapturePipe(g_pipe.name);
    if (g_pipe.pipe == nullptr) {
        // Another process made the name first: whatever it reads or writes
        // there is not the capture. Said like a capture that got nothing.
        const uint32_t reason = plat::LastError();
        if (reason == plat::kErrorAccessDenied || reason == plat::kErrorPipeBusy) {
            KV_TRACE("capture pipe %s: held by another process", g_pipe.name);
            ReportErrorWithReason(kCaptureFailedMessage);
        }
        return false;
    }
    return true;
}

bool StartCaptureReader() {
    plat::LockGuard guard(PipeLock());
    if (g_pipe.pipe == nullptr) return false;
    if (g_pipe.reader != nullptr) return true;
    plat::Handle finish = plat::CreateAutoResetEvent();
    if (finish == nullptr) return false;
    g_readerArgs.pipe = g_pipe.pipe;
    g_readerArgs.finish = finish;
    plat::Handle reader = plat::StartThread(ReaderThread, &g_readerArgs);
    if (reader == nullptr) {
        plat::CloseHandleOf(finish);
        return false;
    }
    g_pipe.finish = finish;
    g_pipe.reader = reader;
    return true;
}

bool FinishOutputCapture() {
    plat::LockGuard guard(PipeLock());
    if (g_pipe.pipe == nullptr) return true;
    bool readerGone = true;
    if (g_pipe.reader != nullptr) {
        // Signal again on each round: an auto-reset event may have been
        // consumed by a read that then returned data still to be drained.
        readerGone = false;
        for (uint32_t waited = 0; waited < kCaptureReaderJoinMs && !readerGone; waited += 50) {
            plat::SignalEvent(g_pipe.finish);
            readerGone = plat::JoinThread(g_pipe.reader, 50);
        }
    }
    if (readerGone) {
        if (g_pipe.reader != nullptr) plat::CloseHandleOf(g_pipe.reader);
        if (g_pipe.finish != nullptr) plat::CloseHandleOf(g_pipe.finish);
        plat::CloseCapturePipe(g_pipe.pipe);
    }
    // A reader that did not end in time still uses the pipe and the event:
    // they are left to it (and to the process's end), never closed under it.
    g_pipe.pipe = nullptr;
    g_pipe.reader = nullptr;
    g_pipe.finish = nullptr;
    return readerGone;
}

// Without a reader this only closes the pipe; should one run, it is ended
// first like any other finish.
void CloseCapturePipeDirect() { (void)FinishOutputCapture(); }

const char* CapturePipeNameText() { return g_pipe.name; }

bool CapturePipeOpen() {
    plat::LockGuard guard(PipeLock());
    return g_pipe.pipe != nullptr;
}

}  // namespace kv
