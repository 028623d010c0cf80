// Shared pieces of the Linux side of the platform seam: error codes, path
// translation, the per-user runtime directory and the objects behind the
// opaque handles.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace plat::posix {

// Win32-like codes with no errno behind them.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorModNotFound = 126;
constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorEnvVarNotFound = 203;
// Any other errno is kept as kErrnoBase | errno; bit 29 marks codes that are
// not the system's own, so they never collide with a Win32 code.
constexpr uint32_t kErrnoBase = 0x20000000u;

// Sets LastError from an errno value.
void SetErrnoError(int err);
// Keeps the dynamic loader's last message for SystemErrorText.
void SetLoaderError(uint32_t code, const char* text);

// A path argument in Linux form: every '\' becomes '/'. ok() is false (and
// LastError set) when the path is null or longer than PATH_MAX - 1.
class NativePath {
public:
    explicit NativePath(const char* path);
    NativePath(const NativePath&) = delete;
    NativePath& operator=(const NativePath&) = delete;
    bool ok() const { return ok_; }
    const char* c_str() const { return buf_; }

private:
    char buf_[PATH_MAX];
    bool ok_ = false;
};

// The user's private directory with a trailing '/': $XDG_RUNTIME_DIR/kelvora/
// when that runtime directory is usable, else kelvora/ in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache, created mode 0700 when missing; never a name in
// a shared folder that another user could take first). Created
// with mode 0700; 0 when it cannot be made or is not a directory of ours with
// mode 0700, or when it does not fit in cap (the text then is "").
uint32_t UserRuntimeDir(char* buf, uint32_t cap);
// kelvora/ in the user's cache folder alone, by the same rules: the place for
// what may be large or must outlive the session (the embedded archive's
// folders), which a RAM-backed runtime directory removed at logout is not.
// Both fall back to kelvora-<uid>/ in the shared temporary folder ($TMPDIR,
// else /tmp; one owned by root or us, sticky or writable by us alone) when
// the user has no usable home (nobody, cron, HOME unset), made and judged
// by the same rules. UserCacheDir answers 0 with the folder it could not use
// in buf (when it fits) and LastError saying why.
uint32_t UserCacheDir(char* buf, uint32_t cap);

// What an opaque Handle points at (files, threads, events, capture pipes).
enum class Kind : uint32_t { File = 0x4b564601, Thread, Event, Pipe };
struct Object {
    explicit Object(Kind k) : kind(k) {}
    Kind kind;
};
inline Object* AsObject(Handle h) { return static_cast<Object*>(h); }

// The descriptor of an event handle (readable while the event is signalled),
// -1 when h is not an event.
int EventDescriptor(Handle event);
// Consumes the event's signal when it is set, without waiting.
bool TryConsumeEvent(Handle event);

void CloseFileObject(Object* o);
void CloseEventObject(Object* o);
void ReleaseThreadObject(Object* o);
void ClosePipeObject(Object* o);

// Milliseconds on the monotonic clock.
uint64_t MonotonicMs();
// Milliseconds left of a wait that started at `start`; kInfinite stays.
int PollTimeout(uint32_t ms, uint64_t start);

// Where bytes of the embedded archive lie in this executable's file: an
// open descriptor of it and the offset of data. False when data does not
// point into the archive's mapping.
bool OwnFileOffset(const unsigned char* data, uint64_t size, int* fd, uint64_t* offset);

}  // namespace plat::posix
