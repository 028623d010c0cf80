// A signed launcher that carries its bill of materials still runs: Windows
// loads it with the Authenticode signature and the KELVORA-SBOM resource in
// place, and the launcher reads its settings as a plain one does.
#include <string>
#include <vector>

#include "harness.h"

namespace kvtest {
namespace {

TEST(WineSupply, ASignedLauncherCarryingItsSbomStarts) {
    TestDir dir;
    RunResult made = RunHost({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                              "/CN=Kelvora Wine Signer", "-addext", "extendedKeyUsage=codeSigning", "-keyout", dir.Path("key.pem"),
                              "-out", dir.Path("cert.pem")});
    ASSERT_EQ(made.status, 0) << made;
    made = RunHost({"/usr/bin/openssl", "pkcs12", "-export", "-in", dir.Path("cert.pem"), "-inkey", dir.Path("key.pem"), "-out",
                    dir.Path("signer.p12"), "-passout", "pass:wine"});
    ASSERT_EQ(made.status, 0) << made;
    ::setenv("KV_WINE_P12_PASSWORD", "wine", 1);
    const std::string exe = dir.Path("signed.exe");
    ASSERT_TRUE(Pack(exe, {"--working-dir", "C:\\kv-no-such-dir", "--early-working-dir", "1", "--sign-pkcs12",
                           dir.Path("signer.p12"), "--sign-password-env", "KV_WINE_P12_PASSWORD", "--sbom",
                           dir.Path("signed.cdx.json")}));
    ::unsetenv("KV_WINE_P12_PASSWORD");
    const RunResult verified = RunHost({"/usr/bin/osslsigncode", "verify", "-CAfile", dir.Path("cert.pem"), "-in", exe});
    EXPECT_EQ(verified.status, 0) << verified;
    const RunResult listed = RunPack({"inspect", exe});
    EXPECT_NE(listed.out.find("\nBill of materials: "), std::string::npos) << listed;
    // It runs, reads its settings and fails at the working directory it was given.
    const RunResult r = RunWine(exe, {}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 255) << r;
    EXPECT_EQ(r.Err().rfind("Error accessing file/directory: C:\\kv-no-such-dir\n", 0), 0u) << r;
}

}  // namespace
}  // namespace kvtest
