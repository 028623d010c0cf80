// The account a service runs as, and the password of a named account.
//
// The account comes from the service-account setting: empty or LocalSystem
// keeps the service manager's default (no account is passed at all); the
// built-in service accounts, a virtual account and a group managed service
// account have no password; any other account is a named one, whose password
// is read at installation only, from the environment variable the
// service-password-env setting names or from the console without echo. The
// password lives in a buffer of the caller's that is wiped after use; it is
// never stored, traced or shown.
#pragma once
#include <cstddef>

#include "common/service_account.h"

namespace kv {

constexpr std::size_t kAccountCapacity = 272;   // "NT SERVICE\" + a service name, and a terminator
constexpr std::size_t kPasswordCapacity = 257;  // 256 characters and a terminator

// Reported (ReportError) before anything is created.
constexpr const char* kMsgServiceAccountTooLong = "Service account name too long: %s";
constexpr const char* kMsgServiceAccountInvalid = "Invalid service account: %s";
constexpr const char* kMsgServicePasswordVariable =
    "The environment variable %s, which holds the service account's password, is not set or empty";
constexpr const char* kMsgServicePasswordMissing = "No password given for the service account %s";

enum class AccountText { Ok, Invalid, TooLong };

// The account the service is created with: the setting's text, with a
// virtual account given as "NT SERVICE\" alone completed with the service's
// name. Invalid when the text holds a '"' or a control character or names
// nobody after its domain ("DOMAIN\"); TooLong when it does not fit in cap.
// Anything but Ok leaves out = "".
AccountText ResolveServiceAccount(const char* setting, const char* serviceName, char* out, std::size_t cap);

// The password of a Named account into `password` (cap bytes), from the
// variable the service-password-env setting names, or asked on the console
// (the prompt through the report path, the input not echoed). False after a
// reported failure: the variable is not set, or nothing was given.
bool ObtainServicePassword(const char* account, char* password, std::size_t cap);

// Overwrites cap bytes in a way the compiler keeps.
void WipeSecret(char* buffer, std::size_t cap);

}  // namespace kv
