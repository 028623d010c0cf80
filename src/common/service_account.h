// The kinds of account a Windows service may run as, told from the account's
// name alone: shared by the launcher's install switch and the builder's MSI
// checks, so both agree on which accounts need a password.
#pragma once

namespace kv {

enum class AccountKind {
    LocalSystem,     // the manager's default: nothing is passed
    BuiltIn,         // NT AUTHORITY\LocalService, NT AUTHORITY\NetworkService
    Virtual,         // NT SERVICE\<service name>
    ManagedGroup,    // DOMAIN\name$ (the domain hands out the password)
    Named,           // any other account: a password is needed
};

constexpr const char* kVirtualAccountPrefix = "NT SERVICE\\";

// The kind of a service-account text (nullptr or "" is LocalSystem); names
// are compared without regard to ASCII case.
AccountKind ClassifyServiceAccount(const char* account);

}  // namespace kv
