/*
 * Sorts an account name by fixed names first, then by the virtual-account prefix, then by a
 * trailing '$'; what is left is Named. The order matters: a prefixed name ending in '$' is
 * Virtual.
 */
#include "common/service_account.h"

#include <cstring>
#include <string_view>

#include "common/ascii_text.h"

namespace kv {

AccountKind ClassifyServiceAccount(const char* account) {
    if (account == nullptr || *account == '\0' || EqualsIgnoringCase(account, "LocalSystem") ||
        EqualsIgnoringCase(account, ".\\LocalSystem") || EqualsIgnoringCase(account, "NT AUTHORITY\\SYSTEM"))
        return AccountKind::LocalSystem;
    if (EqualsIgnoringCase(account, "NT AUTHORITY\\LocalService") ||
        EqualsIgnoringCase(account, "NT AUTHORITY\\NetworkService"))
        return AccountKind::BuiltIn;
    // The first test already returned for null and empty names, so back() below has a character to
    // read.
    const std::string_view text(account);
    const std::string_view prefix(kVirtualAccountPrefix);
    if (text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix))
        return AccountKind::Virtual;
    if (text.back() == '$') return AccountKind::ManagedGroup;
    return AccountKind::Named;
}

}  // namespace kv
