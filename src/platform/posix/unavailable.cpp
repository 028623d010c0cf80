// What Linux has no counterpart for: the registry and the Windows service
// control manager's administration (the service run-time's side is in
// service.cpp). Every call fails with kErrorNotSupported.
#include "platform/posix/posix_internal.h"

namespace plat {
namespace {
// Sets the error and passes the result through, so each function can fail in one return statement
// with the value its own type uses for failure.
template <typename T>
T NotSupported(T result) {
    SetLastError(kErrorNotSupported);
    return result;
}
}  // namespace

// The buffer is emptied first, so a caller that ignores the -1 reads an empty string and not
// leftover bytes.
int RegistryReadString(const char*, const char*, char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    return NotSupported(-1);
}
// The type is spelled out because nullptr alone would make T std::nullptr_t.
Handle RegistryOpenForRead(const char*) { return NotSupported<Handle>(nullptr); }
int RegistryReadStringAt(RegistryRoot, RegistryView, const char*, const char*, char* buf, uint32_t cap) {
    if (buf != nullptr && cap != 0) buf[0] = '\0';
    return NotSupported(-1);
}
Handle RegistryOpenForReadAt(RegistryRoot, RegistryView, const char*) { return NotSupported<Handle>(nullptr); }
bool RegistryEnumSubkey(Handle, uint32_t, char*, uint32_t) { return NotSupported(false); }
// Sets no error, so closing during clean-up keeps the code of the call that failed before; the
// open functions give out no handle that would need releasing.
void RegistryClose(Handle) {}
int RegistryCreateKey(const char*) { return NotSupported(-1); }
int RegistryWriteString(const char*, const char*, const char*) { return NotSupported(-1); }
int RegistryWriteDword(const char*, const char*, uint32_t) { return NotSupported(-1); }

Handle ScmOpen(uint32_t) { return NotSupported<Handle>(nullptr); }
Handle ScmOpenService(Handle, const char*, uint32_t) { return NotSupported<Handle>(nullptr); }
Handle ScmCreateService(Handle, const char*, uint32_t, uint32_t, const char*, const char*, const char*, const char*) {
    return NotSupported<Handle>(nullptr);
}
bool ScmDeleteService(Handle) { return NotSupported(false); }
// The actions are not looked at; Failed is the answer whatever they hold.
ScmConfigResult ScmSetFailureActions(Handle, const ScmFailureActions&) {
    return NotSupported(ScmConfigResult::Failed);
}
ScmConfigResult ScmSetFailureActionsFlag(Handle, bool) { return NotSupported(ScmConfigResult::Failed); }
ScmConfigResult ScmSetDelayedAutoStart(Handle, bool) { return NotSupported(ScmConfigResult::Failed); }
ScmConfigResult ScmSetPreshutdownTimeout(Handle, uint32_t) { return NotSupported(ScmConfigResult::Failed); }
bool ScmStartService(Handle) { return NotSupported(false); }
bool ScmControlService(Handle, uint32_t) { return NotSupported(false); }
// The ServiceStatus is not written, so its fields mean nothing after this false.
bool ScmQueryStatus(Handle, ServiceStatus*) { return NotSupported(false); }
// Like RegistryClose, it leaves the last error as it is.
void ScmClose(Handle) {}


}  // namespace plat
