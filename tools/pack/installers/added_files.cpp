/*
 * Turns an --add argument into source files with installed paths, and checks a finished list of
 * destinations for collisions. ParseAddArgument decides what the argument names, then either
 * records one file itself or hands a folder to AddDirectory, which calls itself for subfolders;
 * both take the mode from CheckReadableFile and append to the caller's vector. What differs
 * between packages comes in through AddedFileRules. A failure returns false with a message and may
 * leave files already appended, so the vector is of no use then. CheckDestinationsUnique needs the
 * complete list, because a later file can clash with an earlier one.
 */
#include "added_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/bytes.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace kv::pack {

namespace {

// The flag is set here and cleared nowhere in this code, so a caller that reuses one flag has to
// reset it first. The pointer is written without a test and must not be null.
bool ReadFail(bool* unreadable, std::string* error, const std::string& text) {
    *unreadable = true;
    return Fail(error, text);
}

// Splits DEST at the rules' separators; "." or an empty text is the root.
bool SplitDest(const std::string& dest, const std::string& what, const AddedFileRules& rules,
               std::vector<std::string>* parts, std::string* error) {
    parts->clear();
    if (dest == "." || dest.empty()) return true;
    std::string part;
    // Runs one step past the end so that the last part is closed by the same branch as the others.
    // "a/b" gives "a" and "b"; "/a", "a//b" and "a/" each produce an empty part and fail.
    for (std::size_t i = 0; i <= dest.size(); ++i) {
        if (i == dest.size() || std::strchr(rules.separators, dest[i])) {
            if (part.empty()) return Fail(error, what + ": \"" + dest + "\" must be a relative path without empty parts");
            if (!rules.checkPart(part, what, error)) return false;
            parts->push_back(part);
            part.clear();
        } else {
            part.push_back(dest[i]);
        }
    }
    return true;
}

// Adds `dir`'s files below `base` (sorted, so that the package is the same
// each time).
bool AddDirectory(const std::string& dir, const std::vector<std::string>& base, const std::string& what,
                  const AddedFileRules& rules, std::vector<AddedFile>* files, std::string* error, bool* unreadable) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return ReadFail(unreadable, error, what + ": cannot read the folder " + dir + ": " + ec.message());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        if (!rules.checkPart(name, what + ": " + entry.string(), error)) return false;
        std::vector<std::string> dest = base;
        dest.push_back(name);
        // symlink_status looks at the entry itself, status at what it points to. A real folder is
        // walked and a link to a folder refused, so a link cannot lead the walk round in a circle;
        // a link to a file goes on to CheckReadableFile.
        const fs::file_status link = fs::symlink_status(entry, ec);
        const fs::file_status target = fs::status(entry, ec);
        if (fs::is_directory(link)) {
            if (!AddDirectory(entry.string(), dest, what, rules, files, error, unreadable)) return false;
        } else if (fs::is_symlink(link) && fs::is_directory(target)) {
            return Fail(error, what + ": " + entry.string() + " is a link to a folder; add the folder itself");
        } else {
            AddedFile f;
            if (!CheckReadableFile(entry.string(), what, &f.mode, error, unreadable)) return false;
            f.source = entry.string();
            f.dest = JoinParts(dest);
            files->push_back(f);
        }
        // The vector also holds files from earlier --add arguments, so the limit counts them
        // together.
        if (rules.maxFiles != 0 && files->size() > rules.maxFiles)
            return Fail(error, what + ": more than " + std::to_string(rules.maxFiles) + " files, more than a package holds");
    }
    return true;
}

}  // namespace

std::string JoinParts(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

bool CheckReadableFile(const std::string& path, const std::string& what, unsigned* mode, std::string* error,
                       bool* unreadable) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe. The type
    // and mode are then read from the open descriptor, so they belong to the very file that proved
    // readable.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ReadFail(unreadable, error, what + ": cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return ReadFail(unreadable, error, what + ": " + path + " is not a regular file");
    *mode = (st.st_mode & 0111) ? 0755 : 0644;
    return true;
}

bool ParseAddArgument(const std::string& argument, const AddedFileRules& rules, std::vector<AddedFile>* files,
                      std::string* error, bool* unreadable) {
    const std::string what = "--add " + argument;
    std::error_code ec;
    std::string path = argument, dest;
    bool destGiven = false;
    const std::size_t eq = argument.rfind('=');
    // An existing path is taken whole even when its name holds '='. Otherwise the last '=' splits:
    // "x=1=lib" gives the path "x=1" and the destination "lib".
    if (eq != std::string::npos && !fs::exists(argument, ec)) {
        path = argument.substr(0, eq);
        dest = argument.substr(eq + 1);
        destGiven = true;
        if (dest.empty())
            return Fail(error, what + ": the destination after '=' is empty (\".\" is " + rules.destRoot + ")");
    }
    if (path.empty()) return Fail(error, what + ": no file or folder named");
    const fs::file_status st = fs::status(path, ec);
    if (!fs::exists(st)) return ReadFail(unreadable, error, what + ": " + path + " does not exist");
    std::string name = fs::path(path).lexically_normal().filename().string();
    // A path such as "lib/", "." or ".." has no usable last name. Made absolute and normalised it
    // ends in a slash, so the parent's last name is the folder's own: "." in /srv/app gives "app".
    if (name.empty() || name == "." || name == "..") name = fs::absolute(path, ec).lexically_normal().parent_path().filename().string();
    std::vector<std::string> parts;
    if (fs::is_directory(st)) {
        if (destGiven) {
            if (!SplitDest(dest, what, rules, &parts, error)) return false;
        } else {
            if (!rules.checkPart(name, what, error)) return false;
            parts.push_back(name);
        }
        // Earlier arguments may already have filled the vector, so an empty folder shows as an
        // unchanged count, not as an empty vector.
        const std::size_t before = files->size();
        if (!AddDirectory(path, parts, what, rules, files, error, unreadable)) return false;
        if (files->size() == before) return Fail(error, what + ": the folder holds no file");
        return true;
    }
    AddedFile f;
    if (!CheckReadableFile(path, what, &f.mode, error, unreadable)) return false;
    if (destGiven) {
        if (!SplitDest(dest, what, rules, &parts, error)) return false;
        if (parts.empty()) parts.push_back(name);  // FILE=. : into the root itself
    } else {
        parts.push_back(name);
    }
    // The last part can be the source's own name, which SplitDest has not checked.
    if (!rules.checkPart(parts.back(), what, error)) return false;
    f.source = path;
    f.dest = JoinParts(parts);
    files->push_back(f);
    return true;
}

bool CheckDestinationsUnique(const std::vector<PlannedDestination>& files, const AddedFileRules& rules,
                             std::string* error) {
    std::map<std::string, const PlannedDestination*> byFile;
    std::map<std::string, const PlannedDestination*> folders;
    for (const PlannedDestination& f : files) {
        // Case is folded in the key alone; messages show the destinations as they were given.
        const std::string key = rules.foldCase ? Lower(f.dest) : f.dest;
        const auto [it, fresh] = byFile.emplace(key, &f);
        if (!fresh)
            return Fail(error, "two files with one destination: " + it->second->shown + " and " + f.shown +
                                   " would both be installed as " + rules.shownPrefix + f.dest);
        // Records each folder above the file: "opt/acme/a.jar" needs "opt" and "opt/acme". emplace
        // keeps the first file that needed a folder, and the message below names that one.
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
            folders.emplace(key.substr(0, slash), &f);
    }
    // A second pass, because the file that needs the folder may come before or after the file that
    // takes its name.
    for (const auto& [key, file] : byFile) {
        const auto folder = folders.find(key);
        if (folder != folders.end())
            return Fail(error, file->shown + " would be installed as " + rules.shownPrefix + file->dest +
                                   ", a folder that " + folder->second->shown + " needs");
    }
    return true;
}

}  // namespace kv::pack
