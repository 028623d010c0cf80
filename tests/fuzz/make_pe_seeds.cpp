// Writes the PE seeds of the `pe` fuzz target: tiny launchers (a few hundred
// bytes to 2 KB instead of the real stub's hundreds) that still carry a
// settings table, an archive and other resources, in the layouts the writer
// treats differently. Run: make_pe_seeds DIR
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "windows/resources.h"

using namespace kv::pack;

namespace {

struct Section {
    const char* name;
    uint32_t rva;
    Bytes data;
    uint32_t characteristics;
};

Resource StringBlock(unsigned block, const std::vector<std::pair<unsigned, std::u16string>>& strings) {
    std::u16string s[16];
    for (const auto& [index, text] : strings) s[index] = text;
    Bytes data;
    for (const std::u16string& t : s) {
        Append16(data, static_cast<uint16_t>(t.size()));
        for (char16_t c : t) Append16(data, static_cast<uint16_t>(c));
    }
    Resource r;
    r.type = ResourceName::Id(kRtString);
    r.name = ResourceName::Id(block);
    r.data = data;
    return r;
}

Resource Raw(ResourceName type, ResourceName name, uint32_t language, Bytes data) {
    Resource r;
    r.type = type;
    r.name = name;
    r.language = language;
    r.data = std::move(data);
    return r;
}

ResourceName Named(const std::u16string& text) { return ResourceName{true, 0, text}; }

std::vector<Resource> Table(bool named) {
    std::vector<Resource> r;
    r.push_back(StringBlock(1024 / 16 + 1, {{0, u"0x00010003"}}));
    r.push_back(StringBlock(1056 / 16 + 1, {{0, u"-Xmx64m"}}));
    r.push_back(StringBlock(1232 / 16 + 1, {{0, u"app.ini"}}));
    r.push_back(StringBlock(1280 / 16 + 1, {{0, u"Svc\u00e9"}}));
    r.push_back(StringBlock(1616 / 16 + 1, {{0, u"Error accessing file/directory: %s"}}));
    // An archive of one entry: "a.jar", a time, 3 bytes.
    Bytes archive;
    Append32(archive, 1);
    for (char c : std::string("a.jar")) archive.push_back(static_cast<uint8_t>(c));
    archive.push_back(0);
    Append32(archive, 0x89ABCDEF);
    Append32(archive, 0x01D00000);
    Append32(archive, 3);
    archive.insert(archive.end(), {'x', 'y', 'z'});
    r.push_back(Raw(ResourceName::Id(kRtRcdata), ResourceName::Id(kArchiveResourceId), 0, archive));
    r.push_back(Raw(ResourceName::Id(kRtMessageTable), ResourceName::Id(1), 1033, Bytes{1, 0, 0, 0}));
    if (named) {
        r.push_back(Raw(Named(u"MANIFEST"), Named(u"App"), 0, Bytes{'<', 'x', '/', '>'}));
        r.push_back(Raw(ResourceName::Id(kRtRcdata), Named(u"extra"), 7, Bytes{9}));
        // A second language of a settings block: replaced too.
        r.push_back(StringBlock(1232 / 16 + 1, {{0, u"other.ini"}}));
        r.back().language = 1031;
    }
    return r;
}

// DOS header, PE header, one optional header, the sections in order, then
// `overlay`. The resource section is the one named ".rsrc".
Bytes Image(bool plus, std::vector<Section> sections, const Bytes& overlay, bool certificate) {
    const uint32_t fileAlign = 0x200, sectionAlign = 0x1000;
    const uint16_t optionalSize = plus ? 240 : 224;
    Bytes f(0x40, 0);
    f[0] = 'M';
    f[1] = 'Z';
    Set32(f, 0x3C, 0x40);
    f.insert(f.end(), {'P', 'E', 0, 0});
    Append16(f, plus ? 0x8664 : 0x14C);
    Append16(f, static_cast<uint16_t>(sections.size()));
    Append32(f, 0);
    Append32(f, 0);
    Append32(f, 0);
    Append16(f, optionalSize);
    Append16(f, plus ? 0x22 : 0x102);
    const std::size_t optional = f.size();
    f.resize(optional + optionalSize, 0);
    Set16(f, optional, plus ? 0x20B : 0x10B);
    Set32(f, optional + 32, sectionAlign);
    Set32(f, optional + 36, fileAlign);
    Set16(f, optional + 68, 3);  // console
    const std::size_t countAt = optional + (plus ? 108 : 92);
    Set32(f, countAt, 16);
    const std::size_t directories = countAt + 4;
    const std::size_t table = f.size();
    f.resize(table + 40 * sections.size(), 0);
    const uint32_t headers = 0x200;
    Set32(f, optional + 60, headers);
    f.resize(headers, 0);
    uint32_t imageEnd = sectionAlign;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        Section& s = sections[i];
        const std::size_t h = table + 40 * i;
        for (int k = 0; k < 8 && s.name[k]; ++k) f[h + k] = static_cast<uint8_t>(s.name[k]);
        const uint32_t raw = static_cast<uint32_t>((s.data.size() + fileAlign - 1) & ~std::size_t{fileAlign - 1});
        Set32(f, h + 8, static_cast<uint32_t>(s.data.size()));
        Set32(f, h + 12, s.rva);
        Set32(f, h + 16, raw);
        Set32(f, h + 20, static_cast<uint32_t>(f.size()));
        Set32(f, h + 36, s.characteristics);
        if (std::string(s.name) == ".rsrc") {
            Set32(f, directories + 16, s.rva);
            Set32(f, directories + 20, static_cast<uint32_t>(s.data.size()));
        }
        f.insert(f.end(), s.data.begin(), s.data.end());
        f.resize(f.size() + (raw - s.data.size()), 0);
        imageEnd = s.rva + ((static_cast<uint32_t>(s.data.size()) + sectionAlign - 1) & ~(sectionAlign - 1));
    }
    Set32(f, optional + 56, imageEnd);
    if (certificate) {
        // A fake signature at the start of the overlay: dropped when written.
        Set32(f, directories + 32, static_cast<uint32_t>(f.size()));
        Set32(f, directories + 36, 16);
        f.insert(f.end(), 16, 0xCE);
    }
    f.insert(f.end(), overlay.begin(), overlay.end());
    return f;
}

Bytes Resources(bool named, uint32_t rva) {
    Bytes section;
    std::string error;
    if (!BuildResourceSection(Table(named), rva, &section, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    return section;
}

void Write(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.data(), 1, b.size(), f) != b.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_pe_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const uint32_t code = 0x60000020, data = 0xC0000040, rsrc = 0x40000040;
    // PE32+, resources last: rewritten in place.
    Write(dir + "/pe64-rsrc-last",
          Image(true, {{".text", 0x1000, Bytes(16, 0xC3), code}, {".rsrc", 0x2000, Resources(false, 0x2000), rsrc}}, {}, false));
    // PE32, resources before another section, overlay and a signature: a
    // new section is added and the overlay moves.
    Write(dir + "/pe32-rsrc-middle-overlay",
          Image(false, {{".rsrc", 0x1000, Resources(true, 0x1000), rsrc}, {".data", 0x2000, Bytes(8, 0x11), data}},
                Bytes{'t', 'r', 'a', 'i', 'l'}, true));
    // PE32+ with named resources, several languages, only section.
    Write(dir + "/pe64-named-only-rsrc", Image(true, {{".rsrc", 0x1000, Resources(true, 0x1000), rsrc}}, {}, false));
    return 0;
}
