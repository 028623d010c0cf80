// The mandatory label of what an instance serves to later starts of its
// account: the integrity level of the process that serves it, so that a
// process below that level (an elevated instance's non-elevated starts, a
// sandboxed one of a normal instance) cannot write to it.
#pragma once
#include <cstdint>

namespace plat {

// The label part of a security descriptor for an object made by a process
// of integrity level `rid` (the last subauthority of its S-1-16-... SID):
// "S:(ML;;NW;;;S-1-16-<rid>)", no write up from below that level. The
// level is named by number, so a level between the named ones (medium
// plus, 0x2100) is kept exactly: rounded down it would let the level below
// in, rounded up the server could not make the object. "" when the level is
// not known (systems before integrity levels: nothing to label). False
// when it does not fit in cap.
bool IntegrityLabelSddl(bool known, uint32_t rid, char* buf, uint32_t cap);

}  // namespace plat
