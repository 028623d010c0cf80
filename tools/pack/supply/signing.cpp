/*
 * Checks signing options and the certificate up front, then runs osslsigncode to sign files.
 * PrepareSigner must succeed first: it turns the options into a Signer that holds the program, its
 * arguments and the secret. SignFile and SignIntoPlace only read that Signer, so one can serve
 * many files. SignFile makes a signed copy, and SignIntoPlace wraps it to replace an output file
 * in a single rename. The checks report through Refuse, which sets both a message and an exit
 * status, while the signing steps give a message alone.
 */
#include "signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/programs.h"

namespace kv::pack {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Always returns false, so a check can set the message and exit status and leave in a single
// return statement.
bool Refuse(std::string* error, int* status, int code, const std::string& text) {
    *error = text;
    *status = code;
    return false;
}

std::string NameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) return {};
    // Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII letters of a name as readable UTF-8 instead of
    // backslash escapes.
    X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied into a
    // string before the BIO is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string TimeText(const ASN1_TIME* time) {
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) return {};
    ASN1_TIME_print(bio.get(), time);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// The certificate a signature is made with: valid now, and for code signing.
bool CheckSigningCertificate(X509* cert, const std::string& source, std::string* error, int* status) {
    const std::string subject = NameText(X509_get_subject_name(cert));
    // X509_cmp_current_time returns 0 for a time it cannot read. Both date checks count 0 as a
    // failure, so a certificate with a malformed date is refused rather than let through.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0)
        return Refuse(error, status, 2, source + ": the certificate \"" + subject + "\" expired on " +
                                            TimeText(X509_get0_notAfter(cert)) + "; a signature made with it is not trusted");
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0)
        return Refuse(error, status, 2, source + ": the certificate \"" + subject + "\" is not valid before " +
                                            TimeText(X509_get0_notBefore(cert)));
    // A flag is set only when the certificate has that extension. Without the extension its usage
    // is unrestricted and the check passes; with it, the needed bit must be there.
    const uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
        return Refuse(error, status, 2, source + ": the certificate \"" + subject +
                                            "\" is not for code signing (its extended key usage lacks codeSigning)");
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
        return Refuse(error, status, 2, source + ": the certificate \"" + subject +
                                            "\" is not for signing (its key usage lacks digitalSignature)");
    return true;
}

// The secret held by an environment variable; the variable must be set.
bool SecretFromEnvironment(const std::string& option, const std::string& variable, std::string* secret,
                           std::string* error, int* status) {
    // Unset and empty differ: a variable set to an empty string is accepted and gives an empty
    // secret, which a PKCS#12 file may really have.
    const char* value = std::getenv(variable.c_str());
    if (!value)
        return Refuse(error, status, 2, option + " " + variable + ": the environment variable " + variable + " is not set");
    *secret = value;
    return true;
}

bool ReadableFile(const std::string& option, const std::string& path, std::string* error, int* status) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes while a directory or a
    // device does not. Read permission is not tested here; CheckPkcs12 and CheckCertificateFile
    // notice a lack of it when they open their file.
    if (::stat(path.c_str(), &st) != 0)
        return Refuse(error, status, 1, option + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Refuse(error, status, 1, option + " " + path + ": not a file");
    return true;
}

// Opens the file the way signing will need it, so a wrong password or an unusable certificate
// shows up before osslsigncode runs. Only the subject is kept in the signer; the key is dropped
// again.
bool CheckPkcs12(const SigningOptions& o, const std::string& password, Signer* signer, std::string* error, int* status) {
    BioPtr bio(BIO_new_file(o.pkcs12.c_str(), "rb"), &BIO_free);
    if (!bio) return Refuse(error, status, 1, "--sign-pkcs12 " + o.pkcs12 + ": cannot be read");
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), &PKCS12_free);
    if (!p12) return Refuse(error, status, 1, "--sign-pkcs12 " + o.pkcs12 + ": not a PKCS#12 file");
    // The MAC is checked apart from the parsing so that a wrong password gets its own message. An
    // empty password can be encoded in two ways, as an empty string or as no password at all, so
    // both are tried before the file is refused.
    if (!PKCS12_verify_mac(p12.get(), password.c_str(), static_cast<int>(password.size())) &&
        !(password.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0)))
        return Refuse(error, status, 1,
                      "--sign-pkcs12 " + o.pkcs12 + ": wrong password (the one in $" + o.passwordEnv + " does not open it)");
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    // PKCS12_parse gives the caller ownership of the key, the certificate that matches it and the
    // other certificates. All of them are released on both the good and the failing path.
    const int parsed = PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain);
    // OpenSSL queues its errors per thread; leftovers would otherwise turn up in a later,
    // unrelated call.
    ERR_clear_error();
    X509Ptr certificate(cert, &X509_free);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
    if (!parsed || !certificate || !key)
        return Refuse(error, status, 1, "--sign-pkcs12 " + o.pkcs12 + ": holds no private key with its certificate");
    if (!CheckSigningCertificate(certificate.get(), "--sign-pkcs12 " + o.pkcs12, error, status)) return false;
    signer->subject = NameText(X509_get_subject_name(certificate.get()));
    return true;
}

bool CheckCertificateFile(const SigningOptions& o, Signer* signer, std::string* error, int* status) {
    BioPtr bio(BIO_new_file(o.cert.c_str(), "rb"), &BIO_free);
    if (!bio) return Refuse(error, status, 1, "--sign-cert " + o.cert + ": cannot be read");
    // Reads the first certificate of a PEM file only, which is why the signer's must come before
    // the rest of its chain.
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) {
        ERR_clear_error();
        // The PEM attempt has consumed the file, so it is rewound before the same bytes are tried
        // as DER.
        BIO_reset(bio.get());
        cert.reset(d2i_X509_bio(bio.get(), nullptr));
    }
    ERR_clear_error();
    if (!cert) return Refuse(error, status, 1, "--sign-cert " + o.cert + ": holds no certificate (PEM or DER)");
    if (!CheckSigningCertificate(cert.get(), "--sign-cert " + o.cert, error, status)) return false;
    signer->subject = NameText(X509_get_subject_name(cert.get()));
    return true;
}

// osslsigncode runs in "/": the files it reads are named in full.
std::string Absolute(const std::string& path) { return std::filesystem::absolute(path).string(); }

// osslsigncode's lines that say why it failed, without its closing "Failed".
std::string FailureText(const std::string& output) {
    std::string text;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        // What remains is joined into one line: the output lines "a", an empty one, "b" and
        // "Failed" become "a; b".
        if (line.empty() || line == "Failed" || line.rfind("Engine \"", 0) == 0) continue;
        text += (text.empty() ? "" : "; ") + line;
    }
    return text.empty() ? "osslsigncode failed" : text;
}

}  // namespace

// The osslsigncode path is left out on purpose of this test: naming the program alone does not ask
// for a signature.
bool SigningOptions::Given() const {
    return !pkcs12.empty() || !passwordEnv.empty() || !pkcs11Module.empty() || !key.empty() || !pinEnv.empty() ||
           !cert.empty() || !timestamps.empty() || !description.empty() || !url.empty();
}

// Option conflicts are mostly refused before files are opened, with status 2. The signer is reset
// first and filled step by step, so after a false return it may be partly filled and must not be
// used.
bool PrepareSigner(const SigningOptions& o, Signer* signer, std::string* error, int* status) {
    *signer = Signer();
    // Either token option alone selects the token branch, which then names everything that a token
    // needs. With only --sign-key given, the user thus hears about the missing module and
    // certificate.
    const bool file = !o.pkcs12.empty(), token = !o.pkcs11Module.empty() || !o.key.empty();
    if (file && token)
        return Refuse(error, status, 2, "give --sign-pkcs12 or --sign-pkcs11-module with --sign-key, not both");
    if (!file && !token)
        return Refuse(error, status, 2,
                      "signing needs a key: --sign-pkcs12 FILE --sign-password-env VAR, or --sign-pkcs11-module LIB "
                      "--sign-key PKCS11-URI --sign-cert FILE");
    for (const std::string& url : o.timestamps)
        if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)
            return Refuse(error, status, 2, "--timestamp " + url + ": not an http:// or https:// URL of an RFC 3161 server");
    signer->program = o.osslsigncode.empty() ? FindProgram("osslsigncode") : FindProgram(o.osslsigncode);
    if (signer->program.empty())
        return Refuse(error, status, 1,
                      o.osslsigncode.empty() ? "signing runs osslsigncode, which is not on PATH: install the Debian package osslsigncode"
                                             : "--osslsigncode " + o.osslsigncode + ": not an executable program");
    if (file) {
        // Options of the other kind of key are refused instead of ignored, so a mistaken command
        // line does not pass unnoticed.
        if (!o.pinEnv.empty() || !o.cert.empty())
            return Refuse(error, status, 2, "--sign-pin-env and --sign-cert go with --sign-pkcs11-module; a PKCS#12 file carries its certificates");
        if (o.passwordEnv.empty())
            return Refuse(error, status, 2, "--sign-pkcs12 needs --sign-password-env VAR: the variable that holds its password");
        // The order matters: the secret is fetched into signer->secret before CheckPkcs12 reads
        // it, and || stops at the first failure, whose message is the one reported.
        if (!ReadableFile("--sign-pkcs12", o.pkcs12, error, status) ||
            !SecretFromEnvironment("--sign-password-env", o.passwordEnv, &signer->secret, error, status) ||
            !CheckPkcs12(o, signer->secret, signer, error, status))
            return false;
        // Set even for an empty password, so that osslsigncode is still handed one.
        signer->hasSecret = true;
        signer->arguments = {"-pkcs12", Absolute(o.pkcs12)};
    } else {
        if (!o.passwordEnv.empty())
            return Refuse(error, status, 2, "--sign-password-env goes with --sign-pkcs12; a token's PIN comes from --sign-pin-env");
        if (o.pkcs11Module.empty() || o.key.empty() || o.cert.empty())
            return Refuse(error, status, 2, "a key on a token needs --sign-pkcs11-module LIB, --sign-key PKCS11-URI and --sign-cert FILE");
        if (o.key.rfind("pkcs11:", 0) != 0)
            return Refuse(error, status, 2, "--sign-key " + o.key + ": not a PKCS#11 URI (pkcs11:token=...;object=...)");
        // The URI becomes an argument of osslsigncode, and a process's arguments can be seen in
        // process listings; a PIN inside it would be exposed there.
        if (o.key.find("pin-value=") != std::string::npos)
            return Refuse(error, status, 2, "--sign-key: the URI holds a PIN (pin-value=); give it in the environment with --sign-pin-env VAR");
        if (!ReadableFile("--sign-pkcs11-module", o.pkcs11Module, error, status) ||
            !ReadableFile("--sign-cert", o.cert, error, status) || !CheckCertificateFile(o, signer, error, status))
            return false;
        // The PIN is optional. Without it hasSecret stays false, -readpass is not added and
        // SignFile passes no input to the program.
        if (!o.pinEnv.empty()) {
            if (!SecretFromEnvironment("--sign-pin-env", o.pinEnv, &signer->secret, error, status)) return false;
            signer->hasSecret = true;
        }
        signer->arguments = {"-pkcs11module", Absolute(o.pkcs11Module), "-certs", Absolute(o.cert), "-key", o.key};
    }
    // The secret is read from the standard input, a pipe.
    if (signer->hasSecret) signer->arguments.insert(signer->arguments.end(), {"-readpass", "-"});
    signer->trailing = {"-h", "sha256"};
    if (!o.description.empty()) signer->trailing.insert(signer->trailing.end(), {"-n", o.description});
    if (!o.url.empty()) signer->trailing.insert(signer->trailing.end(), {"-i", o.url});
    // Each server gets its own -ts, in the order given: a description "App" and servers A and B
    // end up as -h sha256 -n App -ts A -ts B.
    for (const std::string& url : o.timestamps) signer->trailing.insert(signer->trailing.end(), {"-ts", url});
    return true;
}

bool SignFile(const Signer& signer, const std::string& input, const std::string& output, std::string* error) {
    std::vector<std::string> argv = {signer.program, "sign"};
    argv.insert(argv.end(), signer.arguments.begin(), signer.arguments.end());
    argv.insert(argv.end(), signer.trailing.begin(), signer.trailing.end());
    argv.insert(argv.end(), {"-in", Absolute(input), "-out", Absolute(output)});
    // An earlier output is deleted before the run, so that a file found there afterwards can only
    // come from this run.
    std::string said, why;
    ::unlink(output.c_str());
    const int status = RunProgram(argv, "/", &why, &said, signer.hasSecret ? &signer.secret : nullptr);
    // Success needs both exit status 0 and an output file; otherwise whatever was written is
    // removed.
    if (status == 0 && ::access(output.c_str(), F_OK) == 0) return true;
    ::unlink(output.c_str());
    *error = "signing failed: " + (status < 0 ? why : FailureText(said));
    return false;
}

bool SignIntoPlace(const Signer& signer, const std::string& unsignedPath, const std::string& output, bool executable,
                   std::string* error) {
    // The signed copy lies beside the unsigned one, and rename does not work across file systems,
    // so unsignedPath must be on the same file system as output.
    const std::string signedPath = unsignedPath + ".signed";
    const bool done = SignFile(signer, unsignedPath, signedPath, error);
    ::unlink(unsignedPath.c_str());
    // SignFile has already removed its own partial result here, and output has not been touched.
    if (!done) return false;
    // The mode is set before the rename, so output never appears under its final name with the
    // wrong permissions.
    if (::chmod(signedPath.c_str(), executable ? 0755 : 0644) != 0 || std::rename(signedPath.c_str(), output.c_str()) != 0) {
        *error = "cannot write " + output + ": " + std::strerror(errno);
        ::unlink(signedPath.c_str());
        return false;
    }
    return true;
}

}  // namespace kv::pack
