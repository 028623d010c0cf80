// Inputs of the Linux package tests (deb, rpm): a Linux launcher built by
// the tool, and an image folder as 'kelvora-pack image' lays it out.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "pack_test_support.h"

namespace kv::pack::test {

// A Linux launcher named `name` in `dir`, with `extra` build options.
inline fs::path MakeLinuxLauncher(const ScratchDir& dir, const std::string& name, const std::vector<std::string>& extra = {}) {
    const fs::path exe = dir / name;
    std::vector<std::string> args{"build", "--target", "linux", "-o", exe.string(), "--main-class", "org.acme.App"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Pack(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return exe;
}

// An ELF program with its symbol tables and debugging sections: the Linux
// stub as this build tree links it (before scripts/build.sh lays it out
// stripped), else this build's kelvora-pack.
inline fs::path UnstrippedElf() {
    const fs::path stub = ToolPath().parent_path().parent_path().parent_path() / "src" / "launcher" / "kelvora";
    return fs::exists(stub) ? stub : ToolPath();
}

// An image folder: the launcher "acme", the marker naming it, lib/ and a
// runtime whose program and library carry their symbol tables (copies of
// UnstrippedElf), beside files of the runtime that are no ELF objects.
inline fs::path MakeImage(const ScratchDir& dir, const std::string& name) {
    const fs::path image = dir / name;
    fs::create_directories(image / "runtime/bin");
    fs::create_directories(image / "runtime/lib");
    fs::create_directories(image / "lib");
    std::vector<std::string> stub;
    if (UnstrippedElf() != ToolPath()) stub = {"--stub", UnstrippedElf().string()};
    MakeLinuxLauncher(dir, name + "/acme", stub);
    WriteText(image / ".kelvora-image", "kelvora-pack image\nlauncher=acme\n");
    fs::copy_file(UnstrippedElf(), image / "runtime/bin/java");
    fs::permissions(image / "runtime/bin/java", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                     fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(UnstrippedElf(), image / "runtime/lib/libjava.so");
    fs::permissions(image / "runtime/lib/libjava.so", fs::perms::owner_read | fs::perms::owner_write |
                                                           fs::perms::group_read | fs::perms::others_read);
    WriteText(image / "runtime/lib/modules", "JIMAGE, no ELF object");
    WriteText(image / "runtime/release", "JAVA_VERSION=\"17.0.9\"\n");
    WriteText(image / "runtime/bin/helper.sh", "#!/bin/sh\n");
    fs::permissions(image / "runtime/bin/helper.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // An ELF object outside the runtime is the application's own: as it is.
    fs::copy_file(UnstrippedElf(), image / "lib/native.so");
    WriteText(image / "lib/app.jar", "jar");
    return image;
}

// A GnuPG home with one signing key (no passphrase), `user` its user id;
// `env` sets GNUPGHOME for the programs that use it.
struct SigningKey {
    ScratchDir home;
    EnvList env;
    explicit SigningKey(const std::string& user = "Kelvora Tests <tests@kelvora.invalid>") {
        fs::permissions(home.path(), fs::perms::owner_all);
        env = {{"SOURCE_DATE_EPOCH", "1700000000"}, {"GNUPGHOME", home.path().string()}};
        RunResult r = RunProgram("/usr/bin/gpg", {"--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key",
                                                  user, "ed25519", "sign", "1d"},
                                 {}, env);
        EXPECT_EQ(r.status, 0) << r.err;
    }
};

// Every file below `dir` with its bytes.
inline std::map<std::string, Bytes> FilesBelow(const fs::path& dir) {
    std::map<std::string, Bytes> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadBytes(e.path());
    return files;
}

}  // namespace kv::pack::test
