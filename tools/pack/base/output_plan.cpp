#include "output_plan.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>


namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// The output is written in blocks of this size, and files are read through
// a buffer of this size (a larger one costs page faults for nothing).
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Small appends go into one owned buffer of this size at a time.
constexpr std::size_t kTailReserve = 64 * 1024;

// Closes a descriptor at the end of a scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

private:
    int fd_;
};

bool WriteAll(int fd, const uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, 0x40000000));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Opens a file piece and checks that it still has the size it had when the
// plan was made.
bool OpenPiece(const OutputPlan::Piece& piece, int* fd, std::string* error) {
    const int f = ::open(piece.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f < 0) return Fail(error, "cannot read " + piece.path + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != piece.length) {
        ::close(f);
        return Fail(error, piece.path + " changed while it was being packed");
    }
    *fd = f;
    return true;
}

// Reads the rest of a file piece, from `done` bytes on, through `buffer`,
// handing each chunk to `sink`. A file that ends early fails; the piece's
// length is what the file held when it was opened.
template <typename Sink>
bool ReadPiece(const OutputPlan::Piece& piece, int fd, uint64_t done, Bytes& buffer, std::string* error, Sink sink) {
    if (done < piece.length && buffer.empty()) buffer.resize(kCopyBuffer);
    while (done < piece.length) {
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), piece.length - done));
        const ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(error, "cannot read " + piece.path + ": " + std::strerror(errno));
        }
        if (n == 0) return Fail(error, piece.path + " changed while it was being packed");
        if (!sink(buffer.data(), static_cast<std::size_t>(n))) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Gathers the output in blocks: an entry's header goes out together with
// the file data around it, every write but the last is a whole block, and the
// checksum is summed over each block as it goes.
class BlockWriter {
public:
    BlockWriter(int fd, bool summing) : fd_(fd), summing_(summing), block_(new uint8_t[kCopyBuffer]) {}

    // False with errno set when writing fails.
    bool Put(const uint8_t* data, std::size_t size) {
        while (size > 0) {
            if (fill_ == kCopyBuffer && !Flush()) return false;
            const std::size_t n = std::min(size, kCopyBuffer - fill_);
            std::memcpy(block_.get() + fill_, data, n);
            fill_ += n;
            data += n;
            size -= n;
        }
        return true;
    }

    // Reads `length` bytes of `fd` into the output; false with a message.
    bool PutFile(const OutputPlan::Piece& piece, int in, const std::string& path, std::string* error) {
        uint64_t left = piece.length;
        while (left > 0) {
            if (fill_ == kCopyBuffer && !Flush()) return WriteFailed(path, error);
            const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kCopyBuffer - fill_, left));
            const ssize_t n = ::read(in, block_.get() + fill_, want);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail(error, "cannot read " + piece.path + ": " + std::strerror(errno));
            }
            if (n == 0) return Fail(error, piece.path + " changed while it was being packed");
            fill_ += static_cast<std::size_t>(n);
            left -= static_cast<uint64_t>(n);
        }
        return true;
    }

    bool Flush() {
        if (!WriteAll(fd_, block_.get(), fill_)) return false;
        if (summing_) checksum_.Add(block_.get(), fill_);
        fill_ = 0;
        return true;
    }

    const PeChecksum& checksum() const { return checksum_; }

    static bool WriteFailed(const std::string& path, std::string* error) {
        return Fail(error, "cannot write " + path + ": " + std::strerror(errno));
    }

private:
    int fd_;
    bool summing_;
    std::unique_ptr<uint8_t[]> block_;
    std::size_t fill_ = 0;
    PeChecksum checksum_;
};

// Writes the plan to `fd`.
bool WritePieces(int fd, const OutputPlan& plan, const std::string& path, std::string* error) {
    BlockWriter out(fd, plan.peChecksumOffset().has_value());
    for (const OutputPlan::Piece& piece : plan.pieces()) {
        if (!piece.IsFile()) {
            if (!out.Put(piece.data, static_cast<std::size_t>(piece.length))) return BlockWriter::WriteFailed(path, error);
            continue;
        }
        int in = -1;
        if (!OpenPiece(piece, &in, error)) return false;
        Fd input(in);
        if (!out.PutFile(piece, in, path, error)) return false;
    }
    if (!out.Flush()) return BlockWriter::WriteFailed(path, error);
    if (const auto at = plan.peChecksumOffset()) {
        uint8_t field[4];
        const uint32_t value = out.checksum().Finish();
        for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(value >> (8 * i));
        if (::pwrite(fd, field, 4, static_cast<off_t>(*at)) != 4) return BlockWriter::WriteFailed(path, error);
    }
    return true;
}

}  // namespace

void PeChecksum::Add(const uint8_t* data, std::size_t size) {
    // The words of this piece as if it began at an even offset. Since
    // 2^16 = 1 modulo 0xFFFF, a 64-bit little-endian word is congruent to the
    // sum of its four 16-bit words, and a carry out of 64 bits to 1: whole
    // 64-bit words are summed with their carries counted.
    uint64_t s = 0;
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t a = 0, b = 0, carries = 0;
        for (; size - i >= 16; i += 16) {
            uint64_t x, y;
            std::memcpy(&x, data + i, 8);
            std::memcpy(&y, data + i + 8, 8);
            a += x;
            carries += a < x;
            b += y;
            carries += b < y;
        }
        if (a | b | carries) nonzero_ = true;
        s = a % 0xFFFF + b % 0xFFFF + carries % 0xFFFF;
    }
    for (; i < size; ++i) {
        if (data[i]) nonzero_ = true;
        s += uint64_t{data[i]} << (8 * (i & 1));
    }
    s %= 0xFFFF;
    // Starting at an odd offset swaps the bytes of every word, which in this
    // arithmetic is a multiplication by 256.
    if (position_ & 1) s = (s * 256) % 0xFFFF;
    sum_ = (sum_ + s) % 0xFFFF;
    position_ += size;
}

uint32_t PeChecksum::Finish() const {
    // End-around carry never turns a non-zero sum into 0, so a multiple of
    // 0xFFFF shows as 0xFFFF unless every word was zero.
    const uint64_t folded = !nonzero_ ? 0 : sum_ == 0 ? 0xFFFF : sum_;
    return static_cast<uint32_t>(folded + position_);
}

uint32_t ComputePeChecksum(const Bytes& file, std::size_t checksumOffset) {
    // The field's words (at an even offset, as far as the file holds them)
    // count as zero.
    PeChecksum sum;
    std::size_t skipped = 0;
    if (checksumOffset % 2 == 0 && checksumOffset < file.size())
        skipped = std::min<std::size_t>(4, file.size() - checksumOffset) & ~std::size_t{1};
    if (skipped == 0) {
        sum.Add(file.data(), file.size());
    } else {
        static const uint8_t kZeros[4] = {};
        sum.Add(file.data(), checksumOffset);
        sum.Add(kZeros, skipped);
        sum.Add(file.data() + checksumOffset + skipped, file.size() - checksumOffset - skipped);
    }
    return sum.Finish();
}

void OutputPlan::Append(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    const bool tailIsLast = tail_ && !pieces_.empty() && pieces_.back().owner == tail_ &&
                            pieces_.back().data + pieces_.back().length == tail_->data() + tail_->size();
    if (!tailIsLast || tail_->capacity() - tail_->size() < size) {
        // A new buffer: growing the old one would move bytes pieces point at.
        tail_ = std::make_shared<Bytes>();
        tail_->reserve(std::max(size, kTailReserve));
        Piece piece;
        piece.owner = tail_;
        piece.data = tail_->data();
        pieces_.push_back(std::move(piece));
    }
    tail_->insert(tail_->end(), data, data + size);
    pieces_.back().length += size;
    size_ += size;
}

void OutputPlan::Append32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    Append(b, 4);
}

void OutputPlan::AppendZeros(uint64_t count) {
    static const uint8_t kZeros[4096] = {};
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, sizeof kZeros));
        Append(kZeros, n);
        count -= n;
    }
}

void OutputPlan::AppendBorrowed(const uint8_t* data, std::size_t size) {
    if (size == 0) return;
    Piece piece;
    piece.data = data;
    piece.length = size;
    pieces_.push_back(std::move(piece));
    size_ += size;
}

void OutputPlan::AppendShared(std::shared_ptr<const Bytes> bytes) {
    if (!bytes || bytes->empty()) return;
    Piece piece;
    piece.data = bytes->data();
    piece.length = bytes->size();
    piece.owner = std::move(bytes);
    pieces_.push_back(std::move(piece));
    size_ += pieces_.back().length;
}

void OutputPlan::AppendFile(const std::string& path, uint64_t length) {
    Piece piece;
    piece.path = path;
    piece.length = length;
    pieces_.push_back(std::move(piece));
    size_ += length;
}

void OutputPlan::AppendPlan(const OutputPlan& other) {
    for (const Piece& piece : other.pieces_) pieces_.push_back(piece);
    size_ += other.size_;
    tail_.reset();  // the last piece may be the other plan's buffer
}

bool MaterializePlan(const OutputPlan& plan, Bytes* out, std::string* error) {
    Bytes result;
    result.reserve(static_cast<std::size_t>(plan.size()));
    Bytes buffer;
    for (const OutputPlan::Piece& piece : plan.pieces()) {
        if (!piece.IsFile()) {
            result.insert(result.end(), piece.data, piece.data + piece.length);
            continue;
        }
        int in = -1;
        if (!OpenPiece(piece, &in, error)) return false;
        Fd input(in);
        if (!ReadPiece(piece, in, 0, buffer, error, [&](const uint8_t* data, std::size_t size) {
                result.insert(result.end(), data, data + size);
                return true;
            }))
            return false;
    }
    if (const auto at = plan.peChecksumOffset()) Set32(result, *at, ComputePeChecksum(result, *at));
    *out = std::move(result);
    return true;
}

namespace {
// The temporary output being written, for RemovePendingOutput.
char g_pendingOutput[4096];
volatile sig_atomic_t g_pending = 0;

void SetPendingOutput(const std::string& temp) {
    g_pending = 0;
    if (temp.size() >= sizeof g_pendingOutput) return;
    std::memcpy(g_pendingOutput, temp.c_str(), temp.size() + 1);
    g_pending = 1;
}
}  // namespace

void RemovePendingOutput() {
    if (g_pending) ::unlink(g_pendingOutput);
    g_pending = 0;
}

bool MakeOutputFolders(const std::string& path, std::string* error) {
    const fs::path dir = fs::path(path).lexically_normal().parent_path();
    if (dir.empty()) return true;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    fs::create_directories(dir, ec);
    if (!ec) return true;
    // Name the first folder that could not be made (or the file in the way).
    fs::path made;
    for (const fs::path& part : dir) {
        made /= part;
        std::error_code e;
        if (!fs::is_directory(made, e)) break;
    }
    return Fail(error, "cannot make the folder " + made.string() + " for " + path + ": " + ec.message());
}

bool WritePlanAtomically(const std::string& path, const OutputPlan& plan, std::string* error) {
    const fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    if (!MakeOutputFolders(path, error)) return false;
    std::random_device random;
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.kvtmp", static_cast<unsigned>(random()));
        temp = dir / ("." + target.filename().string() + suffix);
        // O_EXCL: never reuses an existing file.
        fd = ::open(temp.string().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return Fail(error, "cannot write in " + dir.string() + ": " + std::strerror(errno));
    }
    if (fd < 0) return Fail(error, "cannot create a temporary file in " + dir.string());
    std::error_code ec;
    SetPendingOutput(temp.string());
    const bool written = WritePieces(fd, plan, path, error);
    g_pending = 0;
    const bool closed = ::close(fd) == 0;
    const int closeErrno = errno;
    if (!written || !closed) {
        fs::remove(temp, ec);
        return written ? Fail(error, "cannot write " + path + ": " + std::strerror(closeErrno)) : false;
    }
    using P = fs::perms;
    fs::permissions(temp, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Fail(error, "cannot make " + path + " executable: " + ec.message());
    }
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return Fail(error, "cannot write " + path + ": " + ec.message());
    }
    return true;
}

}  // namespace kv::pack
