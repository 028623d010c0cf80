/*
 * Checks Windows application manifests and rewrites their requested execution level in place. Both
 * entry points first pass the text through one gate for size, UTF-8 and XML form, which yields a
 * flat list of elements in document order, the root first. Names in that list are views into the
 * manifest text and attribute values are byte offsets into it, so the text must stay unchanged
 * while the list is in use. CheckManifest then looks at the root element, while SetExecutionLevel
 * uses the offsets to splice new values into a copy, leaving the rest of the text byte for byte as
 * it was.
 */
#include "manifest.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/bytes.h"
#include "base/text.h"

namespace kv::pack {

namespace {

constexpr std::string_view kAssemblyNamespace = "urn:schemas-microsoft-com:asm.v1";
// The number of elements that may be open at once: a start tag met while 256 are open is refused.
constexpr std::size_t kMaxDepth = 256;

// The value lies in [valueBegin, valueEnd) of the scanned text, without its quotes. It is kept
// raw: character references in it are checked but not expanded.
struct Attribute {
    std::string_view name;
    std::size_t valueBegin = 0, valueEnd = 0;
};

// The content range runs from just after the start tag to the '<' of the end tag. For an empty
// element such as <a/> both ends are the offset after "/>".
struct Element {
    std::string_view name;
    std::vector<Attribute> attributes;
    std::size_t contentBegin = 0, contentEnd = 0;
    bool hasChildren = false;
};

// Cuts the prefix at the first colon, so "v3:requestedExecutionLevel" gives
// "requestedExecutionLevel". The prefix is not resolved to its namespace.
std::string_view LocalName(std::string_view name) {
    const std::size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as name characters, so multi-byte UTF-8 names pass whole without being
// decoded. The unsigned copy is needed because char may be signed, and such bytes would then
// compare as negative.
bool IsNameStart(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// A small XML 1.0 well-formedness check that records the elements, their
// attributes and where their content lies. No document type declaration
// (so no entities beyond the five predefined ones).
class Scanner {
public:
    // Keeps a view, not a copy. The position and the collected elements are not reset by Scan, so
    // a Scanner serves for one scan.
    explicit Scanner(std::string_view text) : t_(text) {}

    bool Scan(std::vector<Element>* elements, std::string* error) {
        error_ = error;
        // Skipping the byte-order mark moves the position, not the text, so recorded offsets still
        // count from the first byte of the manifest.
        if (t_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        // The character after "<?xml" decides: "<?xml-stylesheet" is an ordinary processing
        // instruction and is left to Misc.
        if (t_.substr(p_, 5) == "<?xml" && p_ + 5 < t_.size() && (IsSpace(t_[p_ + 5]) || t_[p_ + 5] == '?')) {
            const std::size_t end = t_.find("?>", p_);
            if (end == std::string_view::npos) return Bad("the XML declaration is not closed");
            const std::string_view declaration = t_.substr(p_, end - p_);
            const std::size_t enc = declaration.find("encoding");
            if (enc != std::string_view::npos) {
                std::size_t q = declaration.find_first_of("\"'", enc);
                // A missing opening quote makes close npos as well, so the one test below covers
                // both quotes.
                const std::size_t close = q == std::string_view::npos ? q : declaration.find(declaration[q], q + 1);
                if (close == std::string_view::npos) return Bad("the XML declaration's encoding is not quoted");
                std::string name(declaration.substr(q + 1, close - q - 1));
                // Encoding names are compared without regard to case, so "UTF-8" and "utf-8" both
                // pass.
                std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                if (name != "utf-8") return Bad("the manifest declares the encoding " + name + "; write it in UTF-8");
            }
            p_ = end + 2;
        }
        if (!Misc(true)) return false;
        // Misc(true) also succeeds when it runs out of text, so an empty or comment-only manifest
        // is caught here.
        if (p_ >= t_.size()) return Bad("there is no root element");
        if (!Elements()) return false;
        if (!Misc(false)) return false;
        if (p_ < t_.size()) return Bad("there is content after the root element");
        *elements = std::move(elements_);
        return true;
    }

private:
    bool Bad(const std::string& what) {
        const std::size_t at = std::min(p_, t_.size());
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
        return Fail(error_, "the manifest is not well-formed XML (line " + std::to_string(line) + "): " + what);
    }
    bool At(std::string_view s) const { return t_.substr(p_, s.size()) == s; }

    // Comments, processing instructions and white space; before the root
    // element a document type declaration is refused by name.
    bool Misc(bool beforeRoot) {
        // Stops with p_ on the '<' of the root element, or at the end of the text.
        while (p_ < t_.size()) {
            if (IsSpace(t_[p_])) {
                ++p_;
            } else if (At("<!--")) {
                if (!Comment()) return false;
            } else if (At("<?")) {
                if (!ProcessingInstruction()) return false;
            } else if (At("<!DOCTYPE")) {
                return Bad("a document type declaration is not allowed in a manifest");
            } else if (t_[p_] == '<') {
                if (beforeRoot) return true;
                return Bad("there is content after the root element");
            } else {
                return Bad(beforeRoot ? "text before the root element" : "text after the root element");
            }
        }
        return true;
    }

    bool Comment() {
        // XML forbids "--" inside a comment, so the first one found must already be part of "-->".
        // "<!-- a -- b -->" fails on the next check but one.
        const std::size_t end = t_.find("--", p_ + 4);
        if (end == std::string_view::npos) return Bad("a comment is not closed");
        if (end + 2 >= t_.size() || t_[end + 2] != '>') return Bad("a comment holds \"--\"");
        if (!Chars(p_ + 4, end)) return false;
        p_ = end + 3;
        return true;
    }

    bool ProcessingInstruction() {
        const std::size_t end = t_.find("?>", p_ + 2);
        if (end == std::string_view::npos) return Bad("a processing instruction is not closed");
        std::size_t n = p_ + 2;
        if (n >= t_.size() || !IsNameStart(t_[n])) return Bad("a processing instruction has no name");
        while (n < end && IsNameChar(t_[n])) ++n;
        // The target is compared in lower case, so "<?XML" is refused here too, as XML reserves
        // the name in every casing.
        std::string target(t_.substr(p_ + 2, n - p_ - 2));
        std::transform(target.begin(), target.end(), target.begin(), [](unsigned char c) { return std::tolower(c); });
        if (target == "xml") return Bad("an XML declaration may only stand at the very beginning");
        if (!Chars(n, end)) return false;
        p_ = end + 2;
        return true;
    }

    // Characters XML allows (the text is valid UTF-8 already): no control
    // characters but tab, line feed and carriage return.
    bool Chars(std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const unsigned char c = static_cast<unsigned char>(t_[i]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                // Moves to the bad byte first, so that the message names its line and not the
                // start of the run.
                p_ = i;
                return Bad("a control character");
            }
        }
        return true;
    }

    bool Name(std::string_view* name) {
        const std::size_t start = p_;
        if (p_ >= t_.size() || !IsNameStart(t_[p_])) return Bad("a name was expected");
        while (p_ < t_.size() && IsNameChar(t_[p_])) ++p_;
        *name = t_.substr(start, p_ - start);
        return true;
    }

    void Spaces() {
        while (p_ < t_.size() && IsSpace(t_[p_])) ++p_;
    }

    // "&...;" at p_: a character reference or one of the predefined entities.
    bool Reference() {
        // The distance limit keeps a stray '&' from pairing with a semicolon far off in the text.
        // The longest plain form, "&#x10FFFF;", has its semicolon 9 characters after the '&'.
        const std::size_t end = t_.find(';', p_);
        if (end == std::string_view::npos || end - p_ > 12) return Bad("a bare '&' (write &amp;)");
        const std::string_view body = t_.substr(p_ + 1, end - p_ - 1);
        if (!body.empty() && body[0] == '#') {
            // Only a lower-case x marks a hexadecimal reference; in "&#X41;" the X fails as a
            // decimal digit.
            const bool hex = body.size() > 1 && body[1] == 'x';
            const std::string_view digits = body.substr(hex ? 2 : 1);
            if (digits.empty()) return Bad("an empty character reference");
            uint32_t v = 0;
            for (char c : digits) {
                int d;
                if (c >= '0' && c <= '9') d = c - '0';
                else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
                else return Bad("a malformed character reference");
                v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
                // Tested after each digit so that v cannot wrap: it is at most 0x10FFFF before the
                // next step, and 0x10FFFF * 16 + 15 still fits in 32 bits. "&#x41;" goes 4, then 4
                // * 16 + 1 = 65.
                if (v > 0x10FFFF) return Bad("a character reference beyond Unicode");
            }
            // Leaves out zero, the other control characters, the surrogates D800 to DFFF, and FFFE
            // and FFFF.
            const bool ok = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) || (v >= 0xE000 && v <= 0xFFFD) ||
                            v >= 0x10000;
            if (!ok) return Bad("a character reference to a character XML does not allow");
        } else if (body != "lt" && body != "gt" && body != "amp" && body != "quot" && body != "apos") {
            return Bad("the entity &" + std::string(body) + "; is not defined");
        }
        p_ = end + 1;
        return true;
    }

    // Entered with p_ on the '<'; on success p_ is just past '>' or "/>", and empty tells which of
    // the two it was.
    bool StartTag(Element* e, bool* empty) {
        ++p_;  // '<'
        if (!Name(&e->name)) return false;
        for (;;) {
            // Remembered to see whether any white space was skipped: in a="1"b="2" nothing
            // separates the attributes, and the tag is refused.
            const std::size_t before = p_;
            Spaces();
            if (p_ >= t_.size()) return Bad("the file ends inside a tag");
            if (At("/>")) {
                p_ += 2;
                *empty = true;
                return true;
            }
            if (t_[p_] == '>') {
                ++p_;
                *empty = false;
                return true;
            }
            if (before == p_) return Bad("attributes must be separated by white space");
            Attribute a;
            if (!Name(&a.name)) return false;
            // Names are compared as written, prefix included.
            for (const Attribute& other : e->attributes)
                if (other.name == a.name) return Bad("the attribute " + std::string(a.name) + " is given twice");
            Spaces();
            if (p_ >= t_.size() || t_[p_] != '=') return Bad("an attribute without '='");
            ++p_;
            Spaces();
            if (p_ >= t_.size() || (t_[p_] != '"' && t_[p_] != '\'')) return Bad("an attribute value without quotes");
            const char quote = t_[p_++];
            a.valueBegin = p_;
            while (p_ < t_.size() && t_[p_] != quote) {
                if (t_[p_] == '<') return Bad("'<' inside an attribute value");
                if (t_[p_] == '&') {
                    if (!Reference()) return false;
                    // Reference has already moved past the semicolon, so the step below must be
                    // skipped.
                    continue;
                }
                if (!Chars(p_, p_ + 1)) return false;
                ++p_;
            }
            if (p_ >= t_.size()) return Bad("an attribute value is not closed");
            // p_ is on the closing quote here: its offset ends the value, and the scan goes on
            // behind it.
            a.valueEnd = p_++;
            e->attributes.push_back(a);
        }
    }

    // The root element and everything in it, without recursion.
    bool Elements() {
        // Indexes into elements_, innermost last. Pointers would dangle when the vector grows.
        std::vector<std::size_t> open;
        for (;;) {
            if (p_ >= t_.size()) {
                if (open.empty()) return Bad("there is no root element");
                return Bad("the file ends inside <" + std::string(elements_[open.back()].name) + ">");
            }
            if (At("</")) {
                if (open.empty()) return Bad("an end tag without a start tag");
                const std::size_t contentEnd = p_;
                p_ += 2;
                std::string_view name;
                if (!Name(&name)) return false;
                Spaces();
                if (p_ >= t_.size() || t_[p_] != '>') return Bad("an end tag is not closed");
                ++p_;
                Element& e = elements_[open.back()];
                // Names must match exactly, prefix included; this is also what keeps the tags
                // properly nested.
                if (name != e.name)
                    return Bad("</" + std::string(name) + "> closes <" + std::string(e.name) + ">");
                e.contentEnd = contentEnd;
                open.pop_back();
                if (open.empty()) return true;
            } else if (At("<!--")) {
                if (!Comment()) return false;
            } else if (At("<![CDATA[")) {
                const std::size_t end = t_.find("]]>", p_);
                if (end == std::string_view::npos) return Bad("a CDATA section is not closed");
                if (!Chars(p_, end)) return false;
                p_ = end + 3;
            } else if (At("<?")) {
                if (!ProcessingInstruction()) return false;
            } else if (At("<!")) {
                // Must come after the comment and CDATA tests, since "<!" begins both of those as
                // well.
                return Bad("a declaration inside an element");
            } else if (t_[p_] == '<') {
                if (!open.empty()) elements_[open.back()].hasChildren = true;
                if (open.size() >= kMaxDepth) return Bad("elements nest too deeply");
                Element e;
                bool empty = false;
                if (!StartTag(&e, &empty)) return false;
                // An empty element keeps this end; for any other it is overwritten when the end
                // tag is found.
                e.contentBegin = e.contentEnd = p_;
                elements_.push_back(std::move(e));
                // An empty root such as <assembly/> ends the document element at once, with
                // nothing ever opened.
                if (empty && open.empty()) return true;
                if (!empty) open.push_back(elements_.size() - 1);
            } else if (open.empty()) {
                return Bad("text before the root element");
            } else if (t_[p_] == '&') {
                if (!Reference()) return false;
            } else {
                if (At("]]>")) return Bad("\"]]>\" in text");
                if (!Chars(p_, p_ + 1)) return false;
                ++p_;
            }
        }
    }

    std::string_view t_;
    std::size_t p_ = 0;
    std::string* error_ = nullptr;
    std::vector<Element> elements_;
};

// The result points into e.attributes and is valid while that vector is unchanged; null when the
// name is absent.
const Attribute* FindAttribute(const Element& e, std::string_view name) {
    for (const Attribute& a : e.attributes)
        if (a.name == name) return &a;
    return nullptr;
}

// The order matters: the size limit bounds the work of the later steps, and the scanner relies on
// the text being valid UTF-8.
bool ScanManifest(std::string_view text, std::vector<Element>* elements, std::string* error) {
    if (text.size() > kMaxManifestSize)
        return Fail(error, "the manifest is larger than " + std::to_string(kMaxManifestSize / 1024) + " KB");
    if (!IsValidUtf8(text)) return Fail(error, "the manifest is not UTF-8 text");
    return Scanner(text).Scan(elements, error);
}

}  // namespace

bool CheckManifest(std::string_view text, std::string* error) {
    std::vector<Element> elements;
    if (!ScanManifest(text, &elements, error)) return false;
    // A successful scan has recorded at least the root, so front() exists.
    const Element& root = elements.front();
    const std::string_view name = root.name;
    const std::size_t colon = name.find(':');
    // The root's own prefix tells which declaration binds it: <x:assembly> needs xmlns:x, a plain
    // <assembly> needs xmlns. The value is compared raw, so a namespace spelled with character
    // references does not match.
    const std::string xmlns = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
    const Attribute* ns = FindAttribute(root, xmlns);
    if (LocalName(name) != "assembly" || !ns || text.substr(ns->valueBegin, ns->valueEnd - ns->valueBegin) != kAssemblyNamespace)
        return Fail(error, "the manifest's root element is <" + std::string(name) + ">, not <assembly> in the namespace " +
                               std::string(kAssemblyNamespace));
    const Attribute* version = FindAttribute(root, "manifestVersion");
    if (!version || text.substr(version->valueBegin, version->valueEnd - version->valueBegin) != "1.0")
        return Fail(error, "the manifest's <assembly> element lacks manifestVersion=\"1.0\"");
    return true;
}

// Changes the level attribute in every requestedExecutionLevel element, whatever its prefix. The
// level goes between the existing quotes as given, so it must hold no quotes or markup. On failure
// the manifest is left untouched.
bool SetExecutionLevel(std::string* manifest, const std::string& level, std::string* error) {
    std::vector<Element> elements;
    if (!ScanManifest(*manifest, &elements, error)) return false;
    // These point into elements, which must not change from here on.
    std::vector<const Attribute*> levels;
    for (const Element& e : elements) {
        if (LocalName(e.name) != "requestedExecutionLevel") continue;
        const Attribute* a = FindAttribute(e, "level");
        if (a) levels.push_back(a);
    }
    if (levels.empty())
        return Fail(error, "the manifest has no <requestedExecutionLevel level=...> element to set the execution level in");
    // From the last to the first, so that earlier offsets stay valid.
    std::sort(levels.begin(), levels.end(), [](const Attribute* a, const Attribute* b) { return a->valueBegin > b->valueBegin; });
    // Works on a copy, since the names in elements are views into *manifest. Replacing "asInvoker"
    // (9 bytes) by "requireAdministrator" (20) shifts what follows by 11 bytes, which would spoil
    // later offsets if the first were replaced first.
    std::string result = *manifest;
    for (const Attribute* a : levels) result.replace(a->valueBegin, a->valueEnd - a->valueBegin, level);
    *manifest = std::move(result);
    return true;
}

}  // namespace kv::pack
