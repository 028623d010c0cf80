// The instance channel on Windows: a named pipe whose name carries a digest
// of the user's SID, made with a DACL that lets only this account in and
// with this account as owner; the client takes a pipe only when that owner
// is its own account, so another user's pipe of the same name is never
// written to.
#include <aclapi.h>

#include <cstdlib>

#include "common/fnv1a.h"
#include "platform/win32/win32_internal.h"

namespace plat {

namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;

struct Listener {
    HANDLE pending;  // the instance the next client connects to
    char name[96];
};

void ChannelName(const char* name, char* buf, uint32_t cap) {
    uint64_t hash = kv::kFnv1aOffset;  // over the SID, then the name
    auto mix = [&hash](const unsigned char* p, std::size_t n) { hash = kv::Fnv1a(hash, p, n); };
    unsigned char sidBuf[SECURITY_MAX_SID_SIZE];
    PSID sid = win32::CurrentUserSidOrNull(sidBuf);
    if (sid) mix(static_cast<const unsigned char*>(sid), ::GetLengthSid(sid));
    mix(reinterpret_cast<const unsigned char*>(name), std::strlen(name));
    char digits[17];
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) digits[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
    digits[16] = '\0';
    win32::TextOut(buf, cap).Add("\\\\.\\pipe\\kelvora-instance-").Add(digits);
}

HANDLE MakeInstance(const char* name, bool first) {
    win32::OwnSecurity security(win32::OwnSecurity::Scope::Pipe);
    if (!security.ok()) return INVALID_HANDLE_VALUE;
    const DWORD openMode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    win32::WideText wide(name);
    if (!wide.ok()) return INVALID_HANDLE_VALUE;
    HANDLE pipe = ::CreateNamedPipeW(wide.get(), openMode, pipeMode | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
                                     kPipeBuffer, kPipeBuffer, 0, security.attributes());
    if (pipe == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_INVALID_PARAMETER)
        pipe = ::CreateNamedPipeW(wide.get(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0,
                                  security.attributes());
    return pipe;
}

// Whether the pipe's owner is this account (a pipe another user made first
// under our name is not).
bool OwnedBySelf(HANDLE pipe) {
    unsigned char selfBuf[SECURITY_MAX_SID_SIZE];
    PSID self = win32::CurrentUserSidOrNull(selfBuf);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!self ||
        ::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
            ERROR_SUCCESS)
        return false;
    const bool same = owner && ::EqualSid(owner, self);
    ::LocalFree(sd);
    return same;
}

}  // namespace

Handle OpenInstanceChannel(const char* name) {
    auto* l = static_cast<Listener*>(std::calloc(1, sizeof(Listener)));
    if (!l) return nullptr;
    ChannelName(name, l->name, sizeof l->name);
    l->pending = MakeInstance(l->name, true);
    if (l->pending == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        std::free(l);
        ::SetLastError(err);
        return nullptr;
    }
    // Wine makes another instance of a name another process holds even with
    // the first-instance flag: the channel is kept only when it is the name's
    // one instance.
    DWORD instances = 0;
    if (!::GetNamedPipeHandleStateW(l->pending, nullptr, &instances, nullptr, nullptr, nullptr, 0) || instances != 1) {
        ::CloseHandle(l->pending);
        std::free(l);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return l;
}

Handle AcceptInstanceClient(Handle channel) {
    auto* l = static_cast<Listener*>(channel);
    if (!l || l->pending == INVALID_HANDLE_VALUE) return nullptr;
    if (!::ConnectNamedPipe(l->pending, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) return nullptr;
    HANDLE connected = l->pending;
    // The next instance exists before this one is handed out, so the name is
    // never free for another process to take.
    l->pending = MakeInstance(l->name, false);
    return connected;
}

Handle ConnectInstanceChannel(const char* name, uint32_t ms) {
    char pipeName[96];
    ChannelName(name, pipeName, sizeof pipeName);
    win32::WideText widePipe(pipeName);
    if (!widePipe.ok()) return nullptr;
    const DWORD start = ::GetTickCount();
    for (;;) {
        HANDLE h = ::CreateFileW(widePipe.get(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            if (OwnedBySelf(h)) return h;
            ::CloseHandle(h);
            ::SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        const DWORD err = ::GetLastError();
        if (err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) return nullptr;
        if (::GetTickCount() - start >= ms) return nullptr;
        if (err == ERROR_PIPE_BUSY) ::WaitNamedPipeW(widePipe.get(), 100);
        else ::Sleep(20);
    }
}

bool ChannelWrite(Handle connection, const void* data, uint32_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        if (!::WriteFile(static_cast<HANDLE>(connection), p, size, &written, nullptr) || written == 0) return false;
        p += written;
        size -= written;
    }
    return true;
}

bool ChannelRead(Handle connection, void* data, uint32_t size, uint32_t ms) {
    HANDLE h = static_cast<HANDLE>(connection);
    char* p = static_cast<char*>(data);
    const DWORD start = ::GetTickCount();
    // Waits through PeekNamedPipe, so that a peer that sends part of a
    // message and then nothing cannot hold the reader.
    while (size > 0) {
        DWORD available = 0;
        if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) {
            if (::GetTickCount() - start >= ms) {
                ::SetLastError(WAIT_TIMEOUT);
                return false;
            }
            ::Sleep(10);
            continue;
        }
        DWORD got = 0;
        const DWORD want = available < size ? available : size;
        if (!::ReadFile(h, p, want, &got, nullptr) || got == 0) return false;
        p += got;
        size -= got;
    }
    return true;
}

void CloseChannel(Handle connection) {
    if (connection) ::CloseHandle(static_cast<HANDLE>(connection));
}

void CloseInstanceChannel(Handle channel) {
    auto* l = static_cast<Listener*>(channel);
    if (!l) return;
    if (l->pending != INVALID_HANDLE_VALUE) ::CloseHandle(l->pending);
    std::free(l);
}

}  // namespace plat
