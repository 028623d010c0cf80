// The embedded archive: its files are written into the extraction directory
// unless a current copy is there, appended to the class path, and deleted
// after the run by a second copy of the launcher in remover mode.
//
// The archive is checked whole before anything is written: an entry that
// does not fit in the resource, a negative count, an unsafe or overlong name
// or a path too long for the buffers stops the step with "Internal error
// RC000007", writes nothing and leaves the class path as configured.
#include "archive/extract.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/archive_format.h"
#include "common/string_builder.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/run.h"
#include "state/settings.h"

namespace kv {
namespace {

constexpr const char* kFileSizeMessage = "Internal error RC000006";
constexpr uint32_t kRemoverWaitMs = 30000;
// Win32 error codes that give the corrupt-archive report a fitting reason.
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorNameTooLong = 206;

enum class Formed { Ok, NoTempPath, TooLong };

// The extraction directory for a location: `base` itself (0), a
// sub-directory of `base` named by the stored main class (1), or one of the
// same name in the temporary directory (any other value).
Formed FormDirectory(int location, const char* base, const char* stored, char* out, std::size_t cap) {
    std::size_t used;
    if (location == 0) {
        used = static_cast<std::size_t>(std::snprintf(out, cap, "%s", base));
    } else if (location == 1) {
        used = static_cast<std::size_t>(std::snprintf(out, cap, "%s%c%s", base, plat::kPathSeparator, stored));
    } else {
        char temp[261];
        const uint32_t length = plat::GetTempDir(temp, sizeof temp);
        if (length == 0) return Formed::NoTempPath;
        if (length >= sizeof temp) return Formed::TooLong;
        used = static_cast<std::size_t>(std::snprintf(out, cap, "%s%s", temp, stored));
    }
    return used < cap ? Formed::Ok : Formed::TooLong;
}

// "directory\name" in a 272-byte buffer; false when it would not fit.
bool FormPath(const char* directory, const ArchiveEntry& entry, char (&path)[272]) {
    if (std::strlen(directory) + 1 + entry.nameLength > sizeof path - 1) return false;
    std::snprintf(path, sizeof path, "%s%c%s", directory, plat::kPathSeparator, entry.name);
    return true;
}

void ReportCorrupt(uint32_t reason) {
    plat::SetLastError(reason);
    ReportErrorWithReason(kArchiveCorruptMessage);
}

// Every entry readable, safe to write and with a path that fits.
bool CheckArchive(const unsigned char* blob, uint32_t size, const char* directory) {
    ArchiveReader reader(blob, size);
    if (!reader.ok() || reader.count() < 0) {
        ReportCorrupt(kErrorInvalidData);
        return false;
    }
    ArchiveEntry entry;
    char path[272];
    for (;;) {
        const ArchiveReader::Next next = reader.next(&entry);
        if (next == ArchiveReader::Next::End) return true;
        if (next == ArchiveReader::Next::Corrupt || !IsSafeArchiveName(entry.name, entry.nameLength)) {
            ReportCorrupt(kErrorInvalidData);
            return false;
        }
        if (!FormPath(directory, entry, path)) {
            ReportCorrupt(kErrorNameTooLong);
            return false;
        }
    }
}

enum class Written { Ok, Failed };

// One entry: rewritten unless a copy of the same size and last-write time
// is there; a file that cannot be created but exists is taken as present.
Written WriteEntry(const ArchiveEntry& entry, const char* path) {
    {
        plat::File existing = plat::OpenForRead(path);
        if (existing.valid()) {
            uint32_t size = 0;
            if (!plat::GetSize(existing, &size)) {
                ReportErrorWithReason(kFileSizeMessage);
            } else {
                uint64_t time = 0;
                if (size == entry.length && plat::GetWriteTime(existing, &time) &&
                    plat::CompareFileTimes(time, entry.fileTime) == 0) {
                    KV_TRACE("embedded file %s: kept (same size and time)", path);
                    return Written::Ok;
                }
            }
        }
    }
    plat::File file = plat::CreateForWrite(path);
    if (!file.valid()) {
        if (plat::FileAttributes(path) != plat::kInvalidAttributes) {
            KV_TRACE("embedded file %s: kept (it cannot be rewritten)", path);
            return Written::Ok;
        }
        ReportErrorWithReason(SettingText(kMsgFileWrite), path);
        return Written::Failed;
    }
    uint32_t written = 0;
    if (!plat::WriteOnce(file, entry.data, entry.length, &written) || written != entry.length) {
        ReportErrorWithReason(SettingText(kMsgFileWrite), path);
        return Written::Failed;
    }
    if (!plat::SetWriteTime(file, entry.fileTime)) {
        ReportErrorWithReason(SettingText(kMsgFileWrite), path);
        return Written::Failed;
    }
    KV_TRACE("embedded file %s: written", path);
    return Written::Ok;
}

// The configured class path, exactly one ';', the written paths; no ';' at
// the end, and none at the start when nothing was configured.
void JoinClassPath(const char* list) {
    if (!*list) return;
    StringBuilder joined;
    const char* configured = SettingText(kClassPath);
    std::size_t keep = std::strlen(configured);
    while (keep > 0 && configured[keep - 1] == ';') --keep;
    if (keep > 0) {
        joined.Append(configured, keep);
        joined.Append(';');
    }
    joined.Append(list);
    while (joined.length > 0 && joined.buffer[joined.length - 1] == ';') joined.RemoveLast();
    ReplaceSettingText(kClassPath, joined.c_str());
}

bool IsConfiguredSwitch(const char* argument, unsigned id) {
    const char* value = SettingText(id);
    return *value && std::strcmp(argument, value) == 0;
}

}  // namespace

void ExtractArchive() {
    // Installing or removing the service never writes files.
    const char* first = FirstArgument();
    if (first && (IsConfiguredSwitch(first, kInstallSwitch) || IsConfiguredSwitch(first, kUninstallSwitch)))
        return;
    const unsigned char* blob = nullptr;
    uint32_t size = 0;
    if (!plat::FindArchiveResource(&blob, &size)) return;
    ExtractArchiveFrom(blob, size);
}

void ExtractArchiveFrom(const unsigned char* blob, uint32_t size) {
    SetExtraction(nullptr, 0);
    if (!blob || size <= 1) return;  // the shipped archive is one zero byte

    char directory[261];
    const Formed formed =
        FormDirectory(SettingNumber(kExtractLocation), ".", MainClassStored(), directory, sizeof directory);
    if (formed == Formed::NoTempPath) {
        ArchiveReader reader(blob, size);
        if (reader.ok() && reader.count() > 0) SetExtraction(nullptr, reader.count());
        ReportErrorWithReason(SettingText(kMsgFileAccess), "TEMP_PATH");
        return;
    }
    if (formed == Formed::TooLong) {
        ReportCorrupt(kErrorNameTooLong);
        return;
    }
    if (!CheckArchive(blob, size, directory)) return;

    ArchiveReader reader(blob, size);
    SetExtraction(directory, reader.count());
    if (SettingNumber(kExtractLocation) != 0) plat::MakeDirectory(directory);

    StringBuilder list;
    ArchiveEntry entry;
    char path[272];
    while (reader.next(&entry) == ArchiveReader::Next::Entry) {
        FormPath(directory, entry, path);  // checked above
        list.Append(path);
        list.Append(';');
        if (WriteEntry(entry, path) == Written::Failed) return;
    }
    JoinClassPath(list.c_str());
}

void StartRemover() {
    char exe[260];
    const uint32_t length = plat::GetExePath(exe, sizeof exe);
    if (length == 0 || length >= sizeof exe) return;
    exe[length] = '\0';
    plat::StartDetachedSelf(exe, kRemoverSwitch, plat::CurrentProcessId());
}

void RunRemover(unsigned long processId) {
    // Process id 0 names no process that could be waited for.
    if (processId != 0) plat::WaitForProcessEnd(processId, kRemoverWaitMs);

    char* locationText = LoadSettingText(kExtractLocation);
    const int location = ParseNumber(locationText);
    std::free(locationText);
    char* stored = LoadSettingText(kMainClass);

    char base[260];
    char directory[261];
    const uint32_t length = plat::GetExePath(base, sizeof base);
    bool ready = length != 0 && length < sizeof base;
    if (ready) {
        base[length] = '\0';
        ready = plat::CutToDirectory(base) &&
                FormDirectory(location, base, stored, directory, sizeof directory) == Formed::Ok;
    }
    std::free(stored);
    if (!ready) return;

    const unsigned char* blob = nullptr;
    uint32_t size = 0;
    if (!plat::FindArchiveResource(&blob, &size) || size <= 1) return;
    RemoveExtractedFiles(blob, size, directory);
}

void RemoveExtractedFiles(const unsigned char* blob, uint32_t size, const char* directory) {
    if (!blob || size <= 1 || !directory) return;
    ArchiveReader reader(blob, size);
    ArchiveEntry entry;
    char path[272];
    // Failures are ignored: a file still in use or already gone stays so.
    while (reader.next(&entry) == ArchiveReader::Next::Entry) {
        if (!IsSafeArchiveName(entry.name, entry.nameLength)) continue;
        if (FormPath(directory, entry, path)) plat::DeletePath(path);
    }
    plat::RemoveDirectoryPath(directory);
}

}  // namespace kv
