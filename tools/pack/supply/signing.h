// Authenticode signing of what the builder writes (launchers, MSI packages):
// the key in a PKCS#12 file or on a PKCS#11 token, the certificate checked
// before anything is written, osslsigncode run as a program. Secrets come
// only from the environment (or the token's own prompt-free PIN) and reach
// osslsigncode through a pipe on its standard input, never as an argument.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

struct SigningOptions {
    std::string pkcs12;         // --sign-pkcs12 FILE
    std::string passwordEnv;    // --sign-password-env VAR (the PKCS#12 password)
    std::string pkcs11Module;   // --sign-pkcs11-module LIB
    std::string key;            // --sign-key PKCS11-URI
    std::string pinEnv;         // --sign-pin-env VAR (the token's PIN)
    std::string cert;           // --sign-cert FILE: the certificate chain, signer first
    std::vector<std::string> timestamps;  // --timestamp URL: RFC 3161 servers, tried in order
    std::string description;    // --sign-description TEXT
    std::string url;            // --sign-url URL
    std::string osslsigncode;   // --osslsigncode PATH (default: from PATH)

    // Whether any signing option was given.
    bool Given() const;
};

// What signing needs once the options were checked. `secret` is the
// password or PIN; it is never put into an argument or a message.
struct Signer {
    std::string program;                // osslsigncode's path
    std::vector<std::string> arguments; // the key and certificate part of the command line
    std::vector<std::string> trailing;  // description, URL, timestamp servers
    std::string secret;
    bool hasSecret = false;
    std::string subject;                // the signing certificate's subject
};

// Checks the options and the certificate: the key given one way only, the
// environment variables set, the PKCS#12 file opened with its password
// (a wrong one said as such), the certificate valid now, for code signing
// (an extended key usage without codeSigning, or a key usage without
// digitalSignature, is refused). False with a message and the exit status
// (2 for options that do not fit, 1 for a file that cannot be read or
// opened).
bool PrepareSigner(const SigningOptions& o, Signer* signer, std::string* error, int* status);

// Signs `input` (a PE file or an MSI package) into `output` (a new file,
// mode 0755 for PE files); false with a message (osslsigncode's own lines,
// which never hold the secret) when it failed, `output` then removed.
bool SignFile(const Signer& signer, const std::string& input, const std::string& output, std::string* error);

// Signs `unsignedPath` and puts the result under `output` in one rename:
// `output` holds either its earlier file or the signed one, never the
// unsigned one. `unsignedPath` is removed in any case.
bool SignIntoPlace(const Signer& signer, const std::string& unsignedPath, const std::string& output, bool executable,
                   std::string* error);

}  // namespace kv::pack
