#include "platform/integrity_label.h"

#include <cstring>

namespace plat {

bool IntegrityLabelSddl(bool known, uint32_t rid, char* buf, uint32_t cap) {
    if (buf == nullptr || cap == 0) return false;
    buf[0] = '\0';
    if (!known) return true;
    char digits[11];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + rid % 10);
        rid /= 10;
    } while (rid != 0);
    static const char kHead[] = "S:(ML;;NW;;;S-1-16-";
    const std::size_t head = sizeof kHead - 1;
    if (head + static_cast<std::size_t>(n) + 2 > cap) return false;
    std::memcpy(buf, kHead, head);
    std::size_t at = head;
    while (n > 0) buf[at++] = digits[--n];
    buf[at++] = ')';
    buf[at] = '\0';
    return true;
}

}  // namespace plat
