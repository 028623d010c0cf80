// The bytes of an output file as a list of pieces, so that a launcher carrying
// a large archive is never assembled in memory: small parts (headers, tables,
// padding) are held in buffers, the stub's bytes are borrowed, and embedded
// files are copied straight from disk when the plan is written.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bytes.h"

namespace kv::pack {

// The PE image checksum, summed piece by piece: the 16-bit little-endian
// words of the file added with end-around carry, plus the file length. Pieces
// may start at any offset, odd ones too.
class PeChecksum {
public:
    void Add(const uint8_t* data, std::size_t size);
    uint64_t position() const { return position_; }
    uint32_t Finish() const;

private:
    uint64_t sum_ = 0;  // congruent to the word sum modulo 0xFFFF
    bool nonzero_ = false;
    uint64_t position_ = 0;
};

// The standard image checksum: 16-bit one's-complement-style sum of the file
// with the checksum field taken as zero, plus the file length.
uint32_t ComputePeChecksum(const Bytes& file, std::size_t checksumOffset);

class OutputPlan {
public:
    struct Piece {
        // Memory: `data` (kept alive by `owner` when the plan owns it).
        const uint8_t* data = nullptr;
        std::shared_ptr<const Bytes> owner;
        // File: the whole of `path`, which must still hold `length` bytes.
        std::string path;
        uint64_t length = 0;
        bool IsFile() const { return !path.empty(); }
    };

    // Copies `size` bytes into the plan.
    void Append(const uint8_t* data, std::size_t size);
    void Append(const Bytes& bytes) { Append(bytes.data(), bytes.size()); }
    void Append32(uint32_t v);
    void AppendZeros(uint64_t count);
    // Refers to bytes the caller keeps alive until the plan has been written.
    void AppendBorrowed(const uint8_t* data, std::size_t size);
    // Keeps `bytes` alive with the plan.
    void AppendShared(std::shared_ptr<const Bytes> bytes);
    void AppendFile(const std::string& path, uint64_t length);
    void AppendPlan(const OutputPlan& other);

    uint64_t size() const { return size_; }
    const std::vector<Piece>& pieces() const { return pieces_; }

    // The output is a PE image whose checksum field lies at `offset`: it is
    // filled in from the whole output. The field's bytes count in the sum as
    // they stand in the plan (ComputePeChecksum skips the field at an even
    // offset, so the plan holds zero there).
    void SetPeChecksumOffset(std::size_t offset) { checksumOffset_ = offset; }
    std::optional<std::size_t> peChecksumOffset() const { return checksumOffset_; }

private:
    std::vector<Piece> pieces_;
    std::shared_ptr<Bytes> tail_;  // the owned buffer of the last piece, if any
    uint64_t size_ = 0;
    std::optional<std::size_t> checksumOffset_;
};

// The plan's bytes in one buffer (reads the files it names).
bool MaterializePlan(const OutputPlan& plan, Bytes* out, std::string* error);

// Makes the folders `path` (a file or folder to be written) lies in, as build
// tools do for their output; false with a message naming the folder that
// could not be made.
bool MakeOutputFolders(const std::string& path, std::string* error);

// Writes the plan to a new file in `path`'s directory (made when missing) and
// renames it over `path`, so that a failure never leaves a half-written file
// at `path`. The result is executable (mode 0755).
bool WritePlanAtomically(const std::string& path, const OutputPlan& plan, std::string* error);

// Removes the temporary file WritePlanAtomically is writing, if any; safe in
// a signal handler.
void RemovePendingOutput();

}  // namespace kv::pack
