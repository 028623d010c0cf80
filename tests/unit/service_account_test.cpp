// The service's account: which accounts need a password, the account text
// the service manager is given, and where a named account's password comes
// from at installation (an environment variable, or standard input read
// without echo) — never shown, never traced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/settings_table.h"
#include "platform/platform.h"
#include "report/trace.h"
#include "service/account.h"
#include "service/install.h"
#include "state/settings.h"

namespace kv {
namespace {

// The kind is decided from the account text alone, with no lookup of the account.
TEST(ServiceAccount, KindsDecideWhetherAPasswordIsNeeded) {
    // The fixed names and domains are compared without regard to case. A dollar sign at the end
    // makes a managed account of what would otherwise be a named one. An empty text means
    // LocalSystem, and a text that fits no special form is Named.
    struct Case {
        const char* account;
        AccountKind kind;
    } cases[] = {
        {"", AccountKind::LocalSystem},
        {"LocalSystem", AccountKind::LocalSystem},
        {"localsystem", AccountKind::LocalSystem},
        {".\\LocalSystem", AccountKind::LocalSystem},
        {"NT AUTHORITY\\SYSTEM", AccountKind::LocalSystem},
        {"NT AUTHORITY\\LocalService", AccountKind::BuiltIn},
        {"nt authority\\networkservice", AccountKind::BuiltIn},
        {"NT SERVICE\\Acme", AccountKind::Virtual},
        {"nt service\\Acme", AccountKind::Virtual},
        {"ACME\\orders$", AccountKind::ManagedGroup},
        {"ACME\\orders", AccountKind::Named},
        {".\\svc-user", AccountKind::Named},
        {"svc@acme.example", AccountKind::Named},
        // Another account of the NT AUTHORITY domain is not a built-in one.
        {"NT AUTHORITY\\LocalServiceX", AccountKind::Named},
        // Only the domain's name counts, not a text that starts like it.
        {"NT SERVICES\\Acme", AccountKind::Named},
    };
    // Compared as integers so that a failure prints readable numbers.
    for (const Case& c : cases)
        EXPECT_EQ(static_cast<int>(ClassifyServiceAccount(c.account)), static_cast<int>(c.kind)) << c.account;
    // Null is treated like the empty text.
    EXPECT_EQ(ClassifyServiceAccount(nullptr), AccountKind::LocalSystem);
}

TEST(ServiceAccount, TheAccountTextTheManagerIsGiven) {
    // The longest name that fits: prefix, name and terminator together fill the capacity exactly,
    // so one more character must give TooLong.
    const std::string longName(kAccountCapacity - 1 - std::strlen(kVirtualAccountPrefix), 's');
    // Only a virtual account that ends at the backslash gets the service's name appended; "NT
    // SERVICE\Other" is kept as it is. The case of the prefix is preserved. A missing name after
    // the domain, a quote and a control character are invalid.
    struct Case {
        std::string setting, service;
        AccountText result;
        std::string account;
    } cases[] = {
        {"", "Acme", AccountText::Ok, ""},
        {"NT AUTHORITY\\LocalService", "Acme", AccountText::Ok, "NT AUTHORITY\\LocalService"},
        // The service's own virtual account follows the name it is installed under.
        {"NT SERVICE\\", "Acme Orders", AccountText::Ok, "NT SERVICE\\Acme Orders"},
        {"nt service\\", "Acme", AccountText::Ok, "nt service\\Acme"},
        {"NT SERVICE\\Other", "Acme", AccountText::Ok, "NT SERVICE\\Other"},
        {"NT SERVICE\\", longName, AccountText::Ok, "NT SERVICE\\" + longName},
        {"NT SERVICE\\", longName + "s", AccountText::TooLong, ""},
        {std::string(kAccountCapacity, 'a'), "Acme", AccountText::TooLong, ""},
        {"ACME\\", "Acme", AccountText::Invalid, ""},
        {"ACME\\a\"b", "Acme", AccountText::Invalid, ""},
        {"ACME\\a\nb", "Acme", AccountText::Invalid, ""},
    };
    for (const Case& c : cases) {
        char out[kAccountCapacity];
        // Filled with X so that the empty result of a refusal is known to have been written by the
        // function.
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(static_cast<int>(ResolveServiceAccount(c.setting.c_str(), c.service.c_str(), out, sizeof out)),
                  static_cast<int>(c.result))
            << c.setting;
        EXPECT_EQ(out, c.account) << c.setting;
    }
}

// Standard input replaced by a pipe holding `input` (closed after it), for
// the length of one test.
class StdinFrom {
public:
    // The whole input is written before anything reads it, so it must fit in the pipe's buffer.
    // With the write end closed, a reader gets the end of input after the last byte instead of
    // waiting for more.
    explicit StdinFrom(const std::string& input) {
        // Keeps the real standard input open under another descriptor, for the destructor to put
        // back.
        saved_ = ::dup(STDIN_FILENO);
        int fds[2];
        // Without a pipe, standard input simply stays what it was.
        if (::pipe(fds) != 0) return;
        // The negation uses the result of write, which some compilers warn about when it is only
        // cast to void.
        if (!input.empty()) (void)!::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    // The saved descriptor is put back over the pipe's read end, which dup2 closes, and only then
    // closed itself.
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_ = -1;
};

// Reads from a pipe, which is no terminal, so the function has to work there too.
TEST(SecretLine, OneLineWithoutItsEndAndNothingAfterIt) {
    // An empty line is a valid answer of length 0, while input that ended before any character
    // gives -1. A carriage return before the newline is removed with it, and a last line needs no
    // newline.
    struct Case {
        std::string input;
        int length;
        std::string line;
        std::string left;  // what a later read still finds
    } cases[] = {
        {"s3cret\nnext\n", 6, "s3cret", "next\n"},
        {"s3cret\r\n", 6, "s3cret", ""},
        {"last line", 9, "last line", ""},
        {"\n", 0, "", ""},
        {"", -1, "", ""},
        // Longer than the buffer: refused, the buffer wiped, the line consumed.
        {std::string(20, 'p') + "\nafter\n", -1, "", "after\n"},
    };
    for (const Case& c : cases) {
        StdinFrom in(c.input);
        char buf[16];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(plat::ReadSecretLine(buf, sizeof buf), c.length) << c.input;
        // On refusal the whole buffer must be zero, not just its first byte, so no part of an
        // overlong secret stays in memory. Twenty characters don't fit in 16, and cutting them
        // would give a wrong password.
        if (c.length < 0)
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0')) << c.input;
        else
            EXPECT_EQ(std::string(buf), c.line) << c.input;
        char rest[32] = {};
        // Reads the descriptor directly, below any stdio buffer. A function that read ahead past
        // its line would have taken "next" with it, and nothing would be left here.
        const ssize_t n = ::read(STDIN_FILENO, rest, sizeof rest - 1);
        EXPECT_EQ(std::string(rest, n > 0 ? static_cast<std::size_t>(n) : 0), c.left) << c.input;
    }
}

// A console line comes as UTF-16 (ReadConsoleW) and leaves as UTF-8; the
// console's code page never sees it.
TEST(SecretLine, AConsoleLineInUtf16BecomesUtf8) {
    struct Case {
        const char* what;
        std::u16string units;
        uint32_t cap;
        int length;
        std::string line;
    } cases[] = {
        {"ascii with its end", u"s3cret\r\n", 16, 6, "s3cret"},
        {"latin letters", u"p\u00e4ssw\u00f6rd\u00df\r\n", 16, 12, "p\xc3\xa4ssw\xc3\xb6rd\xc3\x9f"},
        {"cyrillic and a han character", u"\u043f\u0430\u0440\u043e\u043b\u044c\u5bc6\n", 32, 15,
         "\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c\xe5\xaf\x86"},
        {"a surrogate pair", u"k\U0001F511y", 16, 6, "k\xf0\x9f\x94\x91y"},
        {"an unpaired surrogate", u"a\xd800" u"b", 16, 5, "a\xef\xbf\xbd" "b"},
        {"the line end alone", u"\r\n", 16, 0, ""},
        {"nothing", u"", 16, 0, ""},
        // Fits in units but not in bytes: refused, not cut inside a character.
        {"exactly full", u"\u00e4\u00e4\u00e4", 7, 6, "\xc3\xa4\xc3\xa4\xc3\xa4"},
        {"one byte over", u"\u00e4\u00e4\u00e4", 6, -1, ""},
    };
    for (const Case& c : cases) {
        char buf[32];
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(plat::SecretLineFromUtf16(c.units.data(), c.units.size(), buf, c.cap), c.length) << c.what;
        if (c.length < 0)
            EXPECT_EQ(std::string(buf, c.cap), std::string(c.cap, '\0')) << c.what;
        else
            EXPECT_EQ(std::string(buf), c.line) << c.what;
    }
}

// The password's sources, and what the console shows of them (nothing of
// the password itself, also with the trace on).
class ServicePassword : public ::testing::Test {
protected:
    // Starts each test with fresh settings, the shipped prompt text, no password variable and a
    // trace going to a new file.
    void SetUp() override {
        ResetSettings();
        ReplaceSettingText(kMsgServicePassword, FindSetting(kMsgServicePassword)->shipped);
        unsetenv("KV_TEST_PASSWORD");
        trace_ = std::string(::testing::TempDir()) + "kv_account_trace.txt";
        std::remove(trace_.c_str());
        // Has to be set before InitTrace, which then starts the trace into this file.
        setenv("KELVORA_TRACE", trace_.c_str(), 1);
        InitTrace();
    }
    void TearDown() override {
        // The trace is ended before its file is removed. InitTrace then runs without the variable,
        // so that later tests don't go on tracing.
        EndTrace();
        unsetenv("KELVORA_TRACE");
        InitTrace();
        unsetenv("KV_TEST_PASSWORD");
        std::remove(trace_.c_str());
        ResetSettings();
    }
    // Runs ObtainServicePassword; the console's two streams and the trace
    // file are kept.
    bool Obtain(char* password, std::size_t cap) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The result is kept and checked by the caller, since an assertion printed during the
        // capture would mix with the text under test.
        const bool ok = ObtainServicePassword("ACME\\orders", password, cap);
        out_ = ::testing::internal::GetCapturedStdout();
        err_ = ::testing::internal::GetCapturedStderr();
        // Ends the trace so that the file is complete when it is read. A caller that wants another
        // traced run must call InitTrace again first.
        EndTrace();
        std::FILE* f = std::fopen(trace_.c_str(), "rb");
        // Cleared even if the file can't be opened, so that an earlier run's text is not taken for
        // this one's.
        traced_.clear();
        if (f) {
            char chunk[512];
            std::size_t n;
            while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) traced_.append(chunk, n);
            std::fclose(f);
        }
        return ok;
    }
    std::string trace_, out_, err_, traced_;
};

TEST_F(ServicePassword, FromTheNamedVariableOrTheConsoleAndNeverShown) {
    const std::string secret = "Pw-7f3a9c";
    struct Case {
        const char* what;
        std::string variable;     // the service-password-env setting
        bool variableSet;
        std::string stdinText;
        bool ok;
        std::string err;          // standard error, exactly
        std::string tracedPart;   // a part of the trace
    } cases[] = {
        {"the variable", "KV_TEST_PASSWORD", true, "not this\n", true, "",
         "service password: from the environment variable KV_TEST_PASSWORD"},
        {"the console", "", false, secret + "\n", true, "Password of ACME\\orders: \n",
         "service password: read from the console"},
        {"the variable named but not set: no prompt", "KV_TEST_PASSWORD", false, secret + "\n", false,
         "The environment variable KV_TEST_PASSWORD, which holds the service account's password, is not set or "
         "empty\n",
         ""},
        {"nothing typed", "", false, "\n", false,
         "Password of ACME\\orders: \nNo password given for the service account ACME\\orders\n", ""},
        {"input ended", "", false, "", false,
         "Password of ACME\\orders: \nNo password given for the service account ACME\\orders\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReplaceSettingText(kServicePasswordEnv, c.variable.c_str());
        if (c.variableSet)
            setenv("KV_TEST_PASSWORD", secret.c_str(), 1);
        else
            unsetenv("KV_TEST_PASSWORD");
        std::remove(trace_.c_str());
        InitTrace();
        StdinFrom in(c.stdinText);
        char password[kPasswordCapacity];
        EXPECT_EQ(Obtain(password, sizeof password), c.ok);
        EXPECT_EQ(c.ok ? std::string(password) : std::string(), c.ok ? secret : "");
        EXPECT_EQ(out_, "");
        EXPECT_EQ(err_, c.err);
        EXPECT_NE(traced_.find(c.tracedPart), std::string::npos) << traced_;
        EXPECT_EQ(traced_.find(secret), std::string::npos) << traced_;
        // Read once and taken out of the environment: the VM and what it
        // starts never see it.
        EXPECT_EQ(getenv("KV_TEST_PASSWORD"), nullptr);
        if (!c.ok) {
            EXPECT_EQ(password[0], '\0');
        }
    }
}

TEST_F(ServicePassword, AValueLongerThanAnyPasswordIsRefusedNotCut) {
    ReplaceSettingText(kServicePasswordEnv, "KV_TEST_PASSWORD");
    setenv("KV_TEST_PASSWORD", std::string(kPasswordCapacity, 'p').c_str(), 1);
    char password[kPasswordCapacity];
    EXPECT_FALSE(Obtain(password, sizeof password));
    EXPECT_EQ(err_, "No password given for the service account ACME\\orders\n");
    EXPECT_EQ(std::string(password, sizeof password), std::string(sizeof password, '\0'));
    EXPECT_EQ(getenv("KV_TEST_PASSWORD"), nullptr);
}

// Account refusals come before the manager is opened, and a named account's
// password is asked for before it too (on this platform the manager cannot
// be opened, so what follows the checks is its failure).
class InstallAccount : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        // The service switch goes into the command line that is assembled for the service, and the
        // prompt text is needed for the named accounts.
        ReplaceSettingText(kServiceSwitch, "-startlauncherinservicemode");
        ReplaceSettingText(kMsgServicePassword, FindSetting(kMsgServicePassword)->shipped);
        unsetenv("KV_TEST_PASSWORD");
    }
    void TearDown() override {
        unsetenv("KV_TEST_PASSWORD");
        ResetSettings();
    }
};

TEST_F(InstallAccount, RefusalsAndThePasswordComeBeforeTheManager) {
    // An invalid or overlong account is refused without a prompt. A named account has its password
    // asked for before the manager is tried, and giving none ends the installation there. Built-in
    // and virtual accounts go straight on to the manager with no prompt.
    struct Case {
        std::string account;
        std::string stdinText;
        std::string errStart;  // the start of standard error
        bool reachesManager;
    } cases[] = {
        {"ACME\\", "", "Invalid service account: ACME\\\n", false},
        {"ACME\\a\"b", "", "Invalid service account: ACME\\a\"b\n", false},
        {std::string(300, 'a'), "", "Service account name too long: " + std::string(300, 'a') + "\n", false},
        {"ACME\\orders", "", "Password of ACME\\orders: \nNo password given for the service account ACME\\orders\n",
         false},
        {"ACME\\orders", "Pw-1\n", "Password of ACME\\orders: \n", true},
        {"NT AUTHORITY\\LocalService", "", "", true},
        {"NT SERVICE\\", "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        ReplaceSettingText(kServiceAccount, c.account.c_str());
        StdinFrom in(c.stdinText);
        // Starts with a text so that the empty string expected at the end shows that a failed
        // installation clears the caller's buffer.
        char account[kAccountCapacity] = "unchanged";
        ::testing::internal::CaptureStderr();
        // The result is -1 in all cases, so only the text on standard error tells how far the
        // installation got.
        EXPECT_EQ(InstallService("Svc", "", account, sizeof account), -1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        // Searching backwards from position 0 can match only there, which makes this a test for
        // the start of the text.
        EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << err;
        // A case that gets as far as the manager has the system's failure text after its expected
        // start; for a refusal nothing more may follow.
        if (c.reachesManager)
            EXPECT_GT(err.size(), c.errStart.size()) << "the manager's failure follows: " << err;
        else
            EXPECT_EQ(err, c.errStart);
        // The password typed in one of the cases must not show up in the error output, also not in
        // the manager's failure.
        EXPECT_EQ(err.find("Pw-1"), std::string::npos) << err;
        EXPECT_STREQ(account, "");
    }
}

}  // namespace
}  // namespace kv
