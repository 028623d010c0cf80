// The service's account and the password of a named account.
#include "service/account.h"

#include <cstring>

#include "common/ascii_text.h"
#include "common/secret_text.h"
#include "common/settings_table.h"
#include "platform/platform.h"
#include "report/report.h"
#include "report/trace.h"
#include "state/settings.h"

namespace kv {

AccountText ResolveServiceAccount(const char* setting, const char* serviceName, char* out, std::size_t cap) {
    if (cap == 0) return AccountText::TooLong;
    out[0] = '\0';
    if (setting == nullptr) setting = "";
    // The unsigned cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would
    // otherwise be negative and count as control characters.
    for (const char* p = setting; *p; ++p)
        if (*p == '"' || static_cast<unsigned char>(*p) < 0x20) return AccountText::Invalid;
    const char* slash = std::strrchr(setting, '\\');
    // "DOMAIN\" names nobody; "NT SERVICE\" alone is this service's own account.
    const bool virtualOfThisService = EqualsIgnoringCase(setting, kVirtualAccountPrefix);
    if (slash && slash[1] == '\0' && !virtualOfThisService) return AccountText::Invalid;
    const char* tail = virtualOfThisService ? (serviceName ? serviceName : "") : "";
    const std::size_t a = std::strlen(setting), b = std::strlen(tail);
    // The 1 is the terminator: with cap 272, an 11-character prefix leaves room for a service name
    // of 260.
    if (a + b + 1 > cap) return AccountText::TooLong;
    std::memcpy(out, setting, a);
    // Copying b + 1 bytes brings the terminator along, even when the tail is empty.
    std::memcpy(out + a, tail, b + 1);
    return AccountText::Ok;
}

bool ObtainServicePassword(const char* account, char* password, std::size_t cap) {
    if (cap == 0) return false;
    password[0] = '\0';
    const char* variable = SettingText(kServicePasswordEnv);
    if (*variable != '\0') {
        // Taken out of the environment as it is read: the JVM and every
        // program it starts would see it there.
        const uint32_t n = plat::TakeSecretEnv(variable, password, static_cast<uint32_t>(cap));
        if (n == 0 || n >= cap) {
            WipeSecret(password, cap);
            if (n == 0) {
                ReportError(kMsgServicePasswordVariable, variable);
                return false;
            }
            ReportError(kMsgServicePasswordMissing, account);  // longer than any account's password
            return false;
        }
        KV_TRACE("service password: from the environment variable %s", variable);
        return true;
    }
    ReportPrompt(SettingText(kMsgServicePassword), account);
    const int n = plat::ReadSecretLine(password, static_cast<uint32_t>(cap));
    ReportPromptEnd();
    if (n <= 0) {
        WipeSecret(password, cap);
        ReportError(kMsgServicePasswordMissing, account);
        return false;
    }
    KV_TRACE("service password: read from the console");
    return true;
}

void WipeSecret(char* buffer, std::size_t cap) { WipeBytes(buffer, cap); }

}  // namespace kv
