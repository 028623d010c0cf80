// The embedded archive: its files are written into the extraction directory
// unless a current copy is there, appended to the class path, and deleted
// after the run by a second copy of the launcher in remover mode.
//
// The archive is checked whole before anything is written: an entry that
// does not fit in the resource, a negative count or an unsafe or overlong
// name stops the step with "Internal error RC000007"; a path too long for
// the buffers (a long main class makes a long folder name) with the
// file-access message and that path. Either writes nothing and leaves the
// class path as configured.
#include "archive/extract.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "archive/private_folder.h"
#include "common/archive_format.h"
#include "common/fnv1a.h"
#include "common/string_builder.h"
#include "common/unicode_text.h"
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

// The marker a running launcher holds its claim on (see plat::ClaimInUse).
constexpr const char* kInUseMarker = ".kelvora-in-use";
constexpr std::size_t kDigestLength = 12;
constexpr std::size_t kRunSuffixLength = 8;
constexpr const char* kOwnerMarkPrefix = ".kelvora-app-";
// A folder or file path, past MAX_PATH too.
constexpr std::size_t kPathRoom = plat::kLongPathCapacity;
// The longest name of one folder, on Windows and Linux alike.
constexpr std::size_t kMaxNameUnits = 255;

// The parent of a folder per archive content: `base` (1) or the temporary
// directory (any other location but 0), with a trailing separator.
Formed FormParent(int location, const char* base, char* out, std::size_t cap) {
    if (location == 1) {
        const int used = std::snprintf(out, cap, "%s%c", base, plat::kPathSeparator);
        return used >= 0 && static_cast<std::size_t>(used) < cap ? Formed::Ok : Formed::TooLong;
    }
    char temp[kPathRoom];
    const uint32_t length = plat::GetTempDir(temp, sizeof temp);
    if (length == 0) return Formed::NoTempPath;
    if (length >= sizeof temp) return Formed::TooLong;
    const int used = std::snprintf(out, cap, "%s", temp);
    return used >= 0 && static_cast<std::size_t>(used) < cap ? Formed::Ok : Formed::TooLong;
}

// The extraction directory for a location: `base` itself (0), else a folder
// per archive content below the parent: "<stored main class>-<digest>".
Formed FormDirectory(int location, const char* base, const char* folder, char* out, std::size_t cap) {
    if (location == 0) {
        const int used = std::snprintf(out, cap, "%s", base);
        return used >= 0 && static_cast<std::size_t>(used) < cap ? Formed::Ok : Formed::TooLong;
    }
    char parent[kPathRoom];
    const Formed formed = FormParent(location, base, parent, sizeof parent);
    if (formed != Formed::Ok) return formed;
    const int used = std::snprintf(out, cap, "%s%s", parent, folder);
    return used >= 0 && static_cast<std::size_t>(used) < cap ? Formed::Ok : Formed::TooLong;
}

// "<folder>\<marker>" in a buffer of cap bytes; false when it does not fit.
bool FormMarker(const char* folder, char* out, std::size_t cap) {
    const int used = std::snprintf(out, cap, "%s%c%s", folder, plat::kPathSeparator, kInUseMarker);
    return used >= 0 && static_cast<std::size_t>(used) < cap;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips "-" and `count` characters that pass `accept` (count 0: one or
// more); nullptr when the text does not go on so.
const char* SkipPart(const char* at, bool (*accept)(char), std::size_t count) {
    if (*at != '-') return nullptr;
    ++at;
    std::size_t n = 0;
    while (accept(at[n]) && (count == 0 || n < count)) ++n;
    if (n == 0 || (count != 0 && n != count)) return nullptr;
    return at + n;
}

// A folder of some content of this main class: "<stored>-<digest>", or a
// folder of one run, "<stored>-<digest>-<process id>-<random suffix>" (also
// "-<process id>" alone, as earlier launchers named it).
bool IsContentFolderOf(const char* name, const char* stored) {
    const std::size_t n = std::strlen(stored);
    if (std::strncmp(name, stored, n) != 0) return false;
    const char* at = SkipPart(name + n, IsHexDigit, kDigestLength);
    if (!at || *at == '\0') return at != nullptr;
    at = SkipPart(at, IsDigit, 0);
    if (!at || *at == '\0') return at != nullptr;
    at = SkipPart(at, IsHexDigit, kRunSuffixLength);
    return at && *at == '\0';
}


// The mark an application leaves in each folder it extracts into:
// ".kelvora-app-" and 16 hex digits of a digest of the executable's path
// and the stored main class. Applications that share a main class (the
// entry class of a framework) never take each other's folders for their
// own older versions. False when the executable's path is not known.
bool FormOwnerMark(const char* stored, char* out, std::size_t cap) {
    char exe[plat::kLongPathCapacity];
    const uint32_t length = plat::GetExePath(exe, sizeof exe);
    if (length == 0 || length >= sizeof exe) return false;
    uint64_t hash = kv::Fnv1a(kv::kFnv1aOffset, exe, length + 1);
    hash = kv::Fnv1a(hash, stored, std::strlen(stored) + 1);
    const int used = std::snprintf(out, cap, "%s%016llx", kOwnerMarkPrefix, static_cast<unsigned long long>(hash));
    return used >= 0 && static_cast<std::size_t>(used) < cap;
}

bool IsOwnerMark(const char* name) { return std::strncmp(name, kOwnerMarkPrefix, std::strlen(kOwnerMarkPrefix)) == 0; }

// Leaves this application's mark in a folder it uses (kept when there).
void LeaveOwnerMark(const char* directory, const char* mark) {
    char path[kPathRoom + 64];
    const int used = std::snprintf(path, sizeof path, "%s%c%s", directory, plat::kPathSeparator, mark);
    if (used < 0 || static_cast<std::size_t>(used) >= sizeof path) return;
    if (plat::FileAttributes(path) != plat::kInvalidAttributes) return;
    plat::File file = plat::CreateForWrite(path);
    if (!file.valid()) KV_TRACE("extraction folder %s: no owner mark (error %u)", directory,
                                static_cast<unsigned>(plat::LastError()));
}

// Deletes this application's mark from a folder (`mark` nullptr: every
// application's; "": none); true when no other application's mark is left.
bool DropOwnerMarks(const char* folder, const char* mark) {
    bool othersLeft = false;
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(folder, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (entry.isDirectory || !IsOwnerMark(entry.name)) continue;
        if (mark && std::strcmp(entry.name, mark) != 0) {
            othersLeft = true;
            continue;
        }
        char path[kPathRoom + 300];
        const int used = std::snprintf(path, sizeof path, "%s%c%s", folder, plat::kPathSeparator, entry.name);
        if (used >= 0 && static_cast<std::size_t>(used) < sizeof path) plat::DeletePath(path);
    }
    return !othersLeft;
}

// In the temporary directory any account may have made the folder first:
// it is judged strictly there (see JudgeFolder) and created private.
bool IsStrictLocation(int location) { return location != 0 && location != 1; }

// Whether a verdict keeps the launcher out of the folder. A missing folder
// is not refused here: the writes that follow report why it cannot be made.
bool Refused(FolderVerdict verdict) {
    return verdict != FolderVerdict::Usable && verdict != FolderVerdict::Missing;
}

// Makes the folder (private in a strict location), judges what is there and
// holds the claim on it while this process runs. A cleaner that holds its
// own claim for a moment makes this wait; one that removed the folder
// meanwhile makes it come again. The folder is judged again once claimed,
// through the handle that then keeps it until the process ends: nobody can
// swap a link in for it while the launcher writes and the VM reads there.
FolderVerdict ClaimFolder(const char* directory, bool strict) {
    char marker[kPathRoom + 64];
    if (!FormMarker(directory, marker, sizeof marker)) return FolderVerdict::Usable;
    for (int attempt = 0; attempt < 40; ++attempt) {
        if (strict) plat::MakePrivateDirectory(directory);
        else plat::MakeDirectory(directory);
        const FolderVerdict verdict = CheckFolder(directory, strict);
        if (Refused(verdict)) return verdict;
        const uint32_t attributes = plat::FileAttributes(directory);
        if (attributes == plat::kInvalidAttributes || (attributes & plat::kAttributeDirectory) == 0)
            return FolderVerdict::Usable;
        if (plat::ClaimInUse(marker)) {
            plat::HeldFolder held;
            const FolderVerdict claimed = HoldFolder(directory, strict, &held);
            held.KeepUntilExit();
            return claimed;
        }
        plat::SleepMs(50);
    }
    return FolderVerdict::Usable;
}

// A folder of this run alone, used when the content's folder cannot be:
// "<directory>-<process id>-<8 random hex digits>", so that nobody can make
// it first. False when it does not fit or no random bytes can be had.
bool FormOwnRunDirectory(const char* directory, char* out, std::size_t cap) {
    uint32_t random = 0;
    if (!plat::RandomBytes(&random, sizeof random)) return false;
    const int used = std::snprintf(out, cap, "%s-%lu-%08lx", directory, plat::CurrentProcessId(),
                                   static_cast<unsigned long>(random));
    return used >= 0 && static_cast<std::size_t>(used) < cap;
}

// The folder a run of `processId` used instead of `folder` in `parent`:
// the first "<folder>-<process id>-<suffix>" that passes the check.
bool FindOwnRunDirectory(const char* parent, const char* folder, unsigned long processId, bool strict, char* out,
                         std::size_t cap) {
    char prefix[320];
    const int n = std::snprintf(prefix, sizeof prefix, "%s-%lu-", folder, processId);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof prefix) return false;
    char listed[kPathRoom];
    const int m = std::snprintf(listed, sizeof listed, "%s", parent);
    if (m <= 0 || static_cast<std::size_t>(m) >= sizeof listed) return false;
    if (listed[m - 1] == '\\' || listed[m - 1] == '/') listed[m - 1] = '\0';
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(listed, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (!entry.isDirectory || std::strncmp(entry.name, prefix, static_cast<std::size_t>(n)) != 0) continue;
        const int used = std::snprintf(out, cap, "%s%s", parent, entry.name);
        if (used < 0 || static_cast<std::size_t>(used) >= cap) continue;
        if (CheckFolder(out, strict) == FolderVerdict::Usable) return true;
    }
    return false;
}

// Says that a folder is not used: the message (access denied) and why, on
// the trace.
void ReportRefusedFolder(const char* directory, FolderVerdict verdict) {
    KV_TRACE("extraction folder %s: not used (%s)", directory, FolderVerdictText(verdict));
    plat::SetLastError(plat::kErrorAccessDenied);
    ReportErrorWithReason(SettingText(kMsgFileAccess), directory);
}

// Deletes the files directly in a folder (no sub-folder is entered, no link
// followed), the marker with the claim, then the folder when it is empty.
// The folder is held while its files go and let go only for its own removal
// (a link swapped in at that moment is removed itself, never followed).
void EmptyUnusedFolder(const char* folder, plat::HeldFolder& held, plat::Handle claim, const char* marker) {
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(folder, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (entry.isDirectory || std::strcmp(entry.name, kInUseMarker) == 0) continue;
        char path[kPathRoom + 300];
        const int used = std::snprintf(path, sizeof path, "%s%c%s", folder, plat::kPathSeparator, entry.name);
        if (used >= 0 && static_cast<std::size_t>(used) < sizeof path) plat::DeletePath(path);
    }
    plat::DropUnusedClaim(claim, marker);
    held.Release();
    plat::RemoveDirectoryPath(folder);
}

// Folders of other contents of this application (older or newer versions)
// and folders of ended runs that no running launcher claims are removed; a
// folder another application (of the same main class) also uses keeps its
// files, only this application's mark goes.
void RemoveUnusedFolders(const char* parent, const char* stored, const char* own, const char* mark, bool strict) {
    char listed[kPathRoom];
    const int n = std::snprintf(listed, sizeof listed, "%s", parent);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof listed) return;
    if (listed[n - 1] == '\\' || listed[n - 1] == '/') listed[n - 1] = '\0';
    plat::DirListing listing;
    plat::DirEntry entry;
    for (plat::ListStatus s = listing.First(listed, &entry); s == plat::ListStatus::Ok; s = listing.Next(&entry)) {
        if (!entry.isDirectory || !IsContentFolderOf(entry.name, stored) || std::strcmp(entry.name, own) == 0)
            continue;
        char folder[kPathRoom];
        char marker[kPathRoom + 64];
        const int used = std::snprintf(folder, sizeof folder, "%s%s", parent, entry.name);
        if (used < 0 || static_cast<std::size_t>(used) >= sizeof folder) continue;
        if (!FormMarker(folder, marker, sizeof marker)) continue;
        // A link is never followed, a folder of another account never emptied.
        if (CheckFolder(folder, strict) != FolderVerdict::Usable) continue;
        plat::Handle claim = plat::ClaimUnused(marker);
        if (!claim) continue;
        plat::HeldFolder held;
        if (HoldFolder(folder, strict, &held) != FolderVerdict::Usable || !DropOwnerMarks(folder, mark)) {
            plat::DropUnusedClaim(claim, marker);
            continue;
        }
        EmptyUnusedFolder(folder, held, claim, marker);
    }
}

// "directory\name" in a path buffer; false when it would not fit.
bool FormPath(const char* directory, const ArchiveEntry& entry, char (&path)[kPathRoom]) {
    const std::size_t length = std::strlen(directory);
    if (length + 1 + entry.nameLength > sizeof path - 1) return false;
    std::memcpy(path, directory, length);
    path[length] = plat::kPathSeparator;
    std::memcpy(path + length + 1, entry.name, entry.nameLength);
    path[length + 1 + entry.nameLength] = '\0';
    return true;
}

// A path too long for the launcher's buffers (a long main class makes a
// long folder name): the file-access message with the whole path.
void ReportPathTooLong(const char* directory, const char* name) {
    StringBuilder path;
    path.Append(directory);
    if (*directory && directory[std::strlen(directory) - 1] != plat::kPathSeparator) path.Append(plat::kPathSeparator);
    path.Append(name);
    KV_TRACE("extraction path too long (%u characters): %s", static_cast<unsigned>(path.length), path.c_str());
    plat::SetLastError(kErrorNameTooLong);
    ReportErrorWithReason(SettingText(kMsgFileAccess), path.c_str());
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
    char path[kPathRoom];
    for (;;) {
        const ArchiveReader::Next next = reader.next(&entry);
        if (next == ArchiveReader::Next::End) return true;
        if (next == ArchiveReader::Next::Corrupt || !IsSafeArchiveName(entry.name, entry.nameLength)) {
            ReportCorrupt(kErrorInvalidData);
            return false;
        }
        if (!FormPath(directory, entry, path)) {
            ReportPathTooLong(directory, entry.name);
            SetExtractionFailed(true);
            return false;
        }
    }
}

enum class Written { Ok, Failed };

enum class Copy { Current, Stale, Held };

// Whether a copy of the entry's size and last-write time is there. Held:
// a file is there that cannot be opened (Windows: a running launcher's
// runtime has it open; a copy at the entry's name is always whole).
Copy ExistingCopy(const ArchiveEntry& entry, const char* path) {
    plat::File existing = plat::OpenForRead(path);
    if (!existing.valid()) return plat::FileAttributes(path) != plat::kInvalidAttributes ? Copy::Held : Copy::Stale;
    uint32_t size = 0;
    if (!plat::GetSize(existing, &size)) {
        ReportErrorWithReason(kFileSizeMessage);
        return Copy::Stale;
    }
    uint64_t time = 0;
    return size == entry.length && plat::GetWriteTime(existing, &time) &&
                   plat::CompareFileTimes(time, entry.fileTime) == 0
               ? Copy::Current
               : Copy::Stale;
}

// The entry's bytes and time into a created file; the file is closed.
bool WriteCopy(const ArchiveEntry& entry, plat::File file) {
    const bool ok = plat::WriteArchiveBytes(file, entry.data, entry.length) && plat::SetWriteTime(file, entry.fileTime);
    const uint32_t reason = plat::LastError();
    file.close();
    plat::SetLastError(reason);
    return ok;
}

// Where this process writes a copy before it is renamed into place:
// ".kvpart-<process id>" in the entry's folder, so that another launcher
// of the same content never sees a file half written. False when it does
// not fit.
bool FormPartPath(const char* path, char* out, std::size_t cap) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    const int used = std::snprintf(out, cap, "%.*s.kvpart-%lu", static_cast<int>(name - path), path,
                                   plat::CurrentProcessId());
    return used >= 0 && static_cast<std::size_t>(used) < cap;
}

// One entry: rewritten unless a copy of the same size and last-write time
// is there. The copy is written under a name of this process and renamed
// into place in one step; a copy that cannot be opened or replaced (a
// running launcher's runtime has it open) but exists is taken as present,
// and so is a file that cannot be created but exists.
Written WriteEntry(const ArchiveEntry& entry, const char* path) {
    const Copy existing = ExistingCopy(entry, path);
    if (existing != Copy::Stale) {
        KV_TRACE("embedded file %s: kept (%s)", path, existing == Copy::Current ? "same size and time" : "in use");
        return Written::Ok;
    }
    char part[kPathRoom + 64];
    plat::File file;
    const bool renamed = FormPartPath(path, part, sizeof part) && (file = plat::CreateForWrite(part)).valid();
    if (!renamed) file = plat::CreateForWrite(path);  // a folder where no other name fits
    if (!file.valid()) {
        // The reason is the creation's, not that of the look that follows.
        const uint32_t reason = plat::LastError();
        if (plat::FileAttributes(path) != plat::kInvalidAttributes) {
            KV_TRACE("embedded file %s: kept (it cannot be rewritten)", path);
            return Written::Ok;
        }
        plat::SetLastError(reason);
        ReportErrorWithReason(SettingText(kMsgFileWrite), path);
        return Written::Failed;
    }
    if (!WriteCopy(entry, std::move(file))) {
        const uint32_t reason = plat::LastError();
        if (renamed) plat::DeletePath(part);
        plat::SetLastError(reason);
        ReportErrorWithReason(SettingText(kMsgFileWrite), path);
        return Written::Failed;
    }
    if (renamed && !plat::RenameReplacing(part, path)) {
        const uint32_t reason = plat::LastError();
        plat::DeletePath(part);
        if (plat::FileAttributes(path) != plat::kInvalidAttributes) {
            KV_TRACE("embedded file %s: kept (it cannot be replaced)", path);
            return Written::Ok;
        }
        plat::SetLastError(reason);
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

bool ContentFolderName(const char* stored, const unsigned char* blob, uint32_t size, char* out, std::size_t cap) {
    // FNV-1a over every entry's name, size and time, as far as it reads.
    uint64_t hash = kv::kFnv1aOffset;
    auto mix = [&](const void* data, std::size_t n) { hash = kv::Fnv1a(hash, data, n); };
    ArchiveReader reader(blob, size);
    ArchiveEntry entry;
    while (reader.ok() && reader.next(&entry) == ArchiveReader::Next::Entry) {
        mix(entry.name, entry.nameLength + 1);
        unsigned char numbers[12];
        for (int i = 0; i < 4; ++i) numbers[i] = static_cast<unsigned char>(entry.length >> (8 * i));
        for (int i = 0; i < 8; ++i) numbers[4 + i] = static_cast<unsigned char>(entry.fileTime >> (8 * i));
        mix(numbers, sizeof numbers);
    }
    const int used = std::snprintf(out, cap, "%s-%012llx", stored,
                                   static_cast<unsigned long long>(hash >> (64 - 4 * kDigestLength)));
    if (used < 0 || static_cast<std::size_t>(used) >= cap) return false;
    return Utf8ToUtf16(out, static_cast<std::size_t>(used), nullptr, 0) <= kMaxNameUnits;
}

void ExtractArchiveFrom(const unsigned char* blob, uint32_t size) {
    SetExtraction(nullptr, 0);
    SetExtractionFailed(false);
    if (!blob || size <= 1) return;  // the shipped archive is one zero byte

    const int location = SettingNumber(kExtractLocation);
    char folder[kPathRoom];
    const bool nameFits = ContentFolderName(MainClassStored(), blob, size, folder, sizeof folder);
    char directory[kPathRoom];
    Formed formed = FormDirectory(location, ".", folder, directory, sizeof directory);
    if (formed == Formed::Ok && !nameFits && location != 0) formed = Formed::TooLong;
    if (formed == Formed::NoTempPath) {
        ArchiveReader reader(blob, size);
        if (reader.ok() && reader.count() > 0) SetExtraction(nullptr, reader.count());
        // The folder that could not be made or used, when the platform
        // knows one (on Linux the user's cache folder and the fallbacks).
        char tried[kPathRoom] = "";
        if (plat::GetTempDir(tried, sizeof tried) != 0 || std::memchr(tried, '\0', sizeof tried) == nullptr)
            tried[0] = '\0';
        const uint32_t reason = plat::LastError();
        KV_TRACE("extraction: no temporary folder (%s)", tried[0] ? tried : "none known");
        plat::SetLastError(reason);
        ReportErrorWithReason(SettingText(kMsgFileAccess), tried[0] ? tried : "TEMP_PATH");
        SetExtractionFailed(reader.ok() && reader.count() > 0);
        return;
    }
    if (formed == Formed::TooLong) {
        char parent[plat::kLongPathCapacity] = ".";
        if (location != 1) {
            const uint32_t length = plat::GetTempDir(parent, sizeof parent);
            if (length == 0 || length >= sizeof parent) parent[0] = '\0';
        }
        ReportPathTooLong(parent, folder);
        SetExtractionFailed(true);
        return;
    }
    if (!CheckArchive(blob, size, directory)) return;

    ArchiveReader reader(blob, size);
    SetExtraction(directory, reader.count());
    // A folder per archive content: a running launcher's files are never
    // rewritten by another version, and each version runs with its own.
    const bool strict = IsStrictLocation(location);
    if (location != 0) {
        const FolderVerdict verdict = ClaimFolder(directory, strict);
        if (Refused(verdict)) {
            ReportRefusedFolder(directory, verdict);
            // Beside the executable nothing better is at hand; in the
            // temporary directory a private folder of this run is.
            char own[kPathRoom];
            FolderVerdict ownVerdict = FolderVerdict::Missing;
            // A random name nobody made first; one that is taken anyway
            // (a chance of one in four thousand million) is passed over.
            for (int attempt = 0; strict && attempt < 4 && ownVerdict != FolderVerdict::Usable; ++attempt) {
                if (!FormOwnRunDirectory(directory, own, sizeof own)) break;
                ownVerdict = ClaimFolder(own, strict);
                if (Refused(ownVerdict)) KV_TRACE("extraction folder %s: not used (%s)", own, FolderVerdictText(ownVerdict));
            }
            if (ownVerdict != FolderVerdict::Usable) {
                if (Refused(ownVerdict)) ReportRefusedFolder(own, ownVerdict);
                SetExtraction(nullptr, reader.count());
                SetExtractionFailed(true);
                return;
            }
            if (!CheckArchive(blob, size, own)) {
                SetExtraction(nullptr, reader.count());
                return;
            }
            KV_TRACE("extraction folder %s: used instead", own);
            std::snprintf(directory, sizeof directory, "%s", own);
            SetExtraction(directory, reader.count());
        }
    }

    char mark[64] = "";
    if (location != 0) {
        if (FormOwnerMark(MainClassStored(), mark, sizeof mark)) LeaveOwnerMark(directory, mark);
        else mark[0] = '\0';
    }

    StringBuilder list;
    ArchiveEntry entry;
    char path[kPathRoom];
    while (reader.next(&entry) == ArchiveReader::Next::Entry) {
        FormPath(directory, entry, path);  // checked above
        list.Append(path);
        list.Append(';');
        if (WriteEntry(entry, path) == Written::Failed) {
            SetExtractionFailed(true);
            return;
        }
    }
    JoinClassPath(list.c_str());
    if (location != 0) {
        char parent[kPathRoom];
        if (FormParent(location, ".", parent, sizeof parent) == Formed::Ok)
            RemoveUnusedFolders(parent, MainClassStored(), folder, mark, strict);
    }
}

namespace {
void RemoveFilesOfRun(unsigned long processId);
}  // namespace

void StartRemover() {
    char exe[plat::kLongPathCapacity];
    const uint32_t length = plat::GetExePath(exe, sizeof exe);
    if (length == 0 || length >= sizeof exe) return;
    exe[length] = '\0';
    plat::StartDetachedSelf(exe, kRemoverSwitch, plat::CurrentProcessId());
}

void StartRemoverWhenAsked() {
    if (ExtractedFileCount() == 0 || !SettingFlag(kRemoveAfterExit)) return;
    if (g_serviceMode.load() && plat::kServiceEndsDetachedCopies) {
        // A remover started now would end with the service (systemd stops
        // the unit's control group once this process exits): the service
        // removes its files itself, its own claim on their folder let go
        // first. The VM has ended or is ending, and on this system a file in
        // use can go all the same.
        KV_TRACE("extracted files: removed by the service itself");
        plat::DropInUseClaims();
        RemoveFilesOfRun(plat::CurrentProcessId());
        return;
    }
    StartRemover();
}

uint32_t RemoverWaitMs() {
    // Tests shorten the wait with KELVORA_TEST_REMOVER_WAIT_MS; it can never
    // make it longer.
    char text[16];
    const uint32_t n = plat::GetEnv("KELVORA_TEST_REMOVER_WAIT_MS", text, sizeof text);
    if (n == 0 || n >= sizeof text) return kRemoverWaitMs;
    const int wanted = ParseNumber(text);
    return wanted >= 0 && static_cast<uint32_t>(wanted) < kRemoverWaitMs ? static_cast<uint32_t>(wanted)
                                                                          : kRemoverWaitMs;
}

void RunRemover(unsigned long processId) {
    // Process id 0 names no process that could be waited for.
    if (processId != 0) plat::WaitForProcessEnd(processId, RemoverWaitMs());
    RemoveFilesOfRun(processId);
}

namespace {

// The remover's work once the run processId has ended (or let go of its
// claim): the files of the content's folder, unless another launcher of it
// still runs, or those of that run's own folder.
void RemoveFilesOfRun(unsigned long processId) {
    char* locationText = LoadSettingText(kExtractLocation);
    const int location = ParseNumber(locationText);
    std::free(locationText);

    const unsigned char* blob = nullptr;
    uint32_t size = 0;
    if (!plat::FindArchiveResource(&blob, &size) || size <= 1) return;

    // The folder is formed as the launcher formed it, from its own directory.
    char base[plat::kLongPathCapacity];
    const uint32_t length = plat::GetExePath(base, sizeof base);
    if (length == 0 || length >= sizeof base) return;
    base[length] = '\0';
    if (!plat::CutToDirectory(base) || !plat::SetCurrentDir(base)) return;

    char* stored = LoadSettingText(kMainClass);
    char folder[kPathRoom];
    const bool nameFits = ContentFolderName(stored, blob, size, folder, sizeof folder);
    std::free(stored);
    if (!nameFits && location != 0) return;
    char directory[kPathRoom];
    if (FormDirectory(location, ".", folder, directory, sizeof directory) != Formed::Ok) return;
    if (location == 0) {
        RemoveExtractedFiles(blob, size, directory);
        return;
    }
    // The remover never follows a link and never deletes in a folder of
    // another account: when the content's folder was not used, the files
    // went to the launcher's own (see ExtractArchiveFrom).
    // The folder is held while its files go (see HoldFolder), let go only
    // for its own removal.
    const bool strict = IsStrictLocation(location);
    plat::HeldFolder held;
    const FolderVerdict verdict = HoldFolder(directory, strict, &held);
    if (verdict != FolderVerdict::Usable) {
        char parent[kPathRoom];
        char own[kPathRoom];
        if (strict && FormParent(location, ".", parent, sizeof parent) == Formed::Ok &&
            FindOwnRunDirectory(parent, folder, processId, strict, own, sizeof own)) {
            std::snprintf(directory, sizeof directory, "%s", own);
            if (HoldFolder(directory, strict, &held) != FolderVerdict::Usable) return;
        } else if (Refused(verdict)) {
            return;
        }
    }
    // Another launcher of the same content still running keeps the files.
    char marker[kPathRoom + 64];
    if (!FormMarker(directory, marker, sizeof marker)) return;
    plat::Handle claim = plat::ClaimUnused(marker);
    if (!claim) {
        // No marker at all: files of a launcher that held none are removed.
        if (plat::FileAttributes(marker) != plat::kInvalidAttributes) return;
        DropOwnerMarks(directory, nullptr);
        DeleteListedFiles(blob, size, directory);
        held.Release();
        plat::RemoveDirectoryPath(directory);
        return;
    }
    DeleteListedFiles(blob, size, directory);
    DropOwnerMarks(directory, nullptr);
    plat::DropUnusedClaim(claim, marker);
    held.Release();
    plat::RemoveDirectoryPath(directory);
}

}  // namespace

void RemoveExtractedFiles(const unsigned char* blob, uint32_t size, const char* directory) {
    if (!blob || size <= 1 || !directory) return;
    DeleteListedFiles(blob, size, directory);
    plat::RemoveDirectoryPath(directory);
}

void DeleteListedFiles(const unsigned char* blob, uint32_t size, const char* directory) {
    if (!blob || size <= 1 || !directory) return;
    ArchiveReader reader(blob, size);
    ArchiveEntry entry;
    char path[kPathRoom];
    // Failures are ignored: a file still in use or already gone stays so.
    while (reader.next(&entry) == ArchiveReader::Next::Entry) {
        if (!IsSafeArchiveName(entry.name, entry.nameLength)) continue;
        if (FormPath(directory, entry, path)) plat::DeletePath(path);
    }
}

}  // namespace kv
