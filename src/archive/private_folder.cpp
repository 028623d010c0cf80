/*
 * Turns the facts the platform layer reports about a folder into one verdict, and the verdict into
 * trace text. HoldFolder opens the folder through the caller's holder and passes the facts to
 * JudgeFolder; CheckFolder does the same with a holder of its own.
 */
#include "archive/private_folder.h"

namespace kv {

FolderVerdict JudgeFolder(const plat::FolderFacts& facts, bool strict) {
    // Comes before the strict test because a link is refused in both modes.
    if (facts.isLink) return FolderVerdict::Link;
    if (!strict) return FolderVerdict::Usable;
    if (!facts.isDirectory) return FolderVerdict::NotADirectory;
    if (!facts.ownerTrusted) return FolderVerdict::ForeignOwner;
    if (facts.othersMayWrite) return FolderVerdict::OthersMayWrite;
    return FolderVerdict::Usable;
}

FolderVerdict HoldFolder(const char* path, bool strict, plat::HeldFolder* held) {
    plat::FolderFacts facts;
    if (!held->Open(path, &facts)) return FolderVerdict::Missing;
    const FolderVerdict verdict = JudgeFolder(facts, strict);
    // Only a usable folder stays held; after any other verdict the caller's holder has been
    // released.
    if (verdict != FolderVerdict::Usable) held->Release();
    return verdict;
}

FolderVerdict CheckFolder(const char* path, bool strict) {
    plat::HeldFolder held;
    return HoldFolder(path, strict, &held);
}

const char* FolderVerdictText(FolderVerdict verdict) {
    switch (verdict) {
        case FolderVerdict::Usable: return "private";
        case FolderVerdict::Missing: return "missing";
        case FolderVerdict::Link: return "a link in its place";
        case FolderVerdict::NotADirectory: return "not a directory";
        case FolderVerdict::ForeignOwner: return "owned by another account";
        case FolderVerdict::OthersMayWrite: return "others may write into it";
    }
    return "?";
}

}  // namespace kv
