// Deflate64 (ZIP method 9), decoded here: no system library offers it in a
// form the reader can drive a piece at a time.
#pragma once
#include <cstdint>
#include <memory>

#include "zip/codecs.h"

namespace meridel::zip {

// A Deflate64 decoder: Deflate with a 64 KiB window, distance codes 30 and 31
// (14 extra bits each), and length code 285 standing for 3 to 65538 bytes
// (16 extra bits). With `plain` it reads Deflate instead, so that it can be set
// against zlib on the very same stream.
std::unique_ptr<Decoder> make_inflate64(bool plain = false);

// Decoding tables built so far by every decoder of the process, so a test can
// tell that a stream's fixed blocks do not each build their own.
uint64_t inflate64_tables_built();

}  // namespace meridel::zip
