// The kelvora-pack commands, each in its own file: `argc`/`argv` start at the
// command's name; the result is the exit status.
#pragma once

namespace kv::pack {

// build.cpp: writes a configured launcher from a stub. `argv0` is the tool's
// own path (the stubs lie beside it). Without `report` the line naming what
// was written is left out (a command that builds a launcher as one of its
// steps reports its own result).
int RunBuild(int argc, char** argv, const char* argv0, bool report = true);
struct BuildOptions;
// The build command's options as the build would take them: the command
// line, then the configuration file it names (relative paths resolved).
// -1 when they are usable, else the exit status (the error printed).
int ParseBuild(int argc, char** argv, BuildOptions& o);
// inspect.cpp: shows a launcher's settings, archive and identity.
int RunInspect(int argc, char** argv);
// msi.cpp: writes a Windows Installer package of a launcher and its files.
int RunMsi(int argc, char** argv);
// image.cpp: writes an application folder with its own runtime (the
// launcher through RunBuild).
int RunImage(int argc, char** argv, const char* argv0);
// deb.cpp: writes a Debian package of a Linux launcher or an image.
int RunDeb(int argc, char** argv);
// rpm.cpp: writes an rpm package of a Linux launcher or an image.
int RunRpm(int argc, char** argv);
// apt_repo.cpp: creates or updates a signed apt repository.
int RunAptRepo(int argc, char** argv);
// oci.cpp: writes an OCI container image of a Linux image.
int RunOci(int argc, char** argv);

}  // namespace kv::pack
