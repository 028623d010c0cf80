// Builds the embedded archive from files named on the command line.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "output_plan.h"

namespace kv::pack {

struct EmbedRequest {
    std::string path;  // the file to read (with contents: where they came from, for messages)
    std::string name;  // the name stored in the archive
    // Contents taken from elsewhere (an entry of the main jar) instead of the
    // file, with their last-write time as a FILETIME.
    std::shared_ptr<Bytes> contents{};
    uint64_t fileTime = 0;
};

// Splits an --embed argument "FILE" or "FILE=NAME". An argument that names
// an existing file as a whole is a FILE, even when it contains '='; otherwise
// it is split at the last '='. Without a NAME the name is FILE's base name.
EmbedRequest ParseEmbedArgument(const std::string& argument);

// Checks the stored names, so that each can be extracted wherever the
// launcher is run: not empty, at most 271 bytes, relative, no ".." part, no
// duplicates (compared without regard to ASCII case, as Windows file names
// are), no character Windows forbids in a file name and no part ending in a
// dot or a space (Windows would write another name), not the launcher's own
// in-use marker. The message names the offending entry.
bool CheckArchiveNames(const std::vector<EmbedRequest>& requests, std::string* error);

// A name with a folder part ("lib/app.jar") can be written only where that
// folder already exists: beside the executable (extraction location 0). The
// other locations are fresh folders the launcher makes, with nothing below
// them, so such a name is refused for them.
bool CheckArchiveNamesForLocation(const std::vector<EmbedRequest>& requests, int location, std::string* error);

// The file's last-write time as a FILETIME (100 ns units since 1601-01-01
// UTC), at the full precision the file system keeps.
bool FileTimeOf(const std::string& path, uint64_t* fileTime, std::string* error);

// SOURCE_DATE_EPOCH when it is set: seconds since 1970 that fit the PE time
// stamp (and an embedded file's time). Fails on any other text.
bool SourceDateEpoch(std::optional<uint32_t>* out, std::string* error);

// The time an embedded file carries in a reproducible build: `epoch`
// (SOURCE_DATE_EPOCH), and within that second a fraction made from the
// file's bytes, so that the same files give the same archive while a file
// whose bytes changed (at the same size) still differs from the copy a
// launcher extracted before, which it knows by size and time.
uint64_t ReproducibleFileTime(uint32_t epoch, uint64_t contentHash);

// Lays out the archive (count, then the entries in order). The files' sizes
// and times are taken now; their contents are copied when the plan is written
// (a file that changes size meanwhile makes the write fail). Files that are
// not regular files (pipes) are read now. With `epoch` every entry's time is
// ReproducibleFileTime(epoch, its bytes) instead of the file's own.
bool PlanArchive(const std::vector<EmbedRequest>& requests, OutputPlan* archive, std::string* error,
                 std::optional<uint32_t> epoch = std::nullopt);

// The same archive in memory.
bool BuildArchive(const std::vector<EmbedRequest>& requests, Bytes* archive, std::string* error,
                  std::optional<uint32_t> epoch = std::nullopt);

// The contents of a file; false with a message when it cannot be read.
bool ReadWholeFile(const std::string& path, Bytes* data, std::string* error);

// A file to read: mapped into memory when it is a regular file (so that a
// large one costs no copy), else read whole. Should another process cut a
// mapped file short while it is in use, reading past its new end raises
// SIGBUS; GuardMappedInputs turns that into a clean failure.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ByteView bytes() const { return mapped_ ? ByteView(static_cast<const uint8_t*>(mapped_), mappedSize_) : ByteView(owned_); }

private:
    friend bool ReadInputFile(const std::string& path, InputFile* file, std::string* error);
    void* mapped_ = nullptr;
    std::size_t mappedSize_ = 0;
    Bytes owned_;
};

// Opens `path` for reading; false with the same messages as ReadWholeFile.
bool ReadInputFile(const std::string& path, InputFile* file, std::string* error);

// Installs the SIGBUS handler for mapped inputs: it removes the output being
// written (see WritePlanAtomically), says "kelvora-pack: an input file was
// cut short while it was being read; nothing was written" and exits with 1.
void GuardMappedInputs();

// Writes `data` to a new file in `path`'s directory and renames it over
// `path`, so that a failure never leaves a half-written file at `path`. The
// result is executable (mode 0755).
bool WriteFileAtomically(const std::string& path, const Bytes& data, std::string* error);

}  // namespace kv::pack
