// The failure actions' parser.
#include "common/service_recovery.h"

namespace kv {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// One action, spaces around it already removed.
bool ParseAction(std::string_view action, FailureAction* kind, uint32_t* delayMs) {
    if (action == "none") {
        *kind = FailureAction::None;
        *delayMs = 0;
        return true;
    }
    constexpr std::string_view kRestart = "restart:";
    if (action.size() <= kRestart.size() || action.substr(0, kRestart.size()) != kRestart) return false;
    uint32_t seconds = 0;
    for (char c : action.substr(kRestart.size())) {
        if (c < '0' || c > '9') return false;
        seconds = seconds * 10 + static_cast<uint32_t>(c - '0');
        if (seconds > kMaxRestartDelaySeconds) return false;
    }
    *kind = FailureAction::Restart;
    *delayMs = seconds * 1000;
    return true;
}

}  // namespace

bool ParseRecoveryActions(std::string_view text, uint32_t resetSeconds, RecoveryPlan* plan, std::string_view* bad) {
    *plan = RecoveryPlan{};
    plan->resetSeconds = resetSeconds;
    for (;;) {
        const std::size_t end = text.find(';');
        const std::string_view action = Trimmed(text.substr(0, end));
        if (!action.empty()) {
            if (plan->count == kMaxFailureActions ||
                !ParseAction(action, &plan->actions[plan->count], &plan->delayMs[plan->count])) {
                *plan = RecoveryPlan{};
                if (bad) *bad = action;
                return false;
            }
            ++plan->count;
        }
        if (end == std::string_view::npos) return true;
        text.remove_prefix(end + 1);
    }
}

}  // namespace kv
