/*
 * Declares the command-line options for signing and for the bill of materials, and adds the latter
 * to a Linux package tree. The option functions bind the caller's variables, which CLI11 fills
 * when it parses, so these must outlive the parsing. AddSbomToTree expects a finished tree: it
 * lists the files, writes the result where InstalledSbomDest puts it, then sets mode and time.
 */
#include "supply_options.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

namespace kv::pack {

// The password and the PIN are taken as names of environment variables, so the secrets themselves
// stay off the command line.
void AddSigningOptions(CLI::App& app, SigningOptions* o) {
    const char* group = "Signing and SBOM";
    app.add_option("--sign-pkcs12", o->pkcs12, "FILE: sign with the key and certificates of this PKCS#12 file")
        ->group(group)->type_name("FILE");
    app.add_option("--sign-password-env", o->passwordEnv, "VAR: the environment variable holding the PKCS#12 password")
        ->group(group)->type_name("VAR");
    app.add_option("--sign-pkcs11-module", o->pkcs11Module, "LIB: the PKCS#11 module of the token that holds the key")
        ->group(group)->type_name("LIB");
    app.add_option("--sign-key", o->key, "PKCS11-URI: the key on the token (pkcs11:token=...;object=...;type=private)")
        ->group(group)->type_name("PKCS11-URI");
    app.add_option("--sign-pin-env", o->pinEnv, "VAR: the environment variable holding the token's PIN")
        ->group(group)->type_name("VAR");
    app.add_option("--sign-cert", o->cert, "FILE: the certificate chain of the token's key (PEM, signer first)")
        ->group(group)->type_name("FILE");
    app.add_option("--timestamp", o->timestamps, "URL: an RFC 3161 timestamp server (repeatable: tried in order)")
        ->group(group)->type_name("URL");
    app.add_option("--sign-description", o->description, "TEXT: the description Windows shows for the signature")
        ->group(group)->type_name("TEXT");
    app.add_option("--sign-url", o->url, "URL: the signature's link")->group(group)->type_name("URL");
    app.add_option("--osslsigncode", o->osslsigncode, "PATH: the osslsigncode program (default: from PATH)")
        ->group(group)->type_name("PATH");
}

void AddSbomOption(CLI::App& app, std::string* sbom) {
    app.add_option("--sbom", *sbom, "FILE: write a CycloneDX 1.6 JSON bill of materials of what is written")
        ->group("Signing and SBOM")
        ->type_name("FILE");
}

// The path is made absolute first, so a bare file name has a folder too. The process id keeps two
// running processes apart; one process asking twice with the same `what` gets the same path. For
// app.deb, process 412 and `what` tree, the name is .app.deb.412.tree.
std::string TemporaryBeside(const std::string& output, const std::string& what) {
    const std::filesystem::path path = std::filesystem::absolute(output);
    return (path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "." + what)).string();
}

// The first character is dropped unchecked, so `prefix` must begin with '/': /opt/app gives
// opt/app/sbom.cdx.json. An empty prefix makes substr throw.
std::string InstalledSbomDest(const std::string& prefix) {
    return prefix.substr(1) + "/" + kInstalledSbomName;
}

bool AddSbomToTree(const std::vector<PackageFile>& files, const std::string& prefix, const std::string& root,
                   long long epoch, Sbom* sbom, std::string* error) {
    const std::string dest = InstalledSbomDest(prefix);
    std::vector<InstalledFile> installed;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Checked before anything is written, so the package's own file is not overwritten.
        if (files[i].dest == dest) {
            *error = "--sbom: the package installs a file of its own as /" + dest + ", where the SBOM goes";
            return false;
        }
        // Index 0 alone sets the last flag, which is why the launcher must come first in `files`.
        installed.push_back({root + "/" + files[i].dest, "", "/" + files[i].dest, i == 0});
    }
    if (!AddInstalledFiles(installed, sbom, error)) return false;
    const std::string path = root + "/" + dest;
    if (!WriteSbom(path, *sbom, error) || ::chmod(path.c_str(), 0644) != 0) return false;
    // The times are set last, since writing the file would change them again.
    const struct timespec times[2] = {{static_cast<time_t>(epoch), 0}, {static_cast<time_t>(epoch), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return true;
}

}  // namespace kv::pack
