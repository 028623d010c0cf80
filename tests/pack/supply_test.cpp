// Signing and the bill of materials, checked by independent readers: a CA,
// code-signing certificates and a timestamp authority made with openssl; a
// SoftHSM2 token; a timestamp server on loopback (openssl ts -reply behind
// Python's http.server); osslsigncode verify, msiextract, dpkg-deb and the
// CycloneDX 1.6 JSON schema (python3-jsonschema) judge what kelvora-pack
// wrote.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/digest.h"
#include "linux_package_fixture.h"
#include "pack_test_support.h"

namespace kv::pack::test {
namespace {

// GTEST_SKIP returns from the function it stands in, so this macro belongs directly in a test
// body: inside a helper it would leave only the helper and the test would go on. The do/while
// makes the use one statement, and `path` is evaluated twice when the file is missing.
#define KV_REQUIRE_FILE(path)                                                  \
    do {                                                                       \
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "not installed: " << (path); \
    } while (0)

// Used twice: the bed refuses to start without this module, and the tests hand the same path to
// kelvora-pack as --sign-pkcs11-module.
const char* const kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
// The purl checks below expect version 3.12.0 of this jar, so a host with another version
// installed fails them rather than skipping.
const char* const kCommonsLang3 = "/usr/share/java/commons-lang3.jar";
// Long and distinctive, so that searching a tool's output for it cannot hit by accident. The
// spaces and the comma also show that it travels whole from the environment to the signing
// program.
const char* const kPassword = "p12 secret, not an argument";
// A few bare digits can turn up in paths or sizes, so the checks for a leaked PIN look for it with
// some context around it, not alone.
const char* const kPin = "4711";

// The schemas come with a node package under the build directory; Sbom::SetUp skips the tests when
// they are not there.
fs::path SchemaDir() { return BuildDir() / "npm" / "node_modules" / "@cyclonedx" / "cyclonedx-library" / "res" / "schema"; }

// Runs in `cwd`, which lets SigningBed name its keys and certificates by bare file names such as
// ca.pem.
RunResult Openssl(const std::vector<std::string>& args, const fs::path& cwd) { return RunProgram("/usr/bin/openssl", args, cwd); }

// Everything the signing tests share, made once: certificates, PKCS#12 files,
// a token and a timestamp server.
class SigningBed {
public:
    // The static is built on the first call, so a run that selects no signing test makes no keys
    // and starts no server. It is built once even if setup fails: the error stays and each test
    // that requires the bed skips with it. Its destructor runs at normal program exit and stops
    // the server.
    static SigningBed& Get() {
        static SigningBed bed;
        return bed;
    }
    // An empty error_ is the only sign of success, so a new early return in the constructor or in
    // Make must set error_ first.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // Lets tests write bed / "signer.p12"; the result is absolute, because kelvora-pack does not
    // run in the bed's directory.
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    // The port is the one the system gave the server, so this URL is good only after Make has read
    // it back.
    std::string tsaUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A port nothing listens on.
    std::string deadUrl() const { return "http://127.0.0.1:" + std::to_string(deadPort_) + "/tsa"; }
    // What kelvora-pack needs in its environment: the two secrets under the names the options
    // refer to, and a SoftHSM2 configuration that points at the bed's own token directory instead
    // of the machine's.
    EnvList Env() const {
        return {{"KV_P12_PASSWORD", kPassword}, {"KV_TOKEN_PIN", kPin}, {"SOFTHSM2_CONF", (dir_ / "softhsm2.conf").string()}};
    }
    ~SigningBed() {
        // server_ is -1 until the fork, and kill with -1 would signal every process the user may
        // signal, hence the test for a positive pid. Waiting for the child before the directory
        // goes keeps the server from working on files that are being deleted.
        if (server_ > 0) ::kill(server_, SIGTERM), ::waitpid(server_, nullptr, 0);
        std::error_code ec;
        // dir_ is empty when a program was missing and Make never ran. The error_code overload is
        // used because an exception must not leave a destructor.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

private:
    // Checks the programs first and then the module, and stops at the first one missing. A failure
    // does not throw: the object exists with ok() false, and KV_REQUIRE_BED turns that into a
    // skip.
    SigningBed() {
        for (const char* p : {"/usr/bin/openssl", "/usr/bin/osslsigncode", "/usr/bin/softhsm2-util", "/usr/bin/python3"})
            if (!fs::exists(p)) {
                error_ = std::string("not installed: ") + p;
                return;
            }
        if (!fs::exists(kSoftHsm)) {
            error_ = std::string("not installed: ") + kSoftHsm;
            return;
        }
        Make();
    }

    // Turns a program's result into a bool, so that setup steps chain with && and || and stop at
    // the first failure. Both output streams go into the error, since that text is all a skipped
    // test shows.
    bool Step(const RunResult& r, const std::string& what) {
        if (r.status == 0) return true;
        error_ = what + ": " + r.out + r.err;
        return false;
    }

    // A certificate for `key` signed by the CA with the extensions `ext`.
    bool Issue(const std::string& name, const std::string& subject, const std::string& ext, const std::string& days) {
        // `openssl x509 -req` does not by default take over extensions from the request, so they
        // are given in a file at the signing step. Without it the certificates would lack the key
        // usages that the tests tell apart.
        WriteText(dir_ / (name + ".ext"), ext);
        // Three steps, each reading what the one before wrote: key and request, certificate,
        // PKCS#12 file. For "signer" they leave signer.key, signer.pem and signer.p12. -nodes
        // keeps the key free of a passphrase, so nothing stops to ask for one, and -certfile puts
        // the test root into the PKCS#12 file beside the certificate.
        return Step(Openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject},
                            dir_),
                    name + " key") &&
               Step(Openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
                             name + ".pem", "-days", days, "-extfile", name + ".ext"},
                            dir_),
                    name + " certificate") &&
               Step(Openssl({"pkcs12", "-export", "-in", name + ".pem", "-inkey", name + ".key", "-certfile", "ca.pem", "-out",
                             name + ".p12", "-passout", std::string("pass:") + kPassword},
                            dir_),
                    name + " PKCS#12");
    }

    // The order matters: the CA must exist before Issue signs with it, the signer's key before it
    // is imported into the token, and the TSA's key and configuration before the server starts.
    // Each failed step returns with error_ set and leaves the cleanup to the destructor.
    void Make() {
        // mkdtemp replaces the X's in place, so it needs a writable string. It makes the directory
        // accessible to its owner alone, which suits the private keys kept there. dir_ is set
        // before the first step can fail, so the destructor removes it in that case too.
        std::string pattern = (fs::temp_directory_path() / "kvsign-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        // The root all three leaf certificates hang from. CA:TRUE and keyCertSign are what allow
        // it to issue them; it is in no system trust store, so a verifier must be given ca.pem.
        if (!Step(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
                           "-subj", "/CN=Kelvora Test Root", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                           "keyUsage=critical,keyCertSign,cRLSign"},
                          dir_),
                  "CA"))
            return;
        // Shared by the good and the expired certificate, so those two differ in their validity
        // and not in what they may be used for.
        const std::string codeSigning = "extendedKeyUsage=codeSigning\nkeyUsage=critical,digitalSignature\n";
        // "signer" is for the tests that succeed, the other two for BadInputWritesNothing. A
        // validity of -1 days puts the end one day before the moment of issue, so that certificate
        // is expired from the start. "tls" is within its dates but names server authentication
        // instead of code signing.
        if (!Issue("signer", "/CN=Kelvora Test Signer/O=Acme Orders", codeSigning, "10") ||
            !Issue("expired", "/CN=Kelvora Expired Signer", codeSigning, "-1") ||
            !Issue("tls", "/CN=orders.example", "extendedKeyUsage=serverAuth\nkeyUsage=critical,digitalSignature\n", "10"))
            return;
        // The token: the signer's key on a SoftHSM2 token.
        fs::create_directories(dir_ / "tokens");
        // Must be written before softhsm2-util first runs, as it says where tokens are kept.
        WriteText(dir_ / "softhsm2.conf", "directories.tokendir = " + (dir_ / "tokens").string() + "\n");
        // Given to both softhsm2-util calls; without it the import would look for the token in
        // another place than the one where it was created.
        const EnvList hsm = {{"SOFTHSM2_CONF", (dir_ / "softhsm2.conf").string()}};
        // softhsm2-util imports a PKCS#8 file, hence the conversion. The token label kv and the
        // key label kvkey are the ones TokenOptions puts into its PKCS#11 URI, so they change
        // together. Only the key goes onto the token, not the certificate.
        if (!Step(Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", "signer.key", "-out", "signer.p8"}, dir_), "PKCS#8") ||
            !Step(RunProgram("/usr/bin/softhsm2-util", {"--init-token", "--free", "--label", "kv", "--pin", kPin, "--so-pin", "5678"},
                             dir_, hsm),
                  "token") ||
            !Step(RunProgram("/usr/bin/softhsm2-util",
                             {"--import", "signer.p8", "--token", "kv", "--label", "kvkey", "--id", "01", "--pin", kPin}, dir_, hsm),
                  "key import"))
            return;
        // The timestamp authority and its server.
        if (!Step(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.pem", "-days", "30",
                           "-subj", "/CN=Kelvora Test TSA", "-addext", "extendedKeyUsage=critical,timeStamping"},
                          dir_),
                  "TSA"))
            return;
        // `openssl ts` takes the serial number of a reply from this file and writes the next one
        // back, so it has to stay writable while the server runs.
        WriteText(dir_ / "tsaserial", "01\n");
        // The paths are absolute because the server inherits the test program's working directory,
        // not dir_. `digests` lists the hash algorithms a request may use; the authority turns
        // down a request made with another one.
        WriteText(dir_ / "ts.cnf", "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = " + (dir_ / "tsaserial").string() +
                                       "\nsigner_cert = " + (dir_ / "tsa.pem").string() + "\nsigner_key = " +
                                       (dir_ / "tsa.key").string() +
                                       "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256, sha1\n"
                                       "accuracy = secs:1\ness_cert_id_chain = no\n");
        // Port 0 lets the system choose a free port. The number goes to a .tmp file that is then
        // renamed, so whoever sees the file `port` sees it complete, and by then the socket
        // already listens. HTTPServer handles one request at a time, so two replies cannot race
        // for the serial file. Each POST body is fed to `openssl ts -reply`, and its output is the
        // response.
        WriteText(dir_ / "tsa.py",
                  "import http.server, subprocess, sys\n"
                  "class H(http.server.BaseHTTPRequestHandler):\n"
                  "    def do_POST(self):\n"
                  "        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
                  "        out = subprocess.run(['openssl', 'ts', '-reply', '-config', sys.argv[1], '-queryfile', '/dev/stdin',"
                  " '-out', '/dev/stdout'], input=body, capture_output=True).stdout\n"
                  "        self.send_response(200)\n"
                  "        self.send_header('Content-Type', 'application/timestamp-reply')\n"
                  "        self.send_header('Content-Length', str(len(out)))\n"
                  "        self.end_headers()\n"
                  "        self.wfile.write(out)\n"
                  "    def log_message(self, *a): pass\n"
                  "s = http.server.HTTPServer(('127.0.0.1', 0), H)\n"
                  "open(sys.argv[2] + '.tmp', 'w').write(str(s.server_address[1]))\n"
                  "import os; os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n"
                  "s.serve_forever()\n");
        // The parent keeps the pid for the destructor. The child does no more than redirect its
        // output and exec.
        server_ = ::fork();
        if (server_ == 0) {
            // Keeps the server's output out of the test log, and keeps the server from holding the
            // test program's output open if that is a pipe someone reads to its end.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // Named strings, because execl is given pointers into them and they must live until
            // the call. The script sees the configuration as sys.argv[1] and the port file as
            // sys.argv[2]. If exec fails, _exit leaves at once, without running the test program's
            // exit handlers or flushing its copied buffers a second time.
            const std::string script = (dir_ / "tsa.py").string(), cnf = (dir_ / "ts.cnf").string(),
                              portFile = (dir_ / "port").string();
            ::execl("/usr/bin/python3", "python3", script.c_str(), cnf.c_str(), portFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Waits at most 200 times 50 ms, ten seconds in all, and goes on as soon as the renamed
        // file appears. A server that never started ends up here too, and shows as the timeout.
        for (int i = 0; i < 200 && !fs::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        port_ = std::atoi(ReadText(dir_ / "port").c_str());
        // atoi gives 0 for text without a number, so a missing server is caught here. server_
        // stays set, so the destructor still stops a child that was merely slow.
        if (port_ <= 0) {
            error_ = "the timestamp server did not start";
            return;
        }
        // A port that was free a moment ago: bound and closed by Python.
        const RunResult dead = RunProgram("/usr/bin/python3", {"-c", "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); "
                                                                     "print(s.getsockname()[1])"});
        // The socket is bound but never listens and closes when Python exits, so a connection to
        // this port is refused quickly instead of running into a timeout.
        deadPort_ = std::atoi(dead.out.c_str());
    }

    fs::path dir_;
    // Empty means ready; otherwise the reason the signing tests give for skipping.
    std::string error_;
    // -1 until the fork, which tells the destructor that there is nothing to stop.
    pid_t server_ = -1;
    int port_ = 0, deadPort_ = 1;
};

// The first use builds the whole bed, so that test also bears the time for the keys and the
// server. It has to come before other uses of SigningBed::Get() in a test, because after a failed
// setup the files and the ports may not be there. A setup step that failed shows as a skip with
// the program's output.
#define KV_REQUIRE_BED()                                                   \
    do {                                                                   \
        if (!SigningBed::Get().ok()) GTEST_SKIP() << SigningBed::Get().error(); \
    } while (0)

// Like Pack, but with variables for the child's environment, which is how the password, the PIN
// and the SoftHSM2 configuration reach kelvora-pack.
RunResult PackWith(const std::vector<std::string>& args, const EnvList& env, const fs::path& cwd = {}) {
    return RunProgram(ToolPath(), args, cwd, env);
}

// Gives the name of the variable that holds the password, not the password; the caller must also
// pass SigningBed::Env(), where it is set.
std::vector<std::string> Pkcs12Options() {
    const SigningBed& bed = SigningBed::Get();
    return {"--sign-pkcs12", (bed / "signer.p12").string(), "--sign-password-env", "KV_P12_PASSWORD"};
}

// The same signer as Pkcs12Options, with the key on the token instead of in a file, so both kinds
// can be held to the same expectations. The certificate is named separately because the token
// holds just the key. `object` is changed to ask for a key that does not exist.
std::vector<std::string> TokenOptions(const std::string& object = "kvkey") {
    const SigningBed& bed = SigningBed::Get();
    return {"--sign-pkcs11-module", kSoftHsm, "--sign-key", "pkcs11:token=kv;object=" + object + ";type=private",
            "--sign-pin-env", "KV_TOKEN_PIN", "--sign-cert", (bed / "signer.pem").string()};
}

// Takes `a` by value so that a braced list can be passed and extended in place. The options of `b`
// follow those of `a`, which keeps the command word first.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// osslsigncode verify against the test CA (and the test TSA).
RunResult Verify(const fs::path& file) {
    // The TSA certificate is self-signed, so it serves as its own CA file. Callers look at the
    // status and also at the text, which tells the code signature and the timestamp apart.
    const SigningBed& bed = SigningBed::Get();
    return RunProgram("/usr/bin/osslsigncode", {"verify", "-CAfile", (bed / "ca.pem").string(), "-TSA-CAfile",
                                                (bed / "tsa.pem").string(), "-in", file.string()});
}

// A plain substring search. Parts that begin with a newline are tied to the start of a line, as in
// "\n  verifies: yes".
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Signed in one command, both key kinds, both machines, timestamped by the
// second server of the list after the first one fails; the signature
// verifies with osslsigncode and inspect reads signer, issuer and time.
struct SignCase {
    std::string target;
    // True takes the key from the SoftHSM2 token, false from the PKCS#12 file.
    bool token;
};

class SignedLauncher : public ::testing::TestWithParam<SignCase> {};

TEST_P(SignedLauncher, VerifiesAndInspectShowsTheSigner) {
    const SignCase c = GetParam();
    KV_REQUIRE_STUB(c.target);
    KV_REQUIRE_BED();
    const SigningBed& bed = SigningBed::Get();
    ScratchDir dir;
    const fs::path out = dir / "orders.exe";
    // No timestamp option is tried twice here: the dead server comes first, so a timestamp in the
    // result can only come from going on to the second URL.
    std::vector<std::string> args = {"build", "--target", c.target, "-o", out.string(), "--main-class", "acme.Orders",
                                     "--timestamp", bed.deadUrl(), "--timestamp", bed.tsaUrl(), "--sign-description",
                                     "Acme Orders", "--sign-url", "https://orders.example/"};
    args = Joined(args, c.token ? TokenOptions() : Pkcs12Options());
    RunResult r = PackWith(args, bed.Env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The PIN is looked for after the word "pin", since its digits alone could occur in a path or
    // a size.
    EXPECT_FALSE(Has(r.out + r.err, kPassword) || Has(r.out + r.err, "pin " + std::string(kPin)));
    // The output must still be runnable once it is signed. The mask picks the owner's bit alone,
    // so the umask of the machine does not matter.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"orders.exe"});  // no temporary file left beside it

    r = Verify(out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Signature verification: ok")) << r.out;
    EXPECT_TRUE(Has(r.out, "Timestamp Server Signature verification: ok")) << r.out;
    EXPECT_TRUE(Has(r.out, "Text description: Acme Orders")) << r.out;
    EXPECT_TRUE(Has(r.out, "URL description: https://orders.example/")) << r.out;
    EXPECT_EQ(ReadBack(out).signatureSize != 0, true);

    // One string spans three lines, so this checks their order as well as the names. The test root
    // and the TSA certificate are passed in because neither is trusted by the system.
    r = Pack({"inspect", "--ca", (bed / "ca.pem").string(), "--tsa-ca", (bed / "tsa.pem").string(), out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\n  signer: /CN=Kelvora Test Signer/O=Acme Orders\n  issuer: /CN=Kelvora Test Root\n  timestamp: "))
        << r.out;
    // Needed beside the check above: "timestamp: " would also match the line "timestamp: none".
    EXPECT_FALSE(Has(r.out, "timestamp: none")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n  verifies: yes")) << r.out;
    // Without the test root the same signature does not verify, and says why.
    r = Pack({"inspect", out.string()});
    // A signature that does not verify is a finding, not a failure, so inspect still ends with 0;
    // the text after "no: " holds the reason.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "\n  verifies: no: ")) << r.out;
}

// The lambda gives names such as win64_pkcs12 and win32_token. gtest wants them unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Keys, SignedLauncher,
                         ::testing::Values(SignCase{"win64", false}, SignCase{"win32", false}, SignCase{"win64", true},
                                           SignCase{"win32", true}),
                         [](const auto& info) { return info.param.target + (info.param.token ? "_token" : "_pkcs12"); });

// The password and the PIN reach osslsigncode on its standard input, never
// in its arguments (which anyone on the machine can read): a wrapper records
// both before running the real program.
TEST(Signing, SecretsReachOsslsigncodeOnlyThroughItsInput) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_BED();
    const SigningBed& bed = SigningBed::Get();
    ScratchDir dir;
    const fs::path wrapper = dir / "osslsigncode";
    // printf writes each argument on a line of its own, and tee copies the input while passing it
    // on. Both append, so the two runs of the loop gather in the same files. The pipeline's status
    // is that of its last command, the real osslsigncode, so a signing failure still reaches
    // kelvora-pack.
    WriteText(wrapper, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (dir / "argv").string() + "\ntee -a " + (dir / "stdin").string() +
                           " | /usr/bin/osslsigncode \"$@\"\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    for (const bool token : {false, true}) {
        const fs::path out = dir / (token ? "token.exe" : "file.exe");
        RunResult r = PackWith(Joined({"build", "--target", "win64", "-o", out.string(), "--main-class", "acme.Orders", "--osslsigncode",
                                       wrapper.string()},
                                      token ? TokenOptions() : Pkcs12Options()),
                               bed.Env());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The wrapper must not change the outcome: the file signed through it verifies like any
        // other.
        EXPECT_EQ(Verify(out).status, 0);
    }
    const std::string argv = ReadText(dir / "argv"), input = ReadText(dir / "stdin");
    EXPECT_FALSE(Has(argv, kPassword)) << argv;
    // With one argument per line, the PIN is sought as a whole line, so the same digits inside a
    // longer path do not count.
    EXPECT_FALSE(Has(argv, "\n" + std::string(kPin) + "\n")) << argv;
    // These two show that the wrapper really ran and saw the secrets. If it had been bypassed, its
    // recordings would hold nothing and the two checks on the arguments would prove nothing.
    EXPECT_TRUE(Has(input, kPassword));
    EXPECT_TRUE(Has(input, kPin));
}

// Bad input: a clear message and status, and nothing under the output's
// name: an earlier file there stays as it was, no temporary file is left.
struct BadSigning {
    // Shown by SCOPED_TRACE with each failure, as the cases share one loop.
    std::string name;
    std::vector<std::string> options;
    EnvList env;  // on top of the bed's
    // In the table, 2 goes with options or certificates that are refused, and 1 with a file,
    // secret, token, module or server that fails when it is used.
    int status;
    // A part of the expected error text, not the whole of it.
    std::string message;
};

TEST(Signing, BadInputWritesNothing) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_BED();
    const SigningBed& bed = SigningBed::Get();
    const std::string p12 = (bed / "signer.p12").string();
    // Most cases change one thing in a set of options that would otherwise work, so the message
    // can be traced to that change. A variable set to the empty string is expected to count as not
    // set. The two certificate checks are made for a PKCS#12 file, and the expiry check again for
    // a certificate that comes with a token key.
    const std::vector<BadSigning> cases = {
        {"wrong password", Pkcs12Options(), {{"KV_P12_PASSWORD", "not it"}}, 1, "wrong password"},
        {"password variable not set", Pkcs12Options(), {{"KV_P12_PASSWORD", ""}}, 2, "KV_P12_PASSWORD is not set"},
        {"no password variable", {"--sign-pkcs12", p12}, {}, 2, "--sign-pkcs12 needs --sign-password-env"},
        {"missing PKCS#12 file", {"--sign-pkcs12", (bed / "none.p12").string(), "--sign-password-env", "KV_P12_PASSWORD"}, {}, 1,
         "none.p12: No such file or directory"},
        {"not a PKCS#12 file", {"--sign-pkcs12", (bed / "ca.pem").string(), "--sign-password-env", "KV_P12_PASSWORD"}, {}, 1,
         "not a PKCS#12 file"},
        {"expired certificate",
         {"--sign-pkcs12", (bed / "expired.p12").string(), "--sign-password-env", "KV_P12_PASSWORD"}, {}, 2,
         "\"CN=Kelvora Expired Signer\" expired on"},
        {"certificate not for code signing",
         {"--sign-pkcs12", (bed / "tls.p12").string(), "--sign-password-env", "KV_P12_PASSWORD"}, {}, 2,
         "is not for code signing"},
        {"expired certificate for a token key",
         {"--sign-pkcs11-module", kSoftHsm, "--sign-key", "pkcs11:token=kv;object=kvkey;type=private", "--sign-cert",
          (bed / "expired.pem").string()}, {}, 2, "expired on"},
        {"missing key on the token", TokenOptions("nokey"), {}, 1, "private key was not found"},
        {"missing token", Joined({"--sign-pkcs11-module", kSoftHsm, "--sign-key", "pkcs11:token=gone;object=kvkey;type=private",
                                  "--sign-cert", (bed / "signer.pem").string()}, {}),
         {}, 1, "signing failed"},
        {"wrong PIN", TokenOptions(), {{"KV_TOKEN_PIN", "0000"}}, 1, "signing failed"},
        {"missing module", {"--sign-pkcs11-module", "/nonexistent/libpkcs11.so", "--sign-key", "pkcs11:token=kv;object=kvkey",
                            "--sign-cert", (bed / "signer.pem").string()}, {}, 1, "/nonexistent/libpkcs11.so"},
        {"token without certificate", {"--sign-pkcs11-module", kSoftHsm, "--sign-key", "pkcs11:token=kv;object=kvkey"}, {}, 2,
         "--sign-cert FILE"},
        {"PIN in the URI", {"--sign-pkcs11-module", kSoftHsm, "--sign-key", "pkcs11:token=kv;object=kvkey;pin-value=4711",
                            "--sign-cert", (bed / "signer.pem").string()}, {}, 2, "--sign-pin-env"},
        {"both key kinds", Joined(Pkcs12Options(), {"--sign-pkcs11-module", kSoftHsm, "--sign-key", "pkcs11:token=kv"}), {}, 2,
         "not both"},
        {"unreachable timestamp server", Joined(Pkcs12Options(), {"--timestamp", bed.deadUrl()}), {}, 1, "signing failed"},
        {"timestamp not a URL", Joined(Pkcs12Options(), {"--timestamp", "tsa.example"}), {}, 2, "not an http:// or https:// URL"},
    };
    for (const BadSigning& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that leftovers of one cannot show up in the listing of
        // the next.
        ScratchDir dir;
        const fs::path out = dir / "orders.exe";
        WriteText(out, "the earlier file");
        EnvList env = bed.Env();
        // The case's variables come after the bed's. For "wrong password" the list holds
        // KV_P12_PASSWORD twice, and the case relies on the later entry winning.
        env.insert(env.end(), c.env.begin(), c.env.end());
        // A bill of materials is asked for as well, so the directory listing below also shows that
        // no document is left behind by a build that failed.
        const RunResult r = PackWith(Joined({"build", "--target", "win64", "-o", out.string(), "--main-class", "acme.Orders",
                                             "--sbom", (dir / "orders.cdx.json").string()},
                                            c.options),
                                     env);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(Has(r.err, c.message)) << r.err;
        EXPECT_FALSE(Has(r.out + r.err, kPassword));
        EXPECT_EQ(ReadText(out), "the earlier file");
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"orders.exe"});
    }
    // A Linux launcher carries no Authenticode signature.
    ScratchDir dir;
    const RunResult r = PackWith(Joined({"build", "--target", "linux", "-o", (dir / "orders").string(), "--main-class", "acme.Orders"},
                                        Pkcs12Options()),
                                 bed.Env());
    // The signing options themselves are good here; the target alone makes them unusable, so the
    // status is that of a refused option.
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Has(r.err, "Windows launchers only")) << r.err;
    EXPECT_TRUE(dir.Entries().empty());
}

// The package: the launcher inside is signed before wixl packs it, the
// package after; both verify, the launcher as msiextract takes it out. An
// already signed launcher is packed as it is. The SBOM is installed beside
// the launcher and lists the launcher's embedded jar and the added one.
TEST(Signing, MsiAndItsLauncherAreSigned) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_BED();
    if (!fs::exists("/usr/bin/wixl") || !fs::exists("/usr/bin/msiextract")) GTEST_SKIP() << "wixl or msiextract not installed";
    KV_REQUIRE_FILE(kCommonsLang3);
    const SigningBed& bed = SigningBed::Get();
    ScratchDir dir;
    const fs::path launcher = dir / "orders.exe", msi = dir / "orders.msi";
    // Built without signing, through Pack, so that the signature found inside the package later
    // must come from the msi command. The product name given here is also the folder the package
    // installs into, as the paths under `extracted` show.
    RunResult r = Pack({"build", "--target", "win64", "-o", launcher.string(), "--main-class", "org.apache.commons.lang3.StringUtils",
                        "--embed", kCommonsLang3, "--product-name", "Acme Orders", "--company", "Acme", "--file-version", "1.2.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Kept to prove below that msi signs a copy and not the caller's file.
    const Bytes unsignedLauncher = ReadBytes(launcher);
    // The same jar reaches the package twice, embedded in the launcher and again as
    // lib/commons-lang3.jar; the SBOM has to list both places.
    r = PackWith(Joined({"msi", "--launcher", launcher.string(), "-o", msi.string(), "--add", kCommonsLang3 + std::string("=lib/commons-lang3.jar"),
                         "--timestamp", bed.tsaUrl(), "--sbom", (dir / "orders.cdx.json").string(), "--keep-wxs"},
                        Pkcs12Options()),
                 bed.Env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ReadBytes(launcher), unsignedLauncher);  // the given launcher is not touched
    r = Verify(msi);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Signature verification: ok")) << r.out;
    // --keep-wxs leaves the installer's source beside the package, and it must show neither the
    // password nor the variable that holds it.
    const std::string wxs = ReadText(dir / "orders.wxs");
    EXPECT_FALSE(Has(wxs, kPassword) || Has(wxs, "KV_P12_PASSWORD"));

    // Unpacked into a directory of its own, so the listing of `dir` at the end holds nothing but
    // what kelvora-pack and the test put there.
    ScratchDir extracted;
    r = RunProgram("/usr/bin/msiextract", {"-C", extracted.path().string(), msi.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path packed = extracted / "Acme Orders" / "orders.exe";
    r = Verify(packed);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Signature verification: ok")) << r.out;
    // The SBOM inside is the one written beside the package.
    EXPECT_EQ(ReadText(extracted / "Acme Orders" / "sbom.cdx.json"), ReadText(dir / "orders.cdx.json"));
    const std::string sbom = ReadText(dir / "orders.cdx.json");
    // Found from the jar's own Maven data. The two values below are places: a plain path for the
    // added file, and launcher!/jar for the one embedded in the launcher.
    EXPECT_TRUE(Has(sbom, "\"purl\": \"pkg:maven/org.apache.commons/commons-lang3@3.12.0?type=jar\"")) << sbom;
    EXPECT_TRUE(Has(sbom, "\"value\": \"lib/commons-lang3.jar\"")) << sbom;
    EXPECT_TRUE(Has(sbom, "\"value\": \"orders.exe!/commons-lang3.jar\"")) << sbom;

    r = Pack({"inspect", "--ca", (bed / "ca.pem").string(), "--tsa-ca", (bed / "tsa.pem").string(), msi.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The format, the kind of signature and the signer are matched as consecutive lines, so the
    // package is recognised as an installer and not as a launcher.
    EXPECT_TRUE(Has(r.out, "Format: Windows Installer package\nSignature: Authenticode\n  signer: /CN=Kelvora Test Signer/O=Acme Orders\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "\n  verifies: yes")) << r.out;

    // A launcher signed already (here by another run) is packed as it is.
    const Bytes signedLauncher = ReadBytes(packed);
    // Signing options are given again, so keeping the launcher as it is must be a choice of the
    // msi command. The comparison below is on bytes: a second signature would change them even if
    // the file still verified.
    r = PackWith(Joined({"msi", "--launcher", packed.string(), "-o", (dir / "again.msi").string()}, Pkcs12Options()), bed.Env());
    ASSERT_EQ(r.status, 0) << r.err;
    ScratchDir again;
    ASSERT_EQ(RunProgram("/usr/bin/msiextract", {"-C", again.path().string(), (dir / "again.msi").string()}).status, 0);
    EXPECT_EQ(ReadBytes(again / "Acme Orders" / "orders.exe"), signedLauncher);

    // Signing the package fails (the timestamp server is gone): no package.
    r = PackWith(Joined({"msi", "--launcher", launcher.string(), "-o", (dir / "failed.msi").string(), "--timestamp", bed.deadUrl()},
                        Pkcs12Options()),
                 bed.Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "failed.msi"));
    // Looks for names that begin with a dot, which would be temporary files left behind by the
    // failed run.
    for (const std::string& name : dir.Entries()) EXPECT_NE(name[0], '.') << name;
}

// An image's launcher is signed, and so are the runtime's PE files that
// carry no signature; a signed one is kept as it is.
TEST(Signing, ImageSignsItsLauncherAndUnsignedRuntimeFiles) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_BED();
    // A small DLL from the Windows build stands where a runtime keeps its JVM, so no real Windows
    // runtime is needed. It carries no signature, as the test expects the image command to add
    // one.
    const fs::path fakeJvm = BuildDir() / "win64" / "tests" / "fakejvm" / "jvm.dll";
    const fs::path otherDll = BuildDir() / "win64" / "tests" / "fakejvm" / "kvdummy.dll";
    KV_REQUIRE_FILE(fakeJvm);
    KV_REQUIRE_FILE(otherDll);
    const SigningBed& bed = SigningBed::Get();
    ScratchDir dir;
    const fs::path runtime = dir / "rt";
    fs::create_directories(runtime / "bin" / "server");
    fs::copy_file(fakeJvm, runtime / "bin" / "server" / "jvm.dll");
    // The SBOM checks at the end go back to this text: the implementor becomes the supplier, the
    // Java version the component's version, and the module list is split at its spaces.
    WriteText(runtime / "release", "IMPLEMENTOR=\"Test Vendor\"\nJAVA_VERSION=\"17.0.9\"\nMODULES=\"java.base java.logging\"\n");
    // A library its vendor signed already.
    RunResult r = RunProgram("/usr/bin/osslsigncode", {"sign", "-certs", (bed / "signer.pem").string(), "-key", (bed / "signer.key").string(),
                                                       "-in", otherDll.string(), "-out", (runtime / "bin" / "vendor.dll").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Read before the image is made, for the comparison by bytes below. The file is signed with
    // the test signer's own key, so checking that it verifies could not tell a kept signature from
    // a new one.
    const Bytes vendorSigned = ReadBytes(runtime / "bin" / "vendor.dll");
    const fs::path image = dir / "orders";
    r = PackWith(Joined({"image", "--target", "win64", "--runtime", runtime.string(), "-o", image.string(), "--main-class", "acme.Orders",
                         "--sbom", (dir / "orders.cdx.json").string()},
                        Pkcs12Options()),
                 bed.Env());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The launcher takes its name from the image directory: orders gives orders.exe.
    for (const fs::path& pe : {image / "orders.exe", image / "runtime" / "bin" / "server" / "jvm.dll"}) {
        r = Verify(pe);
        EXPECT_EQ(r.status, 0) << pe << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "Signature verification: ok")) << pe << r.out;
    }
    EXPECT_EQ(ReadBytes(image / "runtime" / "bin" / "vendor.dll"), vendorSigned);
    const std::string sbom = ReadText(dir / "orders.cdx.json");
    EXPECT_TRUE(Has(sbom, "\"type\": \"platform\"")) << sbom;
    EXPECT_TRUE(Has(sbom, "\"version\": \"17.0.9\"")) << sbom;
    EXPECT_TRUE(Has(sbom, "\"supplier\": {\"name\": \"Test Vendor\"}")) << sbom;
    EXPECT_TRUE(Has(sbom, "{\"name\": \"java:module\", \"value\": \"java.logging\"}")) << sbom;
}

// The bill of materials: valid CycloneDX 1.6 for each command, the known
// jar's digest and purl, a manifest-only jar named from its manifest,
// reproducible, its timestamp SOURCE_DATE_EPOCH.
class Sbom : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the tests of this fixture may use
    // the schemas and the jar without asking again.
    void SetUp() override {
        if (!fs::exists(SchemaDir() / "bom-1.6.SNAPSHOT.schema.json"))
            GTEST_SKIP() << "the CycloneDX schemas are not installed (scripts/setup.sh): " << SchemaDir();
        if (!fs::exists(kCommonsLang3)) GTEST_SKIP() << "not installed: " << kCommonsLang3;
    }
    // Hands all files to one run of the checker script, after the schema directory and the
    // version. Status 0 means it accepted them; its output names what was wrong.
    static RunResult Validate(const std::vector<fs::path>& files) {
        std::vector<std::string> args = {(fs::path(KELVORA_SOURCE_DIR) / "tests" / "pack" / "sbom_schema_check.py").string(),
                                         SchemaDir().string(), "1.6"};
        for (const fs::path& f : files) args.push_back(f.string());
        return RunProgram("/usr/bin/python3", args);
    }
    // A jar without Maven coordinates, named by its manifest.
    static void ManifestJar(const fs::path& dir) {
        // Leaves core.jar in `dir`, with the manifest as its one entry. File name and title differ
        // on purpose of the check: the SBOM has to say orders-core, not core.
        fs::create_directories(dir / "m" / "META-INF");
        WriteText(dir / "m" / "META-INF" / "MANIFEST.MF",
                  "Manifest-Version: 1.0\nImplementation-Title: orders-core\nImplementation-Version: 2.4.1\n"
                  "Implementation-Vendor: Acme\n\n");
        RunProgram("/usr/bin/python3", {"-c", "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                                               "z.write(sys.argv[2], 'META-INF/MANIFEST.MF'); z.close()",
                                        (dir / "core.jar").string(), (dir / "m" / "META-INF" / "MANIFEST.MF").string()});
    }
};

TEST_F(Sbom, BuildListsTheEmbeddedJarsAndValidates) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    // Made once for all builds in this test, so that they embed the same bytes and a difference
    // between documents cannot come from the jar.
    ManifestJar(dir.path());
    std::string sha;
    std::string error;
    // Worked out here from the installed file, so the digest in the document is compared with one
    // that kelvora-pack did not supply.
    ASSERT_TRUE(Sha256OfFile(kCommonsLang3, &sha, &error)) << error;
    const EnvList epoch = {{"SOURCE_DATE_EPOCH", "1700000000"}};
    // Two builds that differ in nothing but the names of their outputs. The names are one letter
    // each, which keeps the two documents the same length.
    for (const char* name : {"a", "b"}) {
        const RunResult r = RunProgram(ToolPath(), {"build", "--target", "linux", "-o", (dir / name).string(), "--main-class",
                                                    "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3, "--embed",
                                                    (dir / "core.jar").string(), "--sbom", (dir / (std::string(name) + ".json")).string()},
                                       {}, epoch);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const RunResult v = Validate({dir / "a.json"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string a = ReadText(dir / "a.json"), b = ReadText(dir / "b.json");
    // Reproducible: the two differ only in the launcher's name.
    std::string bAsA = b;
    // The launcher's name occurs as a whole string, before "!/" in a place and at the end of a
    // reference. Each replacement puts three characters for three, so offsets do not move and the
    // position found in `a` also holds for `b`. The loops end because the new text no longer
    // contains what they look for.
    for (std::size_t at; (at = bAsA.find("\"b\"")) != std::string::npos;) bAsA.replace(at, 3, "\"a\"");
    for (std::size_t at; (at = bAsA.find("b!/")) != std::string::npos;) bAsA.replace(at, 3, "a!/");
    for (std::size_t at; (at = bAsA.find(":b\"")) != std::string::npos;) bAsA.replace(at, 3, ":a\"");
    const std::size_t serial = a.find("urn:uuid:");
    ASSERT_NE(serial, std::string::npos);
    // The serial number is left out of the comparison, as it may differ between the two documents.
    // "urn:uuid:" has 9 characters and a UUID 36, so the text after it starts 45 further on.
    EXPECT_EQ(a.substr(0, serial), bAsA.substr(0, serial));
    EXPECT_EQ(a.substr(serial + 45), bAsA.substr(serial + 45));
    // The same inputs give the same document, serial number included.
    const RunResult again = RunProgram(ToolPath(), {"build", "--target", "linux", "-o", (dir / "a").string(), "--main-class",
                                                    "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3, "--embed",
                                                    (dir / "core.jar").string(), "--sbom", (dir / "a2.json").string()},
                                       {}, epoch);
    ASSERT_EQ(again.status, 0) << again.err;
    // Built again under the name a, so this time nothing has to be rewritten or left out.
    EXPECT_EQ(ReadText(dir / "a2.json"), a);
    // 1700000000 seconds are 19675 whole days and 80000 seconds, and 80000 seconds are 22:13:20.
    EXPECT_TRUE(Has(a, "\"timestamp\": \"2023-11-14T22:13:20Z\"")) << a;
    // Digest and purl are matched as neighbouring lines, which ties them to the same component.
    EXPECT_TRUE(Has(a, "\"hashes\": [{\"alg\": \"SHA-256\", \"content\": \"" + sha + "\"}],\n      \"purl\": "
                       "\"pkg:maven/org.apache.commons/commons-lang3@3.12.0?type=jar\"")) << a;
    EXPECT_TRUE(Has(a, "\"supplier\": {\"name\": \"Acme\"},\n      \"name\": \"orders-core\",\n      \"version\": \"2.4.1\"")) << a;
    // Without SOURCE_DATE_EPOCH there is no time in it at all.
    const RunResult noEpoch = RunProgram(ToolPath(), {"build", "--target", "linux", "-o", (dir / "c").string(), "--main-class",
                                                      "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3, "--sbom",
                                                      (dir / "c.json").string()},
                                         {}, {{"SOURCE_DATE_EPOCH", ""}});
    // The empty value stands for not set, and also hides a SOURCE_DATE_EPOCH that the test program
    // itself may have inherited.
    ASSERT_EQ(noEpoch.status, 0) << noEpoch.err;
    EXPECT_FALSE(Has(ReadText(dir / "c.json"), "timestamp"));
}

// A Windows launcher carries its bill of materials as a resource the
// launcher never reads, and `inspect --sbom` prints it; signing comes after
// it, so the signature covers it. Re-packing drops it (it described other
// contents). A Linux launcher's bytes do not change with --sbom.
TEST_F(Sbom, AWindowsLauncherCarriesItForInspect) {
    KV_REQUIRE_STUB("win64");
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    const fs::path exe = dir / "orders.exe";
    RunResult r = Pack({"build", "--target", "win64", "-o", exe.string(), "--main-class", "org.apache.commons.lang3.StringUtils",
                        "--embed", kCommonsLang3, "--sbom", (dir / "orders.cdx.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Pack({"inspect", "--sbom", exe.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ReadText(dir / "orders.cdx.json"));
    r = Pack({"inspect", exe.string()});
    // The bill of materials has a line of its own and is not counted among the other resources,
    // which would read 1 otherwise.
    EXPECT_TRUE(Has(r.out, "\nOther resources: 0\nBill of materials: ")) << r.out;
    // wrestool, an independent reader, finds it as a named RCDATA resource.
    if (fs::exists("/usr/bin/wrestool")) {
        r = RunProgram("/usr/bin/wrestool", {"-l", exe.string()});
        EXPECT_TRUE(Has(r.out, "--type=10 --name='KELVORA-SBOM'")) << r.out;
    }
    // The launcher's settings and archive are what a build without it writes.
    r = Pack({"build", "--target", "win64", "-o", (dir / "plain.exe").string(), "--main-class",
              "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3});
    ASSERT_EQ(r.status, 0) << r.err;
    // The two files cannot be equal as a whole, since one carries an extra resource; so the parts
    // that decide what the launcher does are compared one by one.
    const LauncherInfo carrying = ReadBack(exe), plain = ReadBack(dir / "plain.exe");
    EXPECT_EQ(carrying.settings, plain.settings);
    EXPECT_EQ(carrying.archive, plain.archive);
    // Re-packed without --sbom: none.
    r = Pack({"build", "--stub", exe.string(), "--stub-defaults", "-o", (dir / "again.exe").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Pack({"inspect", "--sbom", (dir / "again.exe").string()});
    // Asking for a document that is not there is a failure with a message, not an empty output.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Has(r.err, "carries no bill of materials")) << r.err;
    // Linux: the document goes beside the launcher only.
    for (const bool withSbom : {false, true}) {
        std::vector<std::string> args = {"build", "--target", "linux", "-o", (dir / (withSbom ? "with" : "without")).string(),
                                         "--main-class", "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3};
        if (withSbom) args.insert(args.end(), {"--sbom", (dir / "linux.json").string()});
        ASSERT_EQ(Pack(args).status, 0);
    }
    // Here whole files can be compared, because nothing of the document goes into a Linux
    // launcher.
    EXPECT_EQ(ReadBytes(dir / "with"), ReadBytes(dir / "without"));
}

// The validator is a real one: a document it must refuse is refused.
TEST_F(Sbom, TheSchemaCheckRefusesABrokenDocument) {
    ScratchDir dir;
    // The document is well-formed JSON with the right format and version; its fault is the
    // component type "jar", which CycloneDX does not have. A checker that only parsed the file
    // would let it through.
    WriteText(dir / "bad.json", "{\"bomFormat\": \"CycloneDX\", \"specVersion\": \"1.6\", \"version\": 1, "
                                "\"components\": [{\"type\": \"jar\", \"name\": \"x\"}]}");
    const RunResult v = Validate({dir / "bad.json"});
    EXPECT_EQ(v.status, 1) << v.out << v.err;
}

// A container image carries its SBOM at /app/sbom.cdx.json and writes it to
// --sbom: the image's files as laid out, the launcher, the system libraries
// as the Debian packages that hold them (the C library among them).
TEST_F(Sbom, AContainerImageCarriesItAndNamesItsSystemPackages) {
    KV_REQUIRE_STUB("linux");
    ScratchDir dir;
    const fs::path image = MakeImage(dir, "app");
    fs::create_directories(image / "runtime/lib/server");
    // A real ELF file is needed here, because the system packages are found through the libraries
    // that programs need. copy_file throws if the target exists, so MakeImage must not start to
    // create a libjvm.so.
    fs::copy_file(UnstrippedElf(), image / "runtime/lib/server/libjvm.so");
    RunResult r = RunProgram(ToolPath(), {"oci", "--image", image.string(), "-o", (dir / "app.tar").string(), "--tag", "acme/app:1.0",
                                          "--sbom", (dir / "app.cdx.json").string()},
                             {}, {{"SOURCE_DATE_EPOCH", "1700000000"}});
    ASSERT_EQ(r.status, 0) << r.err;
    const RunResult v = Validate({dir / "app.cdx.json"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string sbom = ReadText(dir / "app.cdx.json");
    EXPECT_NE(sbom.find("\"type\": \"container\""), std::string::npos) << sbom;
    EXPECT_NE(sbom.find("pkg:deb/debian/libc6@"), std::string::npos) << sbom;
    // Debian's versions hold '+' (2.36-9+deb12u4), which a purl writes %2B.
    for (std::size_t at = sbom.find("\"purl\": \"pkg:deb/"); at != std::string::npos; at = sbom.find("\"purl\": \"pkg:deb/", at + 1))
        EXPECT_EQ(sbom.substr(at, sbom.find('\n', at) - at).find('+'), std::string::npos) << sbom.substr(at, 120);
    EXPECT_NE(sbom.find("/app/lib/app.jar"), std::string::npos) << sbom;
    // Blobs are named by digest, so the test tries each of them. Those that are not compressed
    // archives, or lack the file, give errors that are dropped. The outputs are joined, so the
    // comparison below also fails if two layers carry the document.
    RunResult inImage = RunProgram("/bin/sh", {"-c", "cd '" + dir.path().string() + "' && mkdir l && tar xf app.tar -C l && "
                                                     "for b in l/blobs/sha256/*; do tar xzOf $b app/sbom.cdx.json 2>/dev/null; done"});
    EXPECT_EQ(inImage.out, sbom);
}

// A Debian package installs its SBOM beside the launcher; the document lists
// the files as installed (digests of the package's own files) and validates.
TEST_F(Sbom, DebInstallsItBesideTheApplication) {
    KV_REQUIRE_STUB("linux");
    if (!fs::exists("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb not installed";
    ScratchDir dir;
    RunResult r = Pack({"build", "--target", "linux", "-o", (dir / "orders").string(), "--main-class",
                        "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3});
    ASSERT_EQ(r.status, 0) << r.err;
    // The '+' in the version is there for the purl check below. No prefix is given, so the files
    // are expected under /opt/orders, after the launcher's name.
    r = Pack({"deb", "--launcher", (dir / "orders").string(), "-o", (dir / "orders.deb").string(), "--version", "1.0+git", "--maintainer",
              "Acme <ops@orders.example>", "--add", kCommonsLang3 + std::string("=lib/commons-lang3.jar"), "--sbom",
              (dir / "orders.cdx.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // -x unpacks the files without installing, so the test needs no root rights and leaves the
    // machine's package database alone.
    r = RunProgram("/usr/bin/dpkg-deb", {"-x", (dir / "orders.deb").string(), (dir / "root").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path installed = dir / "root" / "opt" / "orders" / "sbom.cdx.json";
    ASSERT_TRUE(fs::exists(installed));
    EXPECT_EQ(ReadText(installed), ReadText(dir / "orders.cdx.json"));
    const RunResult v = Validate({installed});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    const std::string sbom = ReadText(installed);
    std::string launcherSha, error;
    // The digest is taken from the launcher as it comes out of the package, so the document is
    // held to what a user really gets.
    ASSERT_TRUE(Sha256OfFile((dir / "root" / "opt" / "orders" / "orders").string(), &launcherSha, &error)) << error;
    EXPECT_TRUE(Has(sbom, "\"name\": \"/opt/orders/orders\",\n      \"hashes\": [{\"alg\": \"SHA-256\", \"content\": \"" + launcherSha))
        << sbom;
    // '+' is written %2B in the purl. The text stops at "arch=" and leaves the name of the
    // architecture open.
    EXPECT_TRUE(Has(sbom, "\"purl\": \"pkg:deb/orders@1.0%2Bgit?arch=")) << sbom;
    EXPECT_TRUE(Has(sbom, "\"value\": \"/opt/orders/lib/commons-lang3.jar\"")) << sbom;
    // This file was not passed to the command: what the packager adds itself must be listed too.
    EXPECT_TRUE(Has(sbom, "\"name\": \"/usr/share/doc/orders/copyright\"")) << sbom;
}

// An rpm installs its SBOM beside the application and lists it (a prefix
// with a space, which rpm's file list must quote); the document names the
// package's purl and every packaged file with its digest as packaged (an
// image's runtime stripped), validates, and two builds (the second given
// the document's name by a configuration file's key) give the same bytes.
TEST_F(Sbom, RpmInstallsItBesideTheApplication) {
    KV_REQUIRE_STUB("linux");
    if (!fs::exists("/usr/bin/rpmbuild") || !fs::exists("/usr/bin/rpm2cpio")) GTEST_SKIP() << "rpmbuild or rpm2cpio not installed";
    ScratchDir dir;
    const fs::path image = MakeImage(dir, "app");
    // A relative name, expected to land beside the configuration file, since that is where the
    // second document is read from.
    WriteText(dir / "two.toml", "sbom = \"two.cdx.json\"\n");
    std::vector<Bytes> packages, documents;
    // Both packages get the same --name, so the loop's name affects the output files alone and
    // must not show in the contents.
    for (const std::string name : {"one", "two"}) {
        const fs::path rpm = dir / (name + ".rpm");
        std::vector<std::string> args = {"rpm", "--image", image.string(), "-o", rpm.string(), "--name", "acme-app", "--version",
                                         "1.0+git", "--release", "2", "--license", "MIT", "--packager", "Jane Doe <jane@example.org>",
                                         "--prefix", "/opt/acme orders"};
        if (name == "one") args.insert(args.end(), {"--sbom", (dir / "one.cdx.json").string()});
        else args.insert(args.end(), {"--config", (dir / "two.toml").string()});
        RunResult r = RunProgram(ToolPath(), args, {}, {{"SOURCE_DATE_EPOCH", "1700000000"}});
        ASSERT_EQ(r.status, 0) << r.err;
        packages.push_back(ReadBytes(rpm));
        documents.push_back(ReadBytes(dir / (name + ".cdx.json")));
        ::sleep(1);  // a clock that moved shows wherever time leaks in
    }
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print two whole packages into
    // the log.
    EXPECT_TRUE(packages[0] == packages[1]);
    EXPECT_TRUE(documents[0] == documents[1]);
    const std::string sbom = ReadText(dir / "one.cdx.json");
    const RunResult listed = RunProgram("/usr/bin/rpm", {"-qlp", (dir / "one.rpm").string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(Has(listed.out, "/opt/acme orders/sbom.cdx.json\n")) << listed.out;
    fs::create_directories(dir / "root");
    // The package's path is passed as $1 and not pasted into the command, so it needs no quoting
    // of its own; the "sh" before it fills $0. cpio unpacks into the current directory, hence the
    // last argument.
    RunResult r = RunProgram("/bin/sh", {"-c", "rpm2cpio \"$1\" | cpio -idm --quiet", "sh", (dir / "one.rpm").string()}, dir / "root");
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path installed = dir / "root" / "opt" / "acme orders" / "sbom.cdx.json";
    ASSERT_TRUE(fs::exists(installed));
    EXPECT_EQ(ReadText(installed), sbom);
    const RunResult v = Validate({installed});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    // For an rpm the purl's version is version and release joined by '-': 1.0+git and 2 give
    // 1.0%2Bgit-2.
    EXPECT_TRUE(Has(sbom, "\"purl\": \"pkg:rpm/acme-app@1.0%2Bgit-2?arch=x86_64\"")) << sbom;
    // Every packaged file but the document itself, with the digest of its
    // packaged bytes (the stripped runtime's, not the image's).
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir / "root")) {
        // The document cannot hold its own digest, as writing it in would change the bytes.
        if (!e.is_regular_file() || e.path() == installed) continue;
        // Turns the unpacked path back into the installed one: root/opt/acme
        // orders/runtime/bin/java becomes /opt/acme orders/runtime/bin/java.
        const std::string place = "/" + fs::relative(e.path(), dir / "root").string();
        std::string sha, error;
        ASSERT_TRUE(Sha256OfFile(e.path().string(), &sha, &error)) << error;
        EXPECT_TRUE(Has(sbom, "\"name\": \"" + place + "\",\n      \"hashes\": [{\"alg\": \"SHA-256\", \"content\": \"" + sha))
            << place << "\n" << sbom;
        ++files;
    }
    // Guards the loop above, which would pass without checking anything if the package had
    // unpacked to nothing.
    EXPECT_GE(files, 3);
    // The runtime's program was stripped in the package, so its digest
    // above is not the image's.
    std::string unstripped, packaged, error;
    ASSERT_TRUE(Sha256OfFile((image / "runtime" / "bin" / "java").string(), &unstripped, &error)) << error;
    ASSERT_TRUE(Sha256OfFile((dir / "root" / "opt" / "acme orders" / "runtime" / "bin" / "java").string(), &packaged, &error)) << error;
    // Without this difference the loop could not tell a digest of the packaged file from one taken
    // from the image before stripping.
    EXPECT_NE(packaged, unstripped);
}

// The SBOMs of a package and an image validate too.
TEST_F(Sbom, MsiAndImageDocumentsValidate) {
    KV_REQUIRE_STUB("win64");
    ScratchDir dir;
    RunResult r = Pack({"build", "--target", "win64", "-o", (dir / "orders.exe").string(), "--main-class",
                        "org.apache.commons.lang3.StringUtils", "--embed", kCommonsLang3, "--product-name", "Acme Orders",
                        "--company", "Acme", "--file-version", "1.2.3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Holds the documents made on this machine: without wixl the MSI part is left out and the
    // image's document is still checked.
    std::vector<fs::path> documents;
    if (fs::exists("/usr/bin/wixl")) {
        r = Pack({"msi", "--launcher", (dir / "orders.exe").string(), "-o", (dir / "orders.msi").string(), "--sbom",
                  (dir / "msi.json").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        documents.push_back(dir / "msi.json");
        const std::string sbom = ReadText(dir / "msi.json");
        // No name or version is given to the msi command, so both must have been read from the
        // launcher built above.
        EXPECT_TRUE(Has(sbom, "\"name\": \"Acme Orders\",\n      \"version\": \"1.2.3\"")) << sbom;
    }
    fs::create_directories(dir / "rt" / "lib" / "server");
    WriteText(dir / "rt" / "release", "IMPLEMENTOR=\"Test Vendor\"\nJAVA_VERSION=\"17.0.9\"\nMODULES=\"java.base\"\n");
    // The test program itself serves as libjvm.so: it is an ELF file for this machine that is sure
    // to exist.
    fs::copy_file("/proc/self/exe", dir / "rt" / "lib" / "server" / "libjvm.so");
    r = Pack({"image", "--target", "linux", "--runtime", (dir / "rt").string(), "-o", (dir / "img").string(), "--jars", "lib",
              "--main-jar", kCommonsLang3, "--main-class", "org.apache.commons.lang3.StringUtils", "--sbom", (dir / "image.json").string()});
    // A failure is recorded without leaving the test, so the MSI document collected before is
    // still validated.
    if (r.status == 0) {
        documents.push_back(dir / "image.json");
        EXPECT_TRUE(Has(ReadText(dir / "image.json"), "\"value\": \"lib/commons-lang3.jar\"")) << ReadText(dir / "image.json");
    } else {
        ADD_FAILURE() << r.err;
    }
    const RunResult v = Validate(documents);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
}

}  // namespace
}  // namespace kv::pack::test
