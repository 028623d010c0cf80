// kelvora-pack: writes Kelvora launchers and what ships them. Each command
// lives in its own file under commands/; this only dispatches.
#include <cstdio>
#include <string>

#include "base/archive_writer.h"
#include "commands/command_line.h"
#include "commands/commands.h"

namespace {

// The caller picks the stream: requested help goes to stdout, while a wrong command line gets it
// on stderr, out of any piped output.
void PrintUsage(std::FILE* to) {
    using kv::pack::kToolName;
    // The format holds ten %s, nine in the usage lines and one in the closing hint, matched by ten
    // kToolName arguments. A new usage line that names the tool needs one more argument, or
    // fprintf reads past the list.
    std::fprintf(to,
                 "Usage:\n"
                 "  %s build --target win32|win64|linux -o OUT [options]   write a configured launcher\n"
                 "  %s inspect EXE                                       show a launcher's settings and archive\n"
                 "  %s msi --launcher EXE -o OUT.msi [options]           write a Windows Installer package\n"
                 "  %s image --target T -o DIR --jlink|--runtime DIR      write an application folder with its runtime\n"
                 "  %s deb --launcher FILE|--image DIR -o OUT.deb ...     write a Debian package\n"
                 "  %s rpm --launcher FILE|--image DIR -o OUT.rpm ...     write an rpm package\n"
                 "  %s apt-repo DIR --add FILE.deb... --sign-key KEY      create or update a signed apt repository\n"
                 "  %s oci --image DIR -o OUT.tar [options]              write an OCI container image\n"
                 "  %s --version                                         say which release this is\n"
                 "Run '%s COMMAND --help' for a command's options.\n",
                 kToolName, kToolName, kToolName, kToolName, kToolName, kToolName, kToolName, kToolName, kToolName, kToolName);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kv::pack;
    // Runs before any argument is looked at, so it is already in place when a command opens its
    // inputs.
    GuardMappedInputs();
    if (argc < 2) {
        PrintUsage(stderr);
        return kStatusUsage;
    }
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        PrintUsage(stdout);
        return kStatusOk;
    }
    if (command == "--version" || command == "-V") {
        std::printf("%s %s\n", kToolName, kToolVersion);
        return kStatusOk;
    }
    // Shifting by one makes the command's name its own argv[0]: "kelvora-pack build -o x" reaches
    // RunBuild as argc 3 with "build", "-o", "x". RunBuild and RunImage also get the name the tool
    // was started by as a separate argument.
    if (command == "build") return RunBuild(argc - 1, argv + 1, argv[0]);
    if (command == "inspect") return RunInspect(argc - 1, argv + 1);
    if (command == "msi") return RunMsi(argc - 1, argv + 1);
    if (command == "image") return RunImage(argc - 1, argv + 1, argv[0]);
    if (command == "deb") return RunDeb(argc - 1, argv + 1);
    if (command == "rpm") return RunRpm(argc - 1, argv + 1);
    if (command == "apt-repo") return RunAptRepo(argc - 1, argv + 1);
    if (command == "oci") return RunOci(argc - 1, argv + 1);
    // The message comes before the usage text, and the status is the same as for a missing
    // command.
    PrintError("unknown command '" + command + "'");
    PrintUsage(stderr);
    return kStatusUsage;
}
