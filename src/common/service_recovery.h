// The service-recovery setting: at most three failure actions
// ("restart:SECONDS" or "none", ';'-separated) with the reset period after
// which the failures are counted from the first action again. One parser for
// every reader: the Windows install switch, the systemd unit of the Linux
// install switch and of kelvora-pack deb, and the builder's check of the
// value. No OS calls.
#pragma once
#include <cstdint>
#include <string_view>

namespace kv {

constexpr uint32_t kMaxFailureActions = 3;
constexpr uint32_t kMaxRestartDelaySeconds = 86400;

enum class FailureAction : uint32_t { None = 0, Restart = 1 };

struct RecoveryPlan {
    uint32_t resetSeconds = 0;
    uint32_t count = 0;  // 0: no failure actions are written
    FailureAction actions[kMaxFailureActions] = {};
    uint32_t delayMs[kMaxFailureActions] = {};
};

// What the builder says of a value the parser refuses.
constexpr const char* kRecoveryRule =
    "at most three actions separated by ';', each restart:SECONDS (0 to 86400) or none";

// Parses the actions text ("" or only separators: count 0). Spaces around an
// action are ignored; the delay is whole seconds, at most a day. False for
// anything else, more than three actions included; `bad` then holds the
// action that was refused (the fourth one for too many).
bool ParseRecoveryActions(std::string_view text, uint32_t resetSeconds, RecoveryPlan* plan,
                          std::string_view* bad = nullptr);

}  // namespace kv
