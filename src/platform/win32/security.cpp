// What others could have placed in the launcher's way: folders that must be
// private to this account, the security of what the launcher creates, and
// the search for libraries loaded by name.
#include <aclapi.h>
#include <sddl.h>

#include "platform/integrity_label.h"
#include "platform/win32/win32_internal.h"

namespace plat {

namespace win32 {

namespace {

bool CurrentUserSid(unsigned char (&out)[SECURITY_MAX_SID_SIZE]) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) unsigned char info[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool ok = ::GetTokenInformation(token, TokenUser, info, sizeof info, &size) != FALSE;
    const DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) {
        ::SetLastError(err);
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(info)->User.Sid;
    return ::CopySid(sizeof out, out, sid) != FALSE;
}

// The integrity level of this process's token: its RID, *known false on a
// system before integrity levels (the information class is not known there).
bool CurrentIntegrityLevel(bool* known, uint32_t* rid) {
    *known = false;
    *rid = 0;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    alignas(8) unsigned char info[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
    DWORD size = 0;
    const bool ok = ::GetTokenInformation(token, TokenIntegrityLevel, info, sizeof info, &size) != FALSE;
    const DWORD err = ::GetLastError();
    ::CloseHandle(token);
    if (!ok) {
        if (err == ERROR_INVALID_PARAMETER) return true;
        ::SetLastError(err);
        return false;
    }
    PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(info)->Label.Sid;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count == 0) return true;
    *rid = *::GetSidSubAuthority(sid, count - 1u);
    *known = true;
    return true;
}

}  // namespace

PSID CurrentUserSidOrNull(unsigned char (&buf)[SECURITY_MAX_SID_SIZE]) {
    return CurrentUserSid(buf) ? static_cast<PSID>(buf) : nullptr;
}

OwnSecurity::OwnSecurity(Scope scope) {
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    if (!CurrentUserSid(sid)) return;
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return;
    // P: nothing inherited from the parent. A folder's entries are inherited
    // by what is created inside it (OICI); a pipe's are its own.
    char descriptor[512];
    TextOut out(descriptor, sizeof descriptor);
    if (scope == Scope::Folder) {
        out.Add("D:P(A;OICI;FA;;;").Add(text).Add(")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    } else {
        // The account is the owner too: a client can tell a pipe of its own
        // account from one another account made under the same name. The
        // label keeps the account's processes of a lower integrity level
        // out: an elevated instance takes no starts from non-elevated ones.
        bool known = false;
        uint32_t rid = 0;
        char label[64];
        if (!CurrentIntegrityLevel(&known, &rid) || !plat::IntegrityLabelSddl(known, rid, label, sizeof label)) {
            ::LocalFree(text);
            return;
        }
        out.Add("O:").Add(text).Add("D:P(A;;GA;;;").Add(text).Add(")").Add(label);
    }
    ::LocalFree(text);
    if (!out.ok) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptor, SDDL_REVISION_1, &sd, nullptr)) return;
    descriptor_ = sd;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = sd;
    attributes_.bInheritHandle = FALSE;
}

OwnSecurity::~OwnSecurity() {
    if (descriptor_) ::LocalFree(descriptor_);
}

}  // namespace win32

namespace {

// The owner, this account, SYSTEM, the Administrators, or CREATOR OWNER (an
// entry for whoever creates something inside: this account, here).
bool IsTrustedSid(PSID sid, PSID self) {
    if (!sid || !::IsValidSid(sid)) return false;
    if (self && ::EqualSid(sid, self)) return true;
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerSid);
}

// Rights that let someone put, replace or remove what is in the folder, or
// give themselves those rights.
constexpr ACCESS_MASK kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD |
                                     FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                     GENERIC_ALL | MAXIMUM_ALLOWED;

bool OthersMayWrite(const ACL* dacl, PSID self) {
    if (!dacl) return true;  // no DACL: everyone may do anything
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(dacl), i, &raw)) return true;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(raw);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;  // not understood: not trusted
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        if ((ace->Mask & kWriteRights) == 0) continue;
        if (!IsTrustedSid(const_cast<DWORD*>(&ace->SidStart), self)) return true;
    }
    return false;
}

}  // namespace

HeldFolder::~HeldFolder() { Release(); }

void HeldFolder::Release() {
    if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

bool HeldFolder::Open(const char* path, FolderFacts* facts) {
    Release();
    *facts = FolderFacts{};
    // No FILE_SHARE_DELETE: a rename or delete of the folder (which opens it
    // with DELETE access) fails while this handle is open. The rights asked
    // for are not data rights, so other launchers hold the same folder at
    // the same time.
    win32::WidePath widePath(path);
    if (!widePath.ok()) return false;
    HANDLE h = ::CreateFileW(widePath.get(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(h);
        ::SetLastError(err);
        return false;
    }
    // The path is asked too, now that the handle holds what it names: Wine
    // opens a Linux symbolic link's target even with
    // FILE_FLAG_OPEN_REPARSE_POINT, but shows the link as a reparse point
    // by its path.
    const DWORD byPath = ::GetFileAttributesW(widePath.get());
    facts->isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
                    (byPath != INVALID_FILE_ATTRIBUTES && (byPath & FILE_ATTRIBUTE_REPARSE_POINT) != 0);
    facts->isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts->othersMayWrite = true;
    unsigned char self[SECURITY_MAX_SID_SIZE];
    PSID selfSid = win32::CurrentUserSidOrNull(self);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD err = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &sd);
    // Security that cannot be read is not trusted.
    if (err == ERROR_SUCCESS) {
        facts->ownerTrusted = IsTrustedSid(owner, selfSid);
        facts->othersMayWrite = OthersMayWrite(dacl, selfSid);
        ::LocalFree(sd);
    }
    if (facts->isDirectory && !facts->isLink) handle_ = h;
    else ::CloseHandle(h);
    return true;
}

bool MakePrivateDirectory(const char* path) {
    win32::OwnSecurity security(win32::OwnSecurity::Scope::Folder);
    if (!security.ok()) return false;
    win32::WidePath w(path);
    return w.ok() && ::CreateDirectoryW(w.get(), security.attributes()) != FALSE;
}

bool SetLibraryDirectory(const char* folder) {
    // From XP SP1 on; looked up so that the launcher still starts on
    // systems before it.
    using SetDllDirectoryFn = BOOL(WINAPI*)(LPCWSTR);
    HMODULE kernel = ::GetModuleHandleW(L"KERNEL32.DLL");
    FARPROC proc = kernel ? ::GetProcAddress(kernel, "SetDllDirectoryW") : nullptr;
    if (!proc) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    win32::WideText w(folder);
    return w.ok() && reinterpret_cast<SetDllDirectoryFn>(reinterpret_cast<void*>(proc))(w.get()) != FALSE;
}

}  // namespace plat
