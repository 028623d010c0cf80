#include "archive/private_folder.h"

namespace kv {

FolderVerdict JudgeFolder(const plat::FolderFacts& facts, bool strict) {
    if (facts.isLink) return FolderVerdict::Link;
    if (!strict) return FolderVerdict::Usable;
    if (!facts.isDirectory) return FolderVerdict::NotADirectory;
    if (!facts.ownerTrusted) return FolderVerdict::ForeignOwner;
    if (facts.othersMayWrite) return FolderVerdict::OthersMayWrite;
    return FolderVerdict::Usable;
}

FolderVerdict CheckFolder(const char* path, bool strict) {
    plat::FolderFacts facts;
    if (!plat::ExamineFolder(path, &facts)) return FolderVerdict::Missing;
    return JudgeFolder(facts, strict);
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
