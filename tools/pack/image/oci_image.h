// An OCI image of a Linux application image, with no base image: the
// system libraries its programs need (from this machine or a sysroot), the
// accounts, the runtime, the application and the launcher, each a layer of
// its own; the image config, manifest and index; all of it as an image
// layout in one tar, the same bytes for the same input.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "base/tar_writer.h"

namespace kv::pack {

struct OciOptions {
    std::string image;        // an image folder written by 'kelvora-pack image --target linux'
    std::string sysroot;      // where system libraries come from ("" for this machine)
    std::string user = "app";
    unsigned uid = 65532;
    std::vector<std::string> env;     // KEY=VALUE
    std::vector<std::string> ports;   // PORT[/tcp|/udp]
    std::vector<std::string> labels;  // KEY=VALUE
    std::string tag;                  // NAME[:TAG], default: the launcher's name and "latest"
    std::string version, source;      // annotations
    long long epoch = 0;              // every time the image carries
    bool withDisplay = false;         // keep the runtime's desktop libraries (DesktopLibrary), and the fonts
    bool withFonts = false;           // keep the font renderer, with fontconfig and fonts
};

// A layer: what it holds and why (the image's history).
struct OciLayer {
    std::string createdBy;
    std::vector<TarEntry> entries;
};

struct OciPlan {
    // The runtime's ELF programs and libraries, which the image carries
    // stripped (jlink copies them with their symbol tables): each entry's
    // name in its layer; the caller strips copies and points the entries'
    // sources at them (SetSource).
    std::vector<std::string> strips;
    std::string launcher;   // its name in the image folder
    std::string arch;       // OCI architecture: amd64, arm64
    std::string tag;        // NAME:TAG
    // The Debian packages of the system libraries: name and version.
    std::vector<std::pair<std::string, std::string>> packages;
    std::vector<OciLayer> layers;
    std::vector<std::string> notes;
    // The runtime's desktop libraries left out (names in the image folder).
    std::vector<std::string> leftOut;
};

// A Linux account name: lower-case letters, digits, '_' and '-', starting
// with a letter or '_', at most 32 characters.
bool OciUserAllowed(const std::string& name);

// What a file of a runtime's lib folder serves when it serves only a
// desktop: the display (the X11 toolkit libawt_xawt.so, AWT's native
// interface libjawt.so, the splash screen libsplashscreen.so, which need the
// X11 libraries), text (the font renderer libfontmanager.so: FreeType,
// HarfBuzz, GLib; it draws only with fontconfig and fonts) and sound devices
// (libjsound.so: ALSA). A container has no display and no sound device, and
// without DISPLAY Java runs headless (libawt_headless.so). Images, their
// files (PNG, JPEG), colour conversion and sound files need none of these.
// A container image leaves them (and the system libraries only they need)
// out: --with-fonts keeps the fonts' with fontconfig and fonts,
// --with-display all of them.
enum class DesktopPart { None, Display, Fonts, Sound };
DesktopPart DesktopLibrary(const std::string& runtimePath);

// Reads the image folder and the libraries its programs need, checks every
// option, plans the layers; nothing is written. False with a message; status
// 1 for what could not be read or is missing, 2 for a value refused.
bool PlanOci(const OciOptions& options, OciPlan* plan, std::string* error, int* status);

// Adds a file to the application's layer (its layer made when the image has
// none), below /app: `data` written as `name`.
void AddApplicationFile(OciPlan* plan, const std::string& name, const std::string& data, long long epoch);

// Points the layer entry `name` at another file (a stripped copy).
void SetSource(OciPlan* plan, const std::string& name, const std::string& source);

// The layout's files as one tar: each layer gzipped, the config, the
// manifest, the index, oci-layout and Docker's manifest.json. `digest` is the
// manifest's ("sha256:..."), the image's identity.
bool WriteOciArchive(const OciOptions& options, const OciPlan& plan, std::string* archive, std::string* digest,
                     std::string* error);

}  // namespace kv::pack
