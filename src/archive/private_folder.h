// Whether a folder that is already there may hold the files the launcher
// runs: an extraction folder that someone else made first, or a link in its
// place, would let them choose the application's code or aim the remover's
// deletions elsewhere.
#pragma once
#include "platform/platform.h"

namespace kv {

enum class FolderVerdict {
    Usable,          // ours to use
    Missing,         // nothing there (or it cannot be examined at all)
    Link,            // a junction or symbolic link in its place
    NotADirectory,   // a file in its place
    ForeignOwner,    // made by another account
    OthersMayWrite,  // another account may put or replace files in it
};

// Strict judgement (a folder in the temporary directory, which any account
// may write into): a directory, no link, a trusted owner, nobody else
// allowed to write. Otherwise only a link is refused: beside the executable
// the folder is as trusted as the executable's own folder.
FolderVerdict JudgeFolder(const plat::FolderFacts& facts, bool strict);
// Judges the folder through `held`, which keeps it (when it is a directory)
// so that it cannot be renamed, removed or replaced by a link while it is
// used: what was judged is what is used.
FolderVerdict HoldFolder(const char* path, bool strict, plat::HeldFolder* held);
// HoldFolder for the moment of the judgement alone.
FolderVerdict CheckFolder(const char* path, bool strict);
// For the trace: "a link in its place", "owned by another account", ...
const char* FolderVerdictText(FolderVerdict verdict);

}  // namespace kv
