// The class lists the VM records (-XX:DumpLoadedClassList), joined into one
// that -Xshare:dump takes: a training of several runs dumps its trained file
// from the classes of all of them.
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

// The lists' union, in the order the runs loaded the classes: the first
// list's lines, then each later list's lines not seen before. A class line
// ("name [id: N] [super: N] [interfaces: N...] [source: PATH]") is the same
// class as an earlier one by its name and, for a class of an unregistered
// loader, its source; the ids of each list (Java 18 and later number every
// class, and a class of an unregistered loader names its super class and
// interfaces by id) are numbered anew across the union, and a line whose
// super class or interface its list never named is left out, as the dump
// could not load it. Command lines ("@lambda-proxy ...", "@cp ...") are
// kept once each; comments and blank lines go. False with *error for a line
// that is no class list's (an id that is no number).
bool JoinClassLists(const std::vector<std::string>& lists, std::string* joined, std::string* error);

}  // namespace kv::pack
