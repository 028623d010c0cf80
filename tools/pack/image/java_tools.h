// The JDK's own tools as the builder uses them: jdeps names the modules an
// application needs, jlink links a runtime of those modules. Both are run as
// programs (never through a shell).
#pragma once
#include <string>
#include <vector>

namespace kv::pack {

struct Jdk {
    std::string home;          // the JDK's folder
    std::string jlink, jdeps;  // its tools
    int feature = -1;          // its Java feature version (release file)
};

// The JDK the builder uses: JAVA_HOME's, else the one of jlink on PATH, else
// the newest below /usr/lib/jvm that has jlink and jdeps. False with a
// message naming the Debian package to install.
bool FindJdk(Jdk* jdk, std::string* error);

// The modules `jars` need, by jdeps --print-module-deps
// --ignore-missing-deps, plus `extra`, in order, without repeats.
bool ModulesOfJars(const Jdk& jdk, const std::vector<std::string>& jars, const std::vector<std::string>& extra,
                   std::vector<std::string>* modules, std::string* error);

struct LinkRequest {
    std::string jmods;  // the target platform's jmods
    std::vector<std::string> modules;
    std::string output;     // must not exist yet
    bool sharing = false;   // generate the default class-data-sharing archive
};

// The folder of the JDK's own jmods; false with the reason (and the
// package) when it has none.
bool JdkJmods(const Jdk& jdk, std::string* jmods, std::string* error);

// The jlink command line for the request (as run by LinkRuntime).
std::vector<std::string> JlinkArguments(const Jdk& jdk, const LinkRequest& request);

// Runs jlink; false with its output when it fails.
bool LinkRuntime(const Jdk& jdk, const LinkRequest& request, std::string* error);

}  // namespace kv::pack
