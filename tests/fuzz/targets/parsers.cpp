// The flag, number and hexadecimal parsers of the settings record against
// the C library functions whose rules they follow: a flag is clear exactly
// when the text begins with '0'; a number is atoi (held within int where
// atoi itself would be undefined); a hexadecimal number is sscanf "%x".
// The failure actions' parser: a plan it takes reads back the same from its
// own canonical text, and a refusal names an action of the text.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "common/service_recovery.h"
#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const char* t = text.c_str();

    FUZZ_CHECK(kv::ParseFlag(t) == (t[0] != '0'));

    errno = 0;
    const long long wide = std::strtoll(t, nullptr, 10);
    const bool rangeError = errno == ERANGE;
    const int number = kv::ParseNumber(t);
    if (!rangeError && wide >= INT_MIN && wide <= INT_MAX) {
        FUZZ_CHECK(number == std::atoi(t));
    } else {
        FUZZ_CHECK(number == (wide < 0 ? INT_MIN : INT_MAX));
    }

    // sscanf keeps only what fits in unsigned long, so compare where no
    // digit can be lost: texts of at most 16 characters.
    if (text.size() <= 16) {
        unsigned int scanned = 0;
        if (std::sscanf(t, "%x", &scanned) != 1) scanned = 0;
        FUZZ_CHECK(kv::ParseHex(t) == scanned);
    }

    const uint32_t priority = kv::PriorityClassFor(number);
    FUZZ_CHECK((priority != 0) == (number >= 0 && number <= 5));

    kv::RecoveryPlan plan;
    std::string_view bad;
    if (kv::ParseRecoveryActions(text, 7, &plan, &bad)) {
        FUZZ_CHECK(plan.count <= kv::kMaxFailureActions && plan.resetSeconds == 7);
        std::string canonical;
        for (uint32_t i = 0; i < plan.count; ++i) {
            FUZZ_CHECK(plan.delayMs[i] <= kv::kMaxRestartDelaySeconds * 1000u);
            canonical += plan.actions[i] == kv::FailureAction::Restart ? "restart:" + std::to_string(plan.delayMs[i] / 1000)
                                                                        : std::string("none");
            canonical += ';';
        }
        kv::RecoveryPlan again;
        FUZZ_CHECK(kv::ParseRecoveryActions(canonical, 7, &again));
        FUZZ_CHECK(again.count == plan.count);
        for (uint32_t i = 0; i < plan.count; ++i)
            FUZZ_CHECK(again.actions[i] == plan.actions[i] && again.delayMs[i] == plan.delayMs[i]);
    } else {
        FUZZ_CHECK(plan.count == 0 && !bad.empty());
        FUZZ_CHECK(bad.data() >= text.data() && bad.data() + bad.size() <= text.data() + text.size());
    }
    return 0;
}
