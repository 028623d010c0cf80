// kelvora-pack: writes a launcher's settings table and embedded archive.
#include "pack_cli.h"

int main(int argc, char** argv) { return kv::pack::RunPack(argc, argv); }
