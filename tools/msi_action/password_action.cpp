// kelvora-msi-password.dll: the deferred custom action of an MSI whose
// service runs as a named account. Windows Installer hands a deferred action
// nothing but its CustomActionData, and an EXE action not even that (only
// its command line, which every administrator's process listing shows): so
// this DLL action reads the data and starts the launcher's install switch
// with the password in the one variable the launcher reads it from
// (service-password-env), set in the new process's own environment block
// only. The launcher takes the variable out of its environment as it reads
// it; every copy here is overwritten before the action returns.
//
// CustomActionData: "<launcher path>|<variable>|<install arguments>|<password>"
// (the first three hold no '|'; the password is the rest, whatever it holds).
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <cstring>
#include <cwchar>

namespace {

void Wipe(void* data, std::size_t bytes) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) p[i] = 0;
}

wchar_t* Allocate(std::size_t units) {
    return static_cast<wchar_t*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, units * sizeof(wchar_t)));
}

void Free(wchar_t* p, std::size_t units) {
    if (p == nullptr) return;
    Wipe(p, units * sizeof(wchar_t));
    ::HeapFree(::GetProcessHeap(), 0, p);
}

// The environment of this process with NAME=VALUE added (an existing NAME
// left out): a block for CreateProcessW, `units` long.
wchar_t* EnvironmentWith(const wchar_t* name, const wchar_t* value, std::size_t* units) {
    wchar_t* current = ::GetEnvironmentStringsW();
    if (current == nullptr) return nullptr;
    std::size_t length = 0;
    while (current[length] != L'\0' || current[length + 1] != L'\0') ++length;
    length += 2;
    const std::size_t nameLength = std::wcslen(name), valueLength = std::wcslen(value);
    *units = length + nameLength + valueLength + 2;
    wchar_t* block = Allocate(*units);
    if (block == nullptr) {
        ::FreeEnvironmentStringsW(current);
        return nullptr;
    }
    std::size_t at = 0;
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        if (_wcsnicmp(entry, name, nameLength) == 0 && entry[nameLength] == L'=') continue;
        const std::size_t n = std::wcslen(entry) + 1;
        std::wmemcpy(block + at, entry, n);
        at += n;
    }
    ::FreeEnvironmentStringsW(current);
    std::wmemcpy(block + at, name, nameLength);
    at += nameLength;
    block[at++] = L'=';
    std::wmemcpy(block + at, value, valueLength);
    at += valueLength;
    block[at++] = L'\0';
    block[at] = L'\0';
    return block;
}

UINT Run(wchar_t* data) {
    wchar_t* fields[4] = {data, nullptr, nullptr, nullptr};
    wchar_t* p = data;
    for (int i = 1; i < 4; ++i) {
        p = std::wcschr(p, L'|');
        if (p == nullptr) return ERROR_INSTALL_FAILURE;
        *p++ = L'\0';
        fields[i] = p;
    }
    const wchar_t* path = fields[0];
    const wchar_t* variable = fields[1];
    const wchar_t* arguments = fields[2];
    const wchar_t* password = fields[3];
    if (path[0] == L'\0' || variable[0] == L'\0') return ERROR_INSTALL_FAILURE;
    const std::size_t lineUnits = std::wcslen(path) + std::wcslen(arguments) + 4;
    wchar_t* line = Allocate(lineUnits);
    if (line == nullptr) return ERROR_INSTALL_FAILURE;
    line[0] = L'"';
    std::wcscat(line, path);
    std::wcscat(line, L"\" ");
    std::wcscat(line, arguments);
    std::size_t blockUnits = 0;
    wchar_t* block = EnvironmentWith(variable, password, &blockUnits);
    UINT result = ERROR_INSTALL_FAILURE;
    if (block != nullptr) {
        STARTUPINFOW si;
        std::memset(&si, 0, sizeof si);
        si.cb = sizeof si;
        PROCESS_INFORMATION pi;
        if (::CreateProcessW(path, line, nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block,
                             nullptr, &si, &pi)) {
            Free(block, blockUnits);
            block = nullptr;
            ::WaitForSingleObject(pi.hProcess, INFINITE);
            DWORD code = 1;
            ::GetExitCodeProcess(pi.hProcess, &code);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
            if (code == 0) result = ERROR_SUCCESS;
        }
    }
    Free(block, blockUnits);
    Free(line, lineUnits);
    return result;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall KvInstallServiceWithPassword(MSIHANDLE install) {
    DWORD size = 0;
    wchar_t empty[1] = {L'\0'};
    UINT r = ::MsiGetPropertyW(install, L"CustomActionData", empty, &size);
    if (r != ERROR_MORE_DATA && r != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
    const std::size_t units = static_cast<std::size_t>(size) + 1;
    wchar_t* data = Allocate(units);
    if (data == nullptr) return ERROR_INSTALL_FAILURE;
    DWORD room = static_cast<DWORD>(units);
    r = ::MsiGetPropertyW(install, L"CustomActionData", data, &room);
    const UINT result = r == ERROR_SUCCESS ? Run(data) : ERROR_INSTALL_FAILURE;
    Free(data, units);
    return result;
}
