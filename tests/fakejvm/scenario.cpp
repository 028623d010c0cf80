// Reading the scenario: which class is the application's main class and
// what its main method does. The format is described in README.md.
#include "fakejvm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fakejvm {

namespace {

// Holds a default Scenario until LoadScenario stores its result here; CurrentScenario and
// InjectedFailure read this copy. No lock guards it, so it has to be filled before other threads
// ask for it.
Scenario g_scenario;

// Number may be negative, Milliseconds may not. None refuses an argument, and Text must not be
// empty except for the four print and write steps that Parse names.
enum class Arg { None, Text, Number, Milliseconds };

struct StepForm {
    const char* op;
    Arg arg;
};

// Parse accepts a step only if its word equals an op here exactly, and the Arg beside it decides
// how the argument is checked. A new step needs a row, or the scenario ends as an unknown step.
constexpr StepForm kSteps[] = {
    {"print-out", Arg::Text},   {"print-err", Arg::Text},     {"write-out", Arg::Text},
    {"write-err", Arg::Text},   {"print-args", Arg::None},    {"print-prop", Arg::Text},
    {"throw", Arg::Text},       {"exit", Arg::Number},        {"thread", Arg::Milliseconds},
    {"daemon", Arg::Milliseconds}, {"wait-stop", Arg::Milliseconds}, {"vfprintf", Arg::Text},
    {"abort", Arg::None},       {"sleep", Arg::Milliseconds}, {"close-out", Arg::None},
    {"close-err", Arg::None},   {"load-library", Arg::Text},  {"shutdown-hook", Arg::Text},
    {"open-option-paths", Arg::Text}, {"thread-until-stop", Arg::Milliseconds},
};

// InjectedFailure compares these spellings with the name its caller passes. A name outside the
// list is refused while parsing, so a misspelt fail line stops the run instead of silently
// matching nothing.
constexpr const char* kFailable[] = {
    "FindClass",     "GetStaticMethodID",     "GetMethodID",          "NewObject",
    "NewString",     "NewObjectArray",        "SetObjectArrayElement", "CallStaticVoidMethod",
    "CallStaticObjectMethod", "AttachCurrentThread",
};

[[noreturn]] void Fatal(const std::wstring& path, int line, const std::string& what) {
    std::string where = WideToUtf8(path);
    if (line > 0) where += ":" + std::to_string(line);
    std::string text = "vm SCENARIO ERROR " + where + ": " + what;
    Record(text);
    fprintf(stderr, "fakejvm: scenario %s: %s\n", where.c_str(), what.c_str());
    fflush(stderr);
    abort();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// \\ \n \r \t \xHH; anything else after a backslash is an error.
bool Unescape(const std::string& in, std::string* out, std::string* error) {
    // On failure the output keeps whatever was decoded before the bad escape, so it is of use only
    // when the result is true.
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            *out += in[i];
            continue;
        }
        if (i + 1 >= in.size()) {
            *error = "a backslash ends the line";
            return false;
        }
        char c = in[++i];
        switch (c) {
            case '\\': *out += '\\'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'x': {
                // Here i stands on the x. A digit past the end of the text counts as -1, so \x4 at
                // the end is an error, while \x41 gives 4 * 16 + 1 = 65, the letter A.
                int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
                int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    *error = "\\x needs two hexadecimal digits";
                    return false;
                }
                *out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default:
                *error = std::string("unknown escape \\") + c;
                return false;
        }
    }
    return true;
}

// The whole text has to be one decimal number that fits a long: "12ms" is refused, and so is "12 "
// with a trailing blank, because strtol stops before the end. The value is left untouched on
// failure.
bool ParseNumber(const std::string& text, bool allowNegative, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a leftover error would
    // otherwise make a good number look bad.
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    if (!allowNegative && v < 0) return false;
    *value = v;
    return true;
}

// The found flag tells an empty file, which is a valid scenario with no lines, from one that
// cannot be opened. The error code is set only in the second case.
std::string ReadAll(const std::wstring& path, bool* found, DWORD* error) {
    *found = false;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return std::string();
    }
    *found = true;
    std::string data;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
    CloseHandle(h);
    // A UTF-8 byte order mark left in place would become part of the first word, and the first
    // line would then be an unknown step.
    if (data.size() >= 3 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
    return data;
}

void Parse(const std::wstring& path, const std::string& data, Scenario* s) {
    bool inStop = false;
    int lineNumber = 0;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t end = data.find('\n', pos);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(pos, end - pos);
        // Steps over the newline. For a last line without one, end is data.size(), so pos lands
        // beyond it and the loop stops.
        pos = end + 1;
        ++lineNumber;
        // Files with CRLF line ends would otherwise carry the carriage return into the word or its
        // argument.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        line.erase(0, start);
        size_t space = line.find_first_of(" \t");
        std::string op = line.substr(0, space);
        std::string raw;
        if (space != std::string::npos) {
            size_t argStart = line.find_first_not_of(" \t", space);
            if (argStart != std::string::npos) raw = line.substr(argStart);
        }
        std::string arg, error;
        // Blanks before the argument are already gone, those after it stay. A text that starts
        // with a blank therefore has to write it as an escape: \x20a decodes to a blank and an a.
        if (!Unescape(raw, &arg, &error)) Fatal(path, lineNumber, error);

        // Directives: they configure the VM and may stand anywhere.
        if (op == "[stop]") {
            if (!raw.empty()) Fatal(path, lineNumber, "[stop] takes no argument");
            inStop = true;
            continue;
        }
        if (op == "class") {
            if (arg.empty() || arg.find_first_of(" \t") != std::string::npos)
                Fatal(path, lineNumber, "class needs one class name");
            if (!s->mainClass.empty()) Fatal(path, lineNumber, "a second class line");
            s->mainClass = Slashed(arg);
            continue;
        }
        if (op == "nomain" || op == "create-fail" || op == "deny-exit") {
            if (!raw.empty()) Fatal(path, lineNumber, op + " takes no argument");
            (op == "nomain" ? s->noMain : op == "create-fail" ? s->createFail : s->denyExit) = true;
            continue;
        }
        if (op == "create-sleep" || op == "destroy-sleep" || op == "dump-sleep") {
            long ms = 0;
            if (!ParseNumber(arg, false, &ms)) Fatal(path, lineNumber, op + " needs a non-negative number");
            (op == "create-sleep" ? s->createSleep : op == "destroy-sleep" ? s->destroySleep : s->dumpSleep) = ms;
            continue;
        }
        if (op == "deny-prop") {
            if (arg.empty()) Fatal(path, lineNumber, "deny-prop needs a property name");
            s->deniedProperties.push_back(arg);
            continue;
        }
        if (op == "fail") {
            // Splits at the first blank only, so the key may contain blanks itself. "fail
            // FindClass a b" gives the function FindClass and the key "a b"; without a blank the
            // key is empty and matches every call of the function.
            size_t sep = arg.find(' ');
            Failure f{arg.substr(0, sep), sep == std::string::npos ? std::string() : arg.substr(sep + 1)};
            bool known = false;
            for (const char* name : kFailable) known = known || f.function == name;
            if (!known) Fatal(path, lineNumber, "fail: '" + f.function + "' cannot be made to fail");
            s->failures.push_back(f);
            continue;
        }

        // Steps of the application.
        const StepForm* form = nullptr;
        for (const StepForm& candidate : kSteps)
            if (op == candidate.op) form = &candidate;
        if (form == nullptr) Fatal(path, lineNumber, "unknown step '" + op + "'");
        Step step;
        step.op = op;
        step.line = lineNumber;
        switch (form->arg) {
            case Arg::None:
                if (!raw.empty()) Fatal(path, lineNumber, op + " takes no argument");
                break;
            case Arg::Text:
                // Printing or writing an empty text is a meaningful step, so only these four may
                // go without an argument.
                if (arg.empty() && op != "print-out" && op != "print-err" && op != "write-out" &&
                    op != "write-err")
                    Fatal(path, lineNumber, op + " needs an argument");
                step.text = arg;
                break;
            case Arg::Number:
            case Arg::Milliseconds:
                if (!ParseNumber(arg, form->arg == Arg::Number, &step.number))
                    Fatal(path, lineNumber, op + " needs a " +
                                                (form->arg == Arg::Number ? "number" : "non-negative number"));
                break;
        }
        (inStop ? s->stopSteps : s->mainSteps).push_back(step);
    }
}

}  // namespace

// A path from the environment must be readable, else the process aborts; the default file beside
// the module may be absent, which gives an empty scenario. Either way g_scenario is set before
// returning, and path stays empty when no file was read.
Scenario LoadScenario() {
    Scenario s;
    std::wstring fromEnvironment = EnvironmentPath(L"KELVORA_FAKEJVM_SCENARIO");
    std::wstring path = fromEnvironment.empty() ? ModuleDirectory() + L"fakejvm.scenario" : fromEnvironment;
    bool found = false;
    DWORD error = 0;
    std::string data = ReadAll(path, &found, &error);
    if (!found) {
        if (!fromEnvironment.empty()) Fatal(path, 0, "cannot be read (error " + std::to_string(error) + ")");
        Record("vm scenario none");
        g_scenario = s;
        return s;
    }
    s.path = path;
    Record("vm scenario " + Quote(WideToUtf8(path)));
    Parse(path, data, &s);
    g_scenario = s;
    return s;
}

const Scenario& CurrentScenario() { return g_scenario; }

// Rules are tried in file order and are not used up, so a matching one fails each such call. The
// alternative key lets a caller offer a second spelling of the same thing; an empty one is
// ignored.
bool InjectedFailure(const char* function, const std::string& key, const std::string& altKey) {
    for (const Failure& f : g_scenario.failures) {
        if (f.function != function) continue;
        if (f.key.empty() || f.key == key || (!altKey.empty() && f.key == altKey)) {
            Record(Who() + " injected failure " + function + (f.key.empty() ? "" : " " + Quote(f.key)));
            return true;
        }
    }
    return false;
}

}  // namespace fakejvm
