// kelvora-pack: writes a launcher's settings table and embedded archive.
#include "archive_writer.h"
#include "pack_cli.h"

int main(int argc, char** argv) {
    kv::pack::GuardMappedInputs();
    return kv::pack::RunPack(argc, argv);
}
