/*
 * Compresses a whole text in one deflate call, with a gzip header filled in by hand so that
 * nothing from the clock reaches the output.
 */
#include "compress.h"

#include <zlib.h>

namespace kv::pack {

std::string Gzip(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    gz_header header{};
    header.os = 3;  // Unix
    // zlib keeps this pointer and reads it during deflate, so header must stay alive until then.
    deflateSetHeader(&z, &header);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

}  // namespace kv::pack
