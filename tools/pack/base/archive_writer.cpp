#include "archive_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "common/archive_format.h"
#include "common/fnv1a.h"
#include "text.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;


}  // namespace

EmbedRequest ParseEmbedArgument(const std::string& argument) {
    EmbedRequest r;
    std::error_code ec;
    const std::size_t eq = argument.rfind('=');
    if (eq == std::string::npos || fs::is_regular_file(argument, ec)) {
        r.path = argument;
        r.name = fs::path(argument).filename().string();
    } else {
        r.path = argument.substr(0, eq);
        // For "dir/app.jar=lib/app.jar" the name is "lib/app.jar"; nothing after the last '='
        // leaves it empty, which CheckArchiveNames refuses.
        r.name = argument.substr(eq + 1);
    }
    return r;
}

bool CheckArchiveNames(const std::vector<EmbedRequest>& requests, std::string* error) {
    std::set<std::string> seen;
    for (const EmbedRequest& r : requests) {
        const std::string& n = r.name;
        const std::string what = "--embed " + r.path + ": ";
        if (n.empty()) return Fail(error, what + "the stored name is empty");
        if (n.size() > kMaxArchiveName)
            return Fail(error, what + "the stored name is longer than " + std::to_string(kMaxArchiveName) + " bytes");
        if (!IsSafeArchiveName(n.data(), n.size()))
            return Fail(error, what + "the stored name \"" + n +
                                   "\" must be a relative file name without a drive, a leading separator or \"..\"");
        for (char c : n) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || std::strchr("<>\"|?*", c))
                return Fail(error, what + "the stored name \"" + n + "\" holds a character Windows forbids in file names");
        }
        for (std::size_t i = 0; i < n.size(); ++i) {
            // A part ends at the end of the name or before either kind of separator. In "lib./a"
            // the dot at index 3 stands before '/', so the name is refused; the dot in "a.b" ends
            // no part.
            const bool partEnds = i + 1 == n.size() || n[i + 1] == '/' || n[i + 1] == '\\';
            if (partEnds && (n[i] == '.' || n[i] == ' '))
                return Fail(error, what + "the stored name \"" + n +
                                       "\" has a part ending in a dot or a space, which Windows drops from file names");
        }
        // Only the last part is compared, in lower case, so the marker's name is refused in a
        // subfolder and in other casings too.
        const std::size_t slash = n.find_last_of("/\\");
        if (Lower(slash == std::string::npos ? n : n.substr(slash + 1)) == ".kelvora-in-use")
            return Fail(error, what + "\".kelvora-in-use\" is the name of the launcher's own marker file");
        if (!seen.insert(Lower(n)).second) return Fail(error, what + "the name \"" + n + "\" is embedded twice");
    }
    return true;
}

bool CheckArchiveNamesForLocation(const std::vector<EmbedRequest>& requests, int location, std::string* error) {
    if (location == 0) return true;
    for (const EmbedRequest& r : requests) {
        // Both separators count, so "lib\\app.jar" is treated as having a folder part just like
        // "lib/app.jar".
        if (r.name.find_first_of("/\\") == std::string::npos) continue;
        return Fail(error, "--embed " + r.path + ": the stored name \"" + r.name +
                               "\" has a folder part, but the launcher extracts into a folder of its own (--extract-location " +
                               std::to_string(location) +
                               ") and creates nothing below it; use a plain file name, or --extract-location 0 with the "
                               "folder beside the executable");
    }
    return true;
}

bool FileTimeOf(const std::string& path, uint64_t* fileTime, std::string* error) {
    std::error_code ec;
    const fs::file_time_type t = fs::last_write_time(path, ec);
    if (ec) return Fail(error, "cannot read the time of " + path + ": " + ec.message());
    const auto sys = std::chrono::file_clock::to_sys(t);
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
    // Floor division, so that times before 1970 round the same way as after.
    int64_t ticks = ns / 100;
    // For -1 ns the division gives 0 with remainder -1, and the step down yields tick -1.
    if (ns % 100 < 0) --ticks;
    // A time of 1970-01-01 becomes 116444736000000000. Ticks taken from 64-bit nanoseconds stay
    // below about 9.3e16 in size, so this sum cannot overflow.
    const int64_t shifted = ticks + kEpochDifference * 10000000LL;
    if (shifted < 0) return Fail(error, path + ": the file's time lies before 1601");
    *fileTime = static_cast<uint64_t>(shifted);
    return true;
}

namespace {

// Opens a regular file for reading. Anything else is refused before a read
// could wait for a writer (a FIFO) or never end (a device).
bool OpenRegular(const std::string& path, int* fd, struct stat* st, std::string* error) {
    // Without O_NONBLOCK, open itself would wait on a FIFO that has no writer, before the type
    // check below could refuse it.
    const int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    // Asks the descriptor, not the path, so the type and size belong to the very file that was
    // opened even if the path is replaced meanwhile.
    if (::fstat(f, st) != 0) {
        const int e = errno;
        ::close(f);
        return Fail(error, "cannot read " + path + ": " + std::strerror(e));
    }
    if (!S_ISREG(st->st_mode)) {
        ::close(f);
        return Fail(error, "cannot read " + path + ": " +
                               (S_ISDIR(st->st_mode) ? "it is a directory" : "it is not a regular file"));
    }
    *fd = f;
    // From here the caller owns the descriptor and has to close it; the failure paths above have
    // closed it already.
    return true;
}

}  // namespace

bool ReadWholeFile(const std::string& path, Bytes* data, std::string* error) {
    int fd = -1;
    struct stat st;
    if (!OpenRegular(path, &fd, &st, error)) return false;
    // Read into a buffer of the file's size; a file that grows meanwhile is
    // read on in doubling steps.
    Bytes out(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t filled = 0;
    while (true) {
        // A read into zero bytes of room returns 0 and would look like the end of the file, so
        // there must be space left. A 10-byte file starts with 11 bytes: one read fills 10, the
        // next finds the end without growing. A reported size of 0 starts with 1 byte and grows to
        // 65536 once that is filled.
        if (filled == out.size()) out.resize(std::max<std::size_t>(2 * out.size(), 65536));
        const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost by asking again.
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return Fail(error, "cannot read " + path + ": " + std::strerror(e));
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the spare room, and also covers a file that turned out shorter than its stat size.
    out.resize(filled);
    *data = std::move(out);
    return true;
}

namespace {
// Runs in the middle of whatever code touched the mapping, so it uses write and _exit instead of
// stdio and exit. Anything added here has to be async-signal-safe. It must not return either,
// since the faulting access would simply be repeated.
void OnInputCutShort(int) {
    RemovePendingOutput();
    static const char kText[] = "kelvora-pack: an input file was cut short while it was being read; nothing was written\n";
    const ssize_t ignored = ::write(2, kText, sizeof kText - 1);
    (void)ignored;
    ::_exit(1);
}
}  // namespace

// The handler is set for the whole process, so a SIGBUS from any other cause ends in the same
// message.
void GuardMappedInputs() {
    struct sigaction action {};
    action.sa_handler = OnInputCutShort;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, nullptr);
}

// Views obtained from bytes() point into this mapping or into owned_, so they must not outlive the
// object.
InputFile::~InputFile() {
    if (mapped_) ::munmap(mapped_, mappedSize_);
}

bool ReadInputFile(const std::string& path, InputFile* file, std::string* error) {
    int fd = -1;
    struct stat st;
    if (!OpenRegular(path, &fd, &st, error)) return false;
    // mmap refuses a length of zero, so an empty file goes straight to the plain read below.
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        // A failed mapping is not an error in itself, as the plain read is still to come. A
        // successful one stays valid after its descriptor is closed.
        if (p != MAP_FAILED) {
            ::close(fd);
            if (file->mapped_) ::munmap(file->mapped_, file->mappedSize_);
            file->mapped_ = p;
            file->mappedSize_ = static_cast<std::size_t>(st.st_size);
            file->owned_.clear();
            return true;
        }
    }
    ::close(fd);
    return ReadWholeFile(path, &file->owned_, error);
}

bool SourceDateEpoch(std::optional<uint32_t>* out, std::string* error) {
    out->reset();
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (!text || !*text) return true;
    uint64_t value = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9' || value > 0xFFFFFFFFu)
            return Fail(error, std::string("SOURCE_DATE_EPOCH=") + text +
                                   " is not a number of seconds from 1970 to 2106 (the range of a PE time stamp)");
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (value > 0xFFFFFFFFu)
        return Fail(error, std::string("SOURCE_DATE_EPOCH=") + text +
                               " is not a number of seconds from 1970 to 2106 (the range of a PE time stamp)");
    *out = static_cast<uint32_t>(value);
    return true;
}


uint64_t ReproducibleFileTime(uint32_t epoch, uint64_t contentHash) {
    return (static_cast<uint64_t>(epoch) + kEpochDifference) * 10000000ULL + contentHash % 10000000ULL;
}

namespace {

// FNV-1a of a file's bytes, read in pieces.
bool HashFile(const std::string& path, uint64_t* hash, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    uint64_t h = kv::kFnv1aOffset;
    unsigned char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return Fail(error, "cannot read " + path + ": " + std::strerror(e));
        }
        h = kv::Fnv1a(h, buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    *hash = h;
    return true;
}

}  // namespace

bool PlanArchive(const std::vector<EmbedRequest>& requests, OutputPlan* archive, std::string* error,
                 std::optional<uint32_t> epoch) {
    if (requests.size() > 0x7FFFFFFF) return Fail(error, "too many files to embed");
    OutputPlan out;
    out.Append32(static_cast<uint32_t>(requests.size()));
    for (const EmbedRequest& r : requests) {
        if (r.contents) {
            if (r.contents->size() > 0xFFFFFFFFu) return Fail(error, r.path + ": larger than 4 GB, too large to embed");
            out.Append(reinterpret_cast<const uint8_t*>(r.name.data()), r.name.size());
            const uint8_t zero = 0;
            out.Append(&zero, 1);
            const uint64_t fileTime =
                epoch ? ReproducibleFileTime(*epoch, kv::Fnv1a(kv::kFnv1aOffset, r.contents->data(), r.contents->size()))
                      : r.fileTime;
            out.Append32(static_cast<uint32_t>(fileTime));
            out.Append32(static_cast<uint32_t>(fileTime >> 32));
            out.Append32(static_cast<uint32_t>(r.contents->size()));
            out.AppendShared(r.contents);
            continue;
        }
        // Opened now so that an unreadable file is refused, with the reason it
        // cannot be read, before anything is written (without waiting for a
        // writer, should it be a pipe).
        const int fd = ::open(r.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Fail(error, "cannot read " + r.path + ": " + std::strerror(errno));
        struct stat st;
        const bool statted = ::fstat(fd, &st) == 0;
        const int statErrno = errno;
        ::close(fd);
        if (!statted) return Fail(error, "cannot read " + r.path + ": " + std::strerror(statErrno));
        if (S_ISDIR(st.st_mode)) return Fail(error, "cannot read " + r.path + ": it is a directory");
        uint64_t fileTime;
        if (!FileTimeOf(r.path, &fileTime, error)) return false;
        std::shared_ptr<Bytes> contents;
        uint64_t size;
        if (S_ISREG(st.st_mode)) {
            size = static_cast<uint64_t>(st.st_size);
        } else {
            contents = std::make_shared<Bytes>();
            if (!ReadWholeFile(r.path, contents.get(), error)) return false;
            size = contents->size();
        }
        if (epoch) {
            uint64_t hash = 0;
            if (contents) hash = kv::Fnv1a(kv::kFnv1aOffset, contents->data(), contents->size());
            else if (!HashFile(r.path, &hash, error)) return false;
            fileTime = ReproducibleFileTime(*epoch, hash);
        }
        if (size > 0xFFFFFFFFu) return Fail(error, r.path + ": larger than 4 GB, too large to embed");
        out.Append(reinterpret_cast<const uint8_t*>(r.name.data()), r.name.size());
        const uint8_t zero = 0;
        out.Append(&zero, 1);
        out.Append32(static_cast<uint32_t>(fileTime));
        out.Append32(static_cast<uint32_t>(fileTime >> 32));
        out.Append32(static_cast<uint32_t>(size));
        if (contents) {
            out.AppendShared(contents);
        } else {
            out.AppendFile(r.path, size);
        }
        if (out.size() > 0x7FFFFFFF) return Fail(error, "the embedded files add up to more than 2 GB");
    }
    *archive = std::move(out);
    return true;
}

bool BuildArchive(const std::vector<EmbedRequest>& requests, Bytes* archive, std::string* error,
                  std::optional<uint32_t> epoch) {
    OutputPlan plan;
    return PlanArchive(requests, &plan, error, epoch) && MaterializePlan(plan, archive, error);
}

bool WriteFileAtomically(const std::string& path, const Bytes& data, std::string* error) {
    OutputPlan plan;
    // The plan refers to the caller's bytes, which stay alive because the plan is written and
    // dropped before this function returns.
    plan.AppendBorrowed(data.data(), data.size());
    return WritePlanAtomically(path, plan, error);
}

}  // namespace kv::pack
