// An Authenticode signature read back: who signed, who issued the signer's
// certificate, the timestamp, and whether it verifies against a CA, through
// `osslsigncode verify` run as a program.
#pragma once
#include <string>

namespace kv::pack {

struct SignatureFacts {
    std::string signer;     // the signer certificate's subject
    std::string issuer;     // its issuer
    std::string timestamp;  // the timestamp's time; empty when it has none
    bool verifies = false;  // the signature, its chain and its timestamp all verify
    std::string failure;    // why not, when it does not
};

// Verifies the signature of `path` (PE file or MSI) with `caFile` as the
// trusted roots of the signer and `tsaCaFile` of the timestamp server (the
// system's roots when empty). False with a message when osslsigncode cannot
// be run or the file carries no signature it can read.
bool ReadSignature(const std::string& osslsigncode, const std::string& path, const std::string& caFile,
                   const std::string& tsaCaFile, SignatureFacts* facts, std::string* error);

// The facts as `inspect` shows them below its "Signature:" line: signer,
// issuer, timestamp, and whether it verifies (and why not), indented.
std::string DescribeSignature(const SignatureFacts& facts, bool caGiven);

}  // namespace kv::pack
