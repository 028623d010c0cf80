/*
 * Builds a whole tar archive in memory from a list of entries. For each entry WriteTar loads the
 * bytes, writes a PAX block first when the name or link target is over 100 bytes, then the ustar
 * header and the data, each padded to whole 512-byte blocks. Nothing is taken from the clock or
 * the source file's attributes, so equal entries and contents give equal bytes.
 */
#include "tar_writer.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "bytes.h"

namespace kv::pack {

namespace {

constexpr std::size_t kBlock = 512;

// width - 1 octal digits, zero-padded, and a terminating NUL (values that do
// not fit keep their low digits: sizes and ids here stay far below).
void Octal(char* field, std::size_t width, unsigned long long value) {
    // Filled from the right: mode 0644 in a field of 8 becomes "0000644" and the NUL.
    field[width - 1] = '\0';
    for (std::size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// One PAX record "LEN key=value\n", LEN counting itself.
std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::size_t body = key.size() + value.size() + 3;  // ' ', '=', '\n'
    // The length counts its own digits, so it is searched upwards. With key "path" and a value of
    // 101 bytes, body is 108; 109 does not fit, 111 does (3 digits + 108).
    std::size_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + key + "=" + value + "\n";
}

void Pad(std::string* out) {
    // 700 bytes leave a rest of 188, so 324 zeros bring them to 1024; a size already on a block's
    // edge gets none.
    const std::size_t rest = out->size() % kBlock;
    if (rest) out->append(kBlock - rest, '\0');
}

// A header block; false when the name does not fit a ustar header as it is.
void Header(std::string* out, const std::string& name, char type, unsigned mode, unsigned uid, unsigned gid,
            const std::string& uname, const std::string& gname, unsigned long long size, long long mtime,
            const std::string& link) {
    char h[kBlock] = {};
    // A longer name is cut to 100 bytes here; the PAX record before this header carries it in
    // full.
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    Octal(h + 100, 8, mode & 07777);
    Octal(h + 108, 8, uid);
    Octal(h + 116, 8, gid);
    Octal(h + 124, 12, size);
    Octal(h + 136, 12, static_cast<unsigned long long>(mtime < 0 ? 0 : mtime));
    // The checksum is defined over the header with its own field as eight spaces, so they must
    // stand there before the sum; six digits, a NUL and a space then replace them.
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memcpy(h + 265, uname.data(), std::min<std::size_t>(uname.size(), 31));
    std::memcpy(h + 297, gname.data(), std::min<std::size_t>(gname.size(), 31));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    Octal(h + 148, 7, sum);
    h[155] = ' ';
    out->append(h, kBlock);
}

}  // namespace

bool WriteTar(const std::vector<TarEntry>& entries, std::string* archive, std::string* error) {
    std::string& out = *archive;
    out.clear();
    for (const TarEntry& e : entries) {
        std::string name = e.kind == TarEntry::Kind::Folder ? e.name + "/" : e.name;
        std::string data;
        if (e.kind == TarEntry::Kind::File) {
            if (e.source.empty()) {
                data = e.data;
            } else {
                std::ifstream in(e.source, std::ios::binary);
                if (!in) return Fail(error, "cannot read " + e.source);
                data.assign(std::istreambuf_iterator<char>(in), {});
                if (in.bad()) return Fail(error, "cannot read " + e.source);
            }
        }
        std::string pax;
        if (name.size() > 100) pax += PaxRecord("path", name);
        if (e.linkTarget.size() > 100) pax += PaxRecord("linkpath", e.linkTarget);
        if (!pax.empty()) {
            // The name is cut to 80 bytes so that with its prefix (91 at most) this header needs
            // no PAX record itself.
            Header(&out, "PaxHeaders/" + name.substr(0, 80), 'x', 0644, 0, 0, "", "", pax.size(), e.mtime, "");
            out += pax;
            Pad(&out);
        }
        const char type = e.kind == TarEntry::Kind::File ? '0' : e.kind == TarEntry::Kind::Folder ? '5' : '2';
        Header(&out, name, type, e.mode, e.uid, e.gid, e.uname, e.gname, data.size(), e.mtime, e.linkTarget);
        out += data;
        Pad(&out);
    }
    // Two blocks of zeros mark the end of a tar archive, also of one without entries.
    out.append(2 * kBlock, '\0');
    return true;
}

}  // namespace kv::pack
