// STUB: replaced by the builder owner.
#include "common/payload.h"
namespace kv {
PayloadStatus ParsePayload(const unsigned char*, std::size_t, PayloadView*) { return PayloadStatus::Absent; }
std::vector<unsigned char> BuildPayload(const std::map<unsigned, std::string>&, const std::vector<unsigned char>&,
                                        std::size_t) {
    return {};
}
}  // namespace kv
