/*
 * Turns --embed arguments into one archive held in memory, and puts finished bytes on disk. Each
 * argument becomes a path and a stored name, the names are checked as a set, and the archive is a
 * count followed by one entry per file in list order. Building the archive does not check the
 * names again, so the name check has to come first. Functions that can fail return false and pass
 * a message through the optional error pointer.
 */
#include "archive_writer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>

#include "common/archive_format.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

bool Fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

// Changes only A to Z, whatever the locale, so the bytes of UTF-8 letters pass through and names
// that differ in the case of such letters still count as different.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

}  // namespace

EmbedRequest ParseEmbedArgument(const std::string& argument) {
    EmbedRequest r;
    std::error_code ec;
    const std::size_t eq = argument.rfind('=');
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    // For "a=b.txt=c" with no such file, the split gives path "a=b.txt" and name "c".
    if (eq == std::string::npos || fs::is_regular_file(argument, ec)) {
        r.path = argument;
        r.name = fs::path(argument).filename().string();
    } else {
        r.path = argument.substr(0, eq);
        r.name = argument.substr(eq + 1);
    }
    return r;
}

bool CheckArchiveNames(const std::vector<EmbedRequest>& requests, bool forWindows, std::string* error) {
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
        if (forWindows) {
            for (char c : n) {
                // Where char is signed, bytes from 0x80 up are negative and would count as below
                // 0x20; the unsigned value keeps non-ASCII names allowed.
                const unsigned char u = static_cast<unsigned char>(c);
                if (u < 0x20 || std::strchr("<>\"|?*", c))
                    return Fail(error, what + "the stored name \"" + n + "\" holds a character Windows forbids in file names");
            }
        }
        if (!seen.insert(Lower(n)).second) return Fail(error, what + "the name \"" + n + "\" is embedded twice");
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
    // Integer division cuts toward zero: -150 ns gives -1 with remainder -50, and the step down
    // makes it -2.
    if (ns % 100 < 0) --ticks;
    const int64_t shifted = ticks + kEpochDifference * 10000000LL;
    if (shifted < 0) return Fail(error, path + ": the file's time lies before 1601");
    *fileTime = static_cast<uint64_t>(shifted);
    return true;
}

bool ReadWholeFile(const std::string& path, Bytes* data, std::string* error) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return Fail(error, "cannot read " + path + ": it is a directory");
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    Bytes out;
    unsigned char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    // fread returns 0 both at the end and on an error, so the stream has to be asked, and before
    // fclose makes it invalid.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return Fail(error, "cannot read " + path);
    *data = std::move(out);
    return true;
}

bool BuildArchive(const std::vector<EmbedRequest>& requests, Bytes* archive, std::string* error) {
    if (requests.size() > 0x7FFFFFFF) return Fail(error, "too many files to embed");
    Bytes out;
    Append32(out, static_cast<uint32_t>(requests.size()));
    for (const EmbedRequest& r : requests) {
        uint64_t fileTime;
        if (!FileTimeOf(r.path, &fileTime, error)) return false;
        Bytes contents;
        if (!ReadWholeFile(r.path, &contents, error)) return false;
        if (contents.size() > 0xFFFFFFFFu) return Fail(error, r.path + ": larger than 4 GB, too large to embed");
        out.insert(out.end(), r.name.begin(), r.name.end());
        // The zero byte ends the name. The low half of the time, its high half and the size
        // follow, so the contents need no end marker.
        out.push_back(0);
        Append32(out, static_cast<uint32_t>(fileTime));
        Append32(out, static_cast<uint32_t>(fileTime >> 32));
        Append32(out, static_cast<uint32_t>(contents.size()));
        out.insert(out.end(), contents.begin(), contents.end());
        // Names and header fields count toward this limit too, since it measures the whole archive
        // so far.
        if (out.size() > 0x7FFFFFFF) return Fail(error, "the embedded files add up to more than 2 GB");
    }
    *archive = std::move(out);
    return true;
}

bool WriteFileAtomically(const std::string& path, const Bytes& data, std::string* error) {
    const fs::path target(path);
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device random;
    fs::path temp;
    std::FILE* f = nullptr;
    for (int attempt = 0; attempt < 100 && !f; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".%08x.kvtmp", static_cast<unsigned>(random()));
        temp = dir / ("." + target.filename().string() + suffix);
        f = std::fopen(temp.string().c_str(), "wbx");  // never reuses an existing file
        // Only a name already taken is worth another random suffix; a reason such as a missing
        // directory would come back on the next attempt.
        if (!f && errno != EEXIST) return Fail(error, "cannot write in " + dir.string() + ": " + std::strerror(errno));
    }
    if (!f) return Fail(error, "cannot create a temporary file in " + dir.string());
    const bool written = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    const int savedErrno = errno;
    // Buffered bytes may be written only now, so a full disk can show up here even after fwrite
    // reported success.
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        fs::remove(temp, ec);
        return Fail(error, "cannot write " + path + ": " + std::strerror(written ? errno : savedErrno));
    }
    using P = fs::perms;
    // Set before the rename, so the new file appears under the target name with its final mode
    // already in place.
    fs::permissions(temp, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Fail(error, "cannot make " + path + " executable: " + ec.message());
    }
    // The temporary file lies in the target's own directory, so the rename stays within one file
    // system and can replace an old target in one step.
    fs::rename(temp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return Fail(error, "cannot write " + path + ": " + ec.message());
    }
    return true;
}

}  // namespace kv::pack
