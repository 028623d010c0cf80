/*
 * Runs osslsigncode's verify command on a file and turns its text output into facts about the
 * signature. ReadSignature finds the program, builds the command line, walks the output line by
 * line with Trimmed and Field, and combines the exit status with the lines it saw into one
 * verdict. DescribeSignature renders those facts as text and relies on them coming from a
 * ReadSignature call that returned true.
 */
#include "signature_report.h"

#include <filesystem>
#include <vector>

#include "base/programs.h"

namespace kv::pack {

namespace {

std::string Trimmed(const std::string& text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// The value after "Key:" (or "Key :") on a line that starts with it.
bool Field(const std::string& line, const std::string& key, std::string* value) {
    const std::string t = Trimmed(line);
    if (t.rfind(key, 0) != 0) return false;
    std::string rest = Trimmed(t.substr(key.size()));
    // The colon must come right after the key or after blanks: with the key "Subject", "Subject :
    // A" gives "A" but "Subjects: A" is refused. Only this first colon is cut off, so a time such
    // as 10:20:30 in the value stays whole.
    if (rest.empty() || rest[0] != ':') return false;
    *value = Trimmed(rest.substr(1));
    return true;
}

}  // namespace

// True means that a signer was read, not that the signature is good; that answer is in
// facts->verifies.
bool ReadSignature(const std::string& osslsigncode, const std::string& path, const std::string& caFile,
                   const std::string& tsaCaFile, SignatureFacts* facts, std::string* error) {
    *facts = SignatureFacts();
    const std::string program = FindProgram(osslsigncode.empty() ? "osslsigncode" : osslsigncode);
    if (program.empty()) {
        *error = "reading signatures runs osslsigncode, which is not on PATH: install the Debian package osslsigncode";
        return false;
    }
    // osslsigncode runs in "/": the files are named in full.
    const auto absolute = [](const std::string& p) { return std::filesystem::absolute(p).string(); };
    std::vector<std::string> argv = {program, "verify"};
    if (!caFile.empty()) argv.insert(argv.end(), {"-CAfile", absolute(caFile)});
    if (!tsaCaFile.empty()) argv.insert(argv.end(), {"-TSA-CAfile", absolute(tsaCaFile)});
    argv.insert(argv.end(), {"-in", absolute(path)});
    std::string output, why;
    const int status = RunProgram(argv, "/", &why, &output);
    // Only a negative status ends the call here. A positive one still comes with output worth
    // parsing, since a signature that fails to verify has a signer to report.
    if (status < 0) {
        *error = why;
        return false;
    }
    // Subject and Issuer lines also occur for other certificates, so they count only while part is
    // Signer.
    enum class Part { Other, Signer, Timestamp } part = Part::Other;
    bool signatureOk = false, timestampFailed = false;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        const std::string t = Trimmed(line);
        std::string value;
        if (t == "Signer's certificate:") {
            // Only the first signer block is taken; once a signer is known, a later block is
            // passed over.
            part = facts->signer.empty() ? Part::Signer : Part::Other;
        } else if (t.rfind("Timestamp verified using:", 0) == 0 || t.rfind("Signing certificate chain", 0) == 0 ||
                   t.rfind("Authenticated attributes:", 0) == 0) {
            part = Part::Other;
        } else if (part == Part::Signer && facts->signer.empty() && Field(line, "Subject", &value)) {
            facts->signer = value;
        } else if (part == Part::Signer && facts->issuer.empty() && Field(line, "Issuer", &value)) {
            facts->issuer = value;
        } else if (facts->timestamp.empty() && Field(line, "Timestamp time", &value)) {
            facts->timestamp = value;
        } else if (t == "Signature verification: ok") {
            signatureOk = true;
        } else if (t == "Timestamp Server Signature verification: failed") {
            timestampFailed = true;
        } else if (facts->failure.empty() && Field(line, "Error", &value)) {
            facts->failure = value;
        }
    }
    if (facts->signer.empty()) {
        *error = path + " carries no signature that can be read";
        return false;
    }
    // All three must agree: exit status 0 and an "ok" line still give false when the timestamp's
    // own verification failed.
    facts->verifies = status == 0 && signatureOk && !timestampFailed;
    if (!facts->verifies && facts->failure.empty())
        facts->failure = timestampFailed ? "the timestamp does not verify" : "the signature does not verify";
    return true;
}

std::string DescribeSignature(const SignatureFacts& f, bool caGiven) {
    std::string text = "  signer: " + f.signer + "\n  issuer: " + f.issuer + "\n  timestamp: " +
                       (f.timestamp.empty() ? std::string("none") : f.timestamp) + "\n  verifies: ";
    // caGiven changes only the wording, so it must match whether ReadSignature was given a CA
    // file.
    if (f.verifies) return text + "yes" + (caGiven ? " (against --ca)" : " (against the system's certificates)") + "\n";
    return text + "no: " + f.failure + (caGiven ? "" : " (give the signer's root with --ca FILE)") + "\n";
}

}  // namespace kv::pack
