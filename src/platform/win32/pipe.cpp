// The capture pipe: the server end of a named pipe that the Java side opens
// by name and writes to; one reader thread drains it.
//
// Every read is overlapped and is settled (completed or cancelled) before
// ReadCapturePipe returns, so no I/O ever stays outstanding on a caller's
// buffer. While a read is pending the reader waits for either the read or the
// `finish` event; closing or flushing the handle from another thread is not
// relied on to wake a blocked read (it does not, reliably, on every system).
//
// Once `finish` has been seen (it may be an auto-reset event, so the pipe
// remembers it), the pipe drains at most what PeekNamedPipe reported as
// available at that moment, without ever waiting for more, and then answers
// Finished on every call.
#include <cstdlib>

#include "platform/win32/win32_internal.h"

namespace plat {

namespace {

struct CapturePipe {
    HANDLE pipe;
    HANDLE ioEvent;  // manual-reset, owned by the one OVERLAPPED below
    OVERLAPPED overlapped;
    bool finishing;      // `finish` has been seen
    bool drainMeasured;  // drainLeft holds the amount to drain
    DWORD drainLeft;
};

CapturePipe* FromHandle(Handle h) { return static_cast<CapturePipe*>(h); }

// CancelIoEx exists from Vista on. The launcher still loads on older
// systems, where CancelIo does the same job: the read to cancel was always
// issued by the calling thread.
using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);

void CancelRead(CapturePipe* p) {
    static CancelIoExFn cancelEx = [] {
        HMODULE kernel = ::GetModuleHandleW(L"KERNEL32.DLL");
        FARPROC proc = kernel ? ::GetProcAddress(kernel, "CancelIoEx") : nullptr;
        return reinterpret_cast<CancelIoExFn>(reinterpret_cast<void*>(proc));
    }();
    if (cancelEx) cancelEx(p->pipe, &p->overlapped);
    else ::CancelIo(p->pipe);
}

void PrepareOverlapped(CapturePipe* p) {
    ::ResetEvent(p->ioEvent);
    std::memset(&p->overlapped, 0, sizeof p->overlapped);
    p->overlapped.hEvent = p->ioEvent;
}

bool FinishSignalled(CapturePipe* p, HANDLE finish) {
    if (!p->finishing && finish && ::WaitForSingleObject(finish, 0) == WAIT_OBJECT_0) p->finishing = true;
    return p->finishing;
}

enum class Outcome { Done, Finish, Failed };

// Waits for the pending operation on p->overlapped or for `finish`. On
// Finish the operation has been cancelled; either way the caller settles it
// with GetOverlappedResult(..., TRUE), which then returns at once.
Outcome WaitPending(CapturePipe* p, HANDLE finish) {
    HANDLE handles[2] = {p->ioEvent, finish};
    DWORD count = finish ? 2 : 1;
    // The I/O event comes first: when both are signalled, data wins.
    DWORD w = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) return Outcome::Done;
    if (w == WAIT_OBJECT_0 + 1) {
        p->finishing = true;
        CancelRead(p);
        return Outcome::Finish;
    }
    DWORD err = ::GetLastError();
    CancelRead(p);
    DWORD ignored;
    ::GetOverlappedResult(p->pipe, &p->overlapped, &ignored, TRUE);
    ::SetLastError(err);
    return Outcome::Failed;
}

// One overlapped ReadFile. Returns true with *got (possibly 0) when it
// completed; false with the error in *err. *outcome tells whether `finish`
// ended the wait (the read was then cancelled, but may still have data).
bool ReadOnce(CapturePipe* p, HANDLE finish, char* buf, DWORD cap, DWORD* got, DWORD* err, Outcome* outcome) {
    PrepareOverlapped(p);
    *got = 0;
    *err = 0;
    *outcome = Outcome::Done;
    if (!::ReadFile(p->pipe, buf, cap, nullptr, &p->overlapped)) {
        DWORD e = ::GetLastError();
        if (e != ERROR_IO_PENDING) {
            *err = e;
            return false;
        }
        *outcome = WaitPending(p, finish);
        if (*outcome == Outcome::Failed) {
            *err = ::GetLastError();
            return false;
        }
    }
    if (!::GetOverlappedResult(p->pipe, &p->overlapped, got, TRUE)) {
        *err = ::GetLastError();
        *got = 0;
        return false;
    }
    return true;
}

// After `finish`: hand out what was waiting in the pipe when it was seen,
// never waiting for more.
PipeRead Drain(CapturePipe* p, char* buf, uint32_t cap, uint32_t* got) {
    if (!p->drainMeasured) {
        p->drainMeasured = true;
        DWORD available = 0;
        if (!::PeekNamedPipe(p->pipe, nullptr, 0, nullptr, &available, nullptr)) available = 0;
        p->drainLeft = available;
    }
    if (p->drainLeft == 0) return PipeRead::Finished;
    DWORD want = p->drainLeft < cap ? p->drainLeft : cap;
    PrepareOverlapped(p);
    DWORD n = 0;
    if (!::ReadFile(p->pipe, buf, want, nullptr, &p->overlapped)) {
        if (::GetLastError() != ERROR_IO_PENDING) {
            p->drainLeft = 0;
            return PipeRead::Finished;
        }
        // The data was reported as there; should the read still wait, it is
        // cancelled rather than waited for.
        if (::WaitForSingleObject(p->ioEvent, 0) != WAIT_OBJECT_0) CancelRead(p);
    }
    if (!::GetOverlappedResult(p->pipe, &p->overlapped, &n, TRUE) || n == 0) {
        p->drainLeft = 0;
        return PipeRead::Finished;
    }
    p->drainLeft = n < p->drainLeft ? p->drainLeft - n : 0;
    *got = n;
    return PipeRead::Data;
}

bool IsClosedError(DWORD err) { return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED; }

// No client has opened the pipe yet: wait for one, or for `finish`.
// Answers Data to mean "connected, read again".
PipeRead WaitForClient(CapturePipe* p, HANDLE finish, char* buf, uint32_t cap, uint32_t* got) {
    PrepareOverlapped(p);
    if (!::ConnectNamedPipe(p->pipe, &p->overlapped)) {
        DWORD e = ::GetLastError();
        if (e == ERROR_PIPE_CONNECTED) return PipeRead::Data;
        // The client came and went before it was seen; what it wrote (if
        // anything) is still read, then the read reports the broken pipe.
        if (e == ERROR_NO_DATA) return PipeRead::Data;
        if (e != ERROR_IO_PENDING) {
            ::SetLastError(e);
            return PipeRead::Error;
        }
        Outcome outcome = WaitPending(p, finish);
        if (outcome == Outcome::Failed) return PipeRead::Error;
        DWORD ignored;
        BOOL connected = ::GetOverlappedResult(p->pipe, &p->overlapped, &ignored, TRUE);
        if (outcome == Outcome::Finish) return Drain(p, buf, cap, got);
        if (!connected) {
            DWORD err = ::GetLastError();
            if (err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA) return PipeRead::Data;
            ::SetLastError(err);
            return PipeRead::Error;
        }
    }
    return PipeRead::Data;
}

}  // namespace

void CapturePipeName(char* buf, uint32_t cap, unsigned long pid) {
    win32::TextOut out(buf, cap);
    out.Add("\\\\.\\pipe\\").AddUnsigned(pid);
    if (!out.ok && cap > 0) buf[0] = '\0';
}

Handle CreateCapturePipe(const char* name) {
    // The one instance of the name, this account's alone: another process
    // that made the name first, or that would open or add to it later, gets
    // neither the Java side's output nor a way to write into the capture.
    win32::OwnSecurity security(win32::OwnSecurity::Scope::Pipe);
    if (!security.ok()) return nullptr;
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    win32::WideText wide(name);
    if (!wide.ok()) return nullptr;
    HANDLE pipe = ::CreateNamedPipeW(wide.get(), openMode, pipeMode | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 0, 0,
                                     security.attributes());
    // Before Vista the flag is unknown (ERROR_INVALID_PARAMETER); the DACL
    // still keeps other accounts out.
    if (pipe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_PARAMETER)
        pipe = ::CreateNamedPipeW(wide.get(), openMode, pipeMode, 1, 0, 0, 0, security.attributes());
    if (pipe == INVALID_HANDLE_VALUE) return nullptr;
    // Not every system refuses the first-instance flag when the name exists
    // (Wine makes a second instance of another process's pipe): the pipe is
    // kept only when it is the name's one instance.
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) || instances != 1) {
        ::CloseHandle(pipe);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    HANDLE ioEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* p = static_cast<CapturePipe*>(std::calloc(1, sizeof(CapturePipe)));
    if (!ioEvent || !p) {
        DWORD err = ioEvent ? static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY) : ::GetLastError();
        if (ioEvent) ::CloseHandle(ioEvent);
        std::free(p);
        ::CloseHandle(pipe);
        ::SetLastError(err);
        return nullptr;
    }
    p->pipe = pipe;
    p->ioEvent = ioEvent;
    return p;
}

PipeRead ReadCapturePipe(Handle pipe, Handle finish, char* buf, uint32_t cap, uint32_t* got) {
    *got = 0;
    CapturePipe* p = FromHandle(pipe);
    if (!p || cap == 0) {
        ::SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return PipeRead::Error;
    }
    HANDLE finishEvent = static_cast<HANDLE>(finish);
    // Rounds spent waiting for a client are bounded, so that a client which
    // keeps coming and going without writing cannot keep the reader spinning.
    int listening = 0;
    for (;;) {
        if (FinishSignalled(p, finishEvent)) return Drain(p, buf, cap, got);
        DWORD n = 0, err = 0;
        Outcome outcome;
        bool ok = ReadOnce(p, finishEvent, buf, cap, &n, &err, &outcome);
        if (ok && n > 0) {
            *got = n;
            return PipeRead::Data;
        }
        if (outcome == Outcome::Finish) return Drain(p, buf, cap, got);
        if (ok) continue;  // a zero-length write: nothing to hand out yet
        if (IsClosedError(err)) return PipeRead::Closed;
        if (err == ERROR_PIPE_LISTENING) {
            if (++listening > 4) return PipeRead::Closed;
            PipeRead r = WaitForClient(p, finishEvent, buf, cap, got);
            if (r != PipeRead::Data || *got > 0) return r;
            continue;
        }
        ::SetLastError(err);
        return PipeRead::Error;
    }
}

void CloseCapturePipe(Handle pipe) {
    CapturePipe* p = FromHandle(pipe);
    if (!p) return;
    // Every read was settled before its call returned: nothing is pending.
    ::CloseHandle(p->pipe);
    ::CloseHandle(p->ioEvent);
    std::free(p);
}

}  // namespace plat
